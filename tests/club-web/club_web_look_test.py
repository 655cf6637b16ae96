"""Every page of club-web in headless Chromium at a desktop's 1280x800 and a phone's 390x844, as
a person sees it: axe-core, injected into each page, finds no violation of any impact; the page
is never wider than the window; no date, time or number wraps; the charts' labels stay at least
12 px high; on the phone the list is one card per client, its edit and delete buttons inside the
window. Besides: a refused edit keeps what was typed beside the other desk's values and applies
it with one button; error pages stand in the frame with a way back; the keyboard reaches and
shows every control; a known sport code fills in its sport. Screenshots of each page at both
widths go to ARTIFACTS.

Usage: club_web_look_test.py CLUB_WEB CLUB ARTIFACTS
axe-core comes from AXE_CORE (its axe.min.js), as the build's fixture installs it. Skipped
(status 77) without Debian's chromium, chromium-driver and python3-selenium, or without axe-core,
but for CI=true."""

import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web"))
import browser_test  # noqa: E402  (exits 77 when the browser is missing)
import club_web_test  # noqa: E402
from selenium.common.exceptions import (StaleElementReferenceException,  # noqa: E402
                                        WebDriverException)
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

WIDTHS = {"desktop": (1280, 800), "phone": (390, 844)}
PASSWORD = "a long enough secret"

# Clients whose texts test the layout: long names in several scripts, long sports and coaches.
CLIENTS = [
    ("Brown", "1", "swimming", "Lee", "2021-11-05"),
    ("Wolfeschlegelsteinhausenbergerdorff-Łukasiewicz", "4", "synchronised swimming",
     "Maximiliane Oberhollenzer-Ramírez", "2021-11-05"),
    ("Søren Ærø", "2", "judo", "Kim", "2023-02-14"),
    ("O'Connor", "3", "rowing", "Lee", "2024-03-12"),
    ("Иванов", "2", "judo", "Kim", "2022-07-30"),
    ("Παπαδόπουλος", "5", "table tennis", "Nakamura", "2024-12-31"),
]


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def axe_source():
    path = os.environ.get("AXE_CORE", "")
    if not os.path.isfile(path):
        if os.environ.get("CI") == "true":
            check(False, f"axe-core is missing at {path!r}, and CI=true needs this test")
        print(f"look test skipped: axe-core is missing at {path!r}")
        sys.exit(77)
    with open(path, encoding="utf-8") as f:
        return f.read()


# Measures of the page as laid out: its width against the window's, what wraps that must not,
# the height of the charts' text, and the list's buttons that leave the window.
MEASURE = """
const wrapped = [];
for (const cell of document.querySelectorAll(
    "td.date, td.number, #history td:nth-child(1), #history td:nth-child(2)")) {
  const range = document.createRange();
  range.selectNodeContents(cell);
  const lines = new Set(Array.from(range.getClientRects()).map((r) => Math.round(r.top)));
  if (lines.size > 1) wrapped.push(cell.textContent);
}
const texts = Array.from(document.querySelectorAll("svg.chart text"));
const outside = Array.from(document.querySelectorAll("#clients td.row-actions .button, svg.chart text"))
    .filter((e) => e.getBoundingClientRect().right > window.innerWidth + 0.5)
    .map((e) => e.textContent);
return {
  width: document.documentElement.scrollWidth,
  window: window.innerWidth,
  wrapped: wrapped,
  smallestText: texts.length ? Math.min(...texts.map((t) => t.getBoundingClientRect().height)) : null,
  texts: texts.length,
  outside: outside,
  rows: Array.from(document.querySelectorAll("#clients tbody tr")).map((r) => {
    const b = r.getBoundingClientRect();
    return {width: b.width, height: b.height};
  }),
};
"""

AXE_RUN = """
const done = arguments[arguments.length - 1];
axe.run(document, {resultTypes: ["violations"]})
    .then((r) => done(JSON.stringify(r.violations.map((v) => ({
      id: v.id, impact: v.impact, help: v.help,
      nodes: v.nodes.map((n) => n.target.join(" ")).slice(0, 5)})))))
    .catch((e) => done(JSON.stringify([{id: "axe-failed", help: String(e)}])));
"""


class Look:
    def __init__(self, url, folder, artifacts, axe):
        self.url, self.folder, self.artifacts, self.axe = url, folder, artifacts, axe
        self.driver = browser_test.browser(os.path.join(folder, "profile"))
        self.driver.set_script_timeout(60)
        self.wait = WebDriverWait(self.driver, 10,
                                  ignored_exceptions=(StaleElementReferenceException,))
        self.size = "desktop"
        self.problems = []

    def resize(self, size):
        self.size = size
        width, height = WIDTHS[size]
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": size == "phone"})

    def find(self, selector):
        return self.driver.find_element(By.CSS_SELECTOR, selector)

    def go(self, path):
        self.driver.get(self.url + path.lstrip("/"))
        self.wait.until(lambda d: d.execute_script(
            "return document.readyState === 'complete' && "
            "document.documentElement.dataset.script === 'ran'"))

    def submit(self):
        """Sends the page's form and waits for the next page."""
        page = self.find("html")
        self.find("main form:not([role=search]) button[type=submit]").click()
        self.wait.until(lambda d: self.gone(page))
        self.wait.until(lambda d: d.execute_script("return document.readyState") == "complete")

    @staticmethod
    def gone(element):
        try:
            element.is_enabled()
            return False
        except WebDriverException:
            return True

    def examine(self, name):
        """Every check of the page shown, under `name`; its screenshot."""
        where = f"{name} at {self.size}"
        if not self.driver.execute_script("return typeof window.axe === 'object'"):
            self.driver.execute_script(self.axe)
        violations = json.loads(self.driver.execute_async_script(AXE_RUN))
        if violations:
            self.problems.append(f"{where}: axe-core finds {violations}")
        m = self.driver.execute_script(MEASURE)
        if m["width"] > m["window"]:
            self.problems.append(f"{where}: the page is {m['width']} px wide in a "
                                 f"{m['window']} px window")
        if m["wrapped"]:
            self.problems.append(f"{where}: these wrap: {m['wrapped']}")
        if m["texts"] and m["smallestText"] < 12:
            self.problems.append(f"{where}: a chart's text is {m['smallestText']:.1f} px high")
        if m["outside"]:
            self.problems.append(f"{where}: outside the window: {m['outside']}")
        if self.size == "phone" and m["rows"]:
            # One card per client: each as wide as the list, taller than a table's row.
            narrow = [r for r in m["rows"] if r["width"] > m["window"] or r["height"] < 80]
            if narrow:
                self.problems.append(f"{where}: the list's rows are no cards: {narrow}")
        self.driver.save_screenshot(os.path.join(self.artifacts, f"{name}-{self.size}.png"))

    def log_in(self):
        self.go("/login")
        self.examine("login")
        self.find("input[name=name]").send_keys("ann")
        self.find("input[name=password]").send_keys(PASSWORD + Keys.ENTER)
        self.wait.until(lambda d: d.title.startswith("Clients"))

    def error_page(self, name, path, status_words):
        """A page of the frame: its header, the warning, and a way back to the list."""
        self.go(path)
        check(self.driver.find_elements(By.CSS_SELECTOR, "header nav a[href='/']"),
              f"{name}: no header with its navigation")
        warning = self.find("#notice")
        check(warning.get_attribute("role") == "alert" and status_words in warning.text,
              f"{name}: the warning is {warning.get_attribute('outerHTML')!r}")
        check(self.find("#back").get_attribute("href") == self.url, f"{name}: no way back")
        self.examine(name)


def keyboard(look):
    """The keyboard reaches the navigation first, shows where it is, and fills in and sends the
    add form; a known sport code fills in its sport as one types it."""
    look.go("/")
    look.find("body").send_keys(Keys.TAB)
    focused = look.driver.switch_to.active_element
    check(focused.get_attribute("href") == look.url, "the first Tab does not reach the navigation")
    outline = look.driver.execute_script(
        "const s = getComputedStyle(arguments[0]);"
        "return [s.outlineStyle, parseFloat(s.outlineWidth)];", focused)
    check(outline[0] != "none" and outline[1] >= 2, f"the focus is not shown: {outline}")

    look.go("/clients/new")
    look.wait.until(lambda d: d.switch_to.active_element.get_attribute("name") == "surname",
                    "the add form does not start in the surname")
    active = look.driver.switch_to.active_element
    active.send_keys("Keyboard" + Keys.TAB + "3")
    look.wait.until(lambda d: look.find("input[name=sport]").get_attribute("value") == "rowing",
                    "the known code 3 did not fill in its sport")
    for text in [Keys.TAB + Keys.TAB + "Lee", Keys.TAB + "30", Keys.TAB + "2024-05-06",
                 Keys.TAB + "2.5"]:
        look.driver.switch_to.active_element.send_keys(text)
    page = look.find("html")
    look.driver.switch_to.active_element.send_keys(Keys.ENTER)
    look.wait.until(lambda d: look.gone(page))
    notice = look.find("#notice")
    check(notice.get_attribute("role") == "status" and notice.text.endswith(" added"),
          f"the keyboard's add: {notice.get_attribute('outerHTML')!r}")


def pages(look, folder):
    """Each page at the size set, and the flows that make the pages of a refusal."""
    look.go("/")
    look.examine("list")
    look.go("/?q=zzzz")
    look.examine("search-none")
    look.go("/clients/new")
    look.examine("add")
    look.find("input[name=surname]").send_keys("Wrong")
    look.find("input[name=price]").send_keys("forty")
    look.submit()
    check(look.find("input[name=price]").get_attribute("aria-invalid") == "true",
          "the wrong price is not marked")
    look.examine("add-wrong")
    look.go("/clients/1/edit")
    look.examine("edit")

    # Another desk changes the client while the form is open: the refusal keeps what was typed
    # beside the other desk's values, and one button applies the typed values.
    coach = look.find("input[name=coach]")
    coach.clear()
    coach.send_keys("Ng")
    club_web_test.console(folder, "r 1\n\n\n\nKim\n\n\n\nq\n")
    look.submit()
    warning = look.find("#notice")
    check(warning.get_attribute("role") == "alert" and warning.text.startswith("Refused:"),
          f"the refused edit: {warning.get_attribute('outerHTML')!r}")
    check(look.find("input[name=coach]").get_attribute("value") == "Ng", "the typed coach is lost")
    check(look.find("#current-coach").text == "Now: Kim", "the other desk's coach is not shown")
    look.examine("edit-refused")
    look.submit()
    check(look.find("#notice").text == "Client 1 edited", "the typed values were not applied")
    check("Ng" in look.find("#clients tr[data-id='1']").text, "the list lacks the applied edit")
    look.examine("list-notice")
    club_web_test.console(folder, "r 1\n\n\n\nLee\n\n\n\nq\n")  # as it was, for the next size

    look.go("/clients/2/delete")
    look.examine("delete")
    look.go("/undo")
    look.examine("undo")
    look.go("/history")
    look.examine("history")
    look.go("/totals")
    check(len(look.driver.find_elements(By.CSS_SELECTOR, "svg.chart")) == 3, "not three charts")
    look.examine("totals")
    look.error_page("not-found", "/nowhere", "404")
    look.error_page("missing-client", "/clients/999/edit", "there is no client 999")
    look.error_page("bad-request", "/?page=x", "the page is a number from 1")


def main():
    club_web, club, artifacts = sys.argv[1:4]
    club_web_test.CLUB = club
    axe = axe_source()
    os.makedirs(artifacts, exist_ok=True)
    with tempfile.TemporaryDirectory() as folder:
        club_web_test.console(folder, "".join(
            club_web_test.add_script(surname, code=code, sport=sport, coach=coach, start=start)
            for surname, code, sport, coach, start in CLIENTS) + "q\n")
        subprocess.run([club_web, "--add-user", "ann", "--password-stdin", "team1"], cwd=folder,
                       input=(PASSWORD + "\n").encode(), env=club_web_test.ENV,
                       capture_output=True, check=True, timeout=60)
        server, port = club_web_test.start_club_web(club_web, ["--listen=127.0.0.1:0", "team1"],
                                                    folder, stderr=None)
        look = None
        try:
            look = Look(f"http://127.0.0.1:{port}/", folder, artifacts, axe)
            look.resize("desktop")
            look.log_in()
            for size in WIDTHS:
                look.resize(size)
                pages(look, folder)
            look.resize("desktop")
            keyboard(look)
            # The login page on the phone, after the logout.
            look.resize("phone")
            look.go("/")
            look.find("#account button").click()
            look.wait.until(lambda d: d.find_elements(By.ID, "login"))
            look.examine("login")
            blocked = [e for e in look.driver.get_log("browser")
                       if "Content Security Policy" in e["message"]]
            check(not blocked, f"the Content-Security-Policy blocked: {blocked}")
            check(not look.problems, "\n".join(look.problems))
        finally:
            if look is not None:
                look.driver.quit()
            server.terminate()
            server.communicate(timeout=30)
    print("club-web look test passed; screenshots in", artifacts)


if __name__ == "__main__":
    main()
