"""club-web in headless Chromium beside a console club, used as a person uses it, by clicks and
typing: a client added through the form (a wrong answer first, shown beside its field with the
console's message), edited in a form that shows its values, found by part of its name in
another case and without its accents as one types, deleted after a page that says who, the
delete undone, and the history telling of it all; after many page loads, a change by a second
browser (a WebDriver session of its own, its own profile and cookies) and one by a console club
appear in the open list without a reload, and so does one made while the list's event stream
was ended for others; the totals page shows its three charts with a bar for each value. The
hostile names show as text: no alert opens, no element comes of them, and no page logs an
error (the Content-Security-Policy included). A screenshot of each page goes to ARTIFACTS.

Usage: club_web_browser_test.py CLUB_WEB CLUB ARTIFACTS
Skipped (status 77) without Debian's chromium, chromium-driver and python3-selenium, but for
CI=true, as browser_test.py is."""

import http.client
import os
import re
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import browser_test  # noqa: E402  (exits 77 when the browser is missing)
import club_web_test  # noqa: E402
import webclient  # noqa: E402
from selenium.common.exceptions import (NoAlertPresentException,  # noqa: E402
                                        StaleElementReferenceException, WebDriverException)
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

HOSTILE_COACH = "<img src=x onerror=alert(1)>"
HOSTILE_SURNAME = '"><script>alert(2)</script>'
NAME = "Zoë Ångström"


def check(condition, message):
    if not condition:
        raise AssertionError(message)



def gone(element):
    """A wait's condition: `element` has left the page. While the browser swaps pages, asking
    about the old page's element can also fail with a plain WebDriverException (its node no
    longer in the document) rather than a StaleElementReferenceException."""
    def left(_):
        try:
            element.is_enabled()
            return False
        except WebDriverException:
            return True
    return left

class Desk:
    """One browser on club-web: its own profile, so its own cookies and session."""

    def __init__(self, url, profile, artifacts, folder):
        self.url, self.artifacts, self.folder = url, artifacts, folder
        self.driver = browser_test.browser(profile)
        # The list is replaced whole when it reloads.
        self.wait = WebDriverWait(self.driver, 10,
                                  ignored_exceptions=(StaleElementReferenceException,))

    def find(self, selector):
        return self.driver.find_element(By.CSS_SELECTOR, selector)

    def text(self, selector):
        return self.find(selector).text

    def shot(self, name):
        self.driver.save_screenshot(os.path.join(self.artifacts, name + ".png"))

    def titled(self, title):
        """Waits for the page of `title`."""
        self.wait.until(lambda d: d.title.startswith(title + " \u2014 "))

    def click(self, selector, title):
        """Clicks the element of `selector` and waits for the next page, of `title`."""
        page = self.driver.find_element(By.TAG_NAME, "html")
        self.find(selector).click()
        self.wait.until(gone(page))
        self.titled(title)

    def go(self, href, title):
        self.click(f"nav a[href='{href}']", title)

    def submit(self, title):
        self.click("main button[type=submit]", title)

    def notice(self):
        self.wait.until(lambda d: d.find_elements(By.ID, "notice"))
        return self.text("#notice")

    def fill(self, fields):
        for name, value in fields.items():
            field = self.find(f"input[name='{name}']")
            field.clear()
            field.send_keys(value)

    def focused(self):
        """The name of the field that has the keyboard's focus."""
        return self.driver.switch_to.active_element.get_attribute("name")

    def rows(self):
        return {int(row.get_attribute("data-id")): row.text
                for row in self.driver.find_elements(By.CSS_SELECTOR, "#clients tbody tr")}

    def list_open(self):
        """Waits until the list's event stream is open."""
        self.wait.until(lambda d: d.find_element(By.ID, "list").get_attribute("data-events") ==
                        "open", "the list's event stream did not open")

    def harmless(self, where):
        """No alert is open, and no element came of a client's text."""
        try:
            alert = self.driver.switch_to.alert.text
            raise AssertionError(f"{where}: an alert opened: {alert!r}")
        except NoAlertPresentException:
            pass
        made = self.driver.execute_script(
            "return document.querySelectorAll('main img, main script, body script:not([src])')"
            ".length")
        check(made == 0, f"{where}: a client's text became {made} elements")
        check(self.driver.execute_script("return document.documentElement.dataset.script") ==
              "ran", f"{where}: the page's own script did not run")

    def logged_errors(self):
        # The form with messages is answered 422, which the browser logs; nothing else may be.
        return [e for e in browser_test.errors(self.driver.get_log("browser"))
                if "status of 422" not in e["message"]]


def add_edit_find_delete_undo(a):
    """The life of one client in browser `a`: its id."""
    a.go("/clients/new", "Add a client")
    check(a.focused() == "surname", f"the add form starts in {a.focused()!r}, not the surname")
    typed = {"surname": NAME, "sport_code": "3", "sport": "rowing", "coach": HOSTILE_COACH,
             "duration": "45", "start": "12.03.2024", "price": "forty"}
    a.fill(typed)
    a.submit("Add a client")
    # Beside the price, the message that the console gives for the same answer.
    message = a.text("#error-price")
    # (Its input ends in the form: nothing is stored.)
    console = subprocess.run([club_web_test.CLUB, "team1"], cwd=a.folder, capture_output=True,
                             input=club_web_test.add_script(NAME, price="forty").encode(),
                             env=club_web_test.ENV, timeout=60).stdout.decode()
    check(message.startswith("not a price") and "\n" + message + "\n" in console,
          f"the price's message {message!r} is not the console's")
    check(a.find("input[name='price']").get_attribute("aria-invalid") == "true",
          "the price is not marked wrong")
    check(a.focused() == "price", f"the form came back in {a.focused()!r}, not the price")
    check(a.find("input[name='surname']").get_attribute("value") == NAME,
          "the form lost what was typed")
    a.harmless("the form with a message")
    a.shot("add-form-message")
    a.fill({"price": "2,5"})
    a.submit("Clients")
    added = re.fullmatch(r"Client (\d+) added", a.notice())
    check(added, f"no notice of the add: {a.text('#notice')!r}")
    cid = int(added.group(1))
    check(HOSTILE_COACH in a.rows()[cid], "the hostile coach is not shown as text")
    a.harmless("the list")

    # The edit form shows the client as it is; the edit shows in the list.
    a.click(f"#clients tr[data-id='{cid}'] a[href$='/edit']", f"Edit client {cid}")
    shown = {name: a.find(f"input[name='{name}']").get_attribute("value") for name in typed}
    check(shown == dict(typed, start="2024-03-12", price="2.5"), f"the edit form shows {shown}")
    a.harmless("the edit form")
    a.shot("edit-form")
    a.fill({"duration": "60"})
    a.submit("Clients")
    check(a.notice() == f"Client {cid} edited", f"after the edit: {a.text('#notice')!r}")
    check(" 60 " in a.rows()[cid], f"the edit is not in the list: {a.rows()[cid]!r}")

    # Part of the name in another case, without its accents, narrows the list as one types.
    a.find("#search").send_keys("ANGSTRO")
    a.wait.until(lambda d: list(a.rows()) == [cid], "the search does not narrow the list")
    check(a.text("#count").startswith("1 client found"), f"the count: {a.text('#count')!r}")
    a.shot("search-result")

    # The delete's page says who; the list then says who went.
    a.go("/", "Clients")
    a.click(f"#clients tr[data-id='{cid}'] a[href$='/delete']", f"Delete client {cid}")
    check(f"Delete client {cid} ({NAME})?" in a.text("main"), f"the confirm: {a.text('main')!r}")
    card = a.text("#card")
    check(f"Surname {NAME}" in card and f"Coach {HOSTILE_COACH}" in card and "Price 2.5" in card,
          f"the confirm's card: {card!r}")
    a.harmless("the delete's card")
    a.shot("delete-confirm")
    a.submit("Clients")
    check(a.notice() == f"Deleted client {cid} ({NAME})", f"after it: {a.text('#notice')!r}")
    check(cid not in a.rows(), "the deleted client is still listed")

    a.go("/undo", "Undo")
    check(re.match(rf"Undo change \d+: deleted client {cid} \({NAME}\)", a.text("#undo")),
          f"the undo page: {a.text('#undo')!r}")
    a.submit("Clients")
    check(re.fullmatch(rf"Undone: client {cid} \({NAME}\) is back", a.notice()),
          f"after the undo: {a.text('#notice')!r}")
    check(cid in a.rows(), "the undone delete is not listed")
    a.shot("undo-result")

    a.go("/history", "History")
    history = [row.text for row in a.driver.find_elements(By.CSS_SELECTOR, "#history tbody tr")]
    check(len(history) == 6, f"the history: {history}")
    whats = [re.sub(r"^\d+ \S+ \S+ ", "", row) for row in history[:4]]
    who = f"client {cid} ({NAME})"
    by = f", by the web desk at {socket.gethostname()} for 127.0.0.1"
    check(whats == [f"undid change 5 of {who}{by}", f"deleted {who}{by}",
                    f"edited {who}: duration 45 → 60{by}", f"added {who}{by}"],
          f"the history tells {whats}")
    a.harmless("the history")
    a.shot("history")
    return cid


def main():
    club_web, club, artifacts = sys.argv[1:4]
    club_web_test.CLUB = club
    os.makedirs(artifacts, exist_ok=True)
    with tempfile.TemporaryDirectory() as folder:
        add = club_web_test.add_script
        club_web_test.console(folder, add("Brown") + add("Müller", sport="judo", coach="Kim") +
                              "q\n")
        server, port = club_web_test.start_club_web(club_web, ["--listen=127.0.0.1:0", "team1"],
                                                    folder, stderr=None)
        url = f"http://127.0.0.1:{port}/"
        desks = []
        try:
            a = Desk(url, os.path.join(folder, "profile-a"), artifacts, folder)
            desks.append(a)
            a.driver.get(url)
            a.titled("Clients")
            cid = add_edit_find_delete_undo(a)

            # A desk used for a while: each page left its event stream, which the server notices
            # only when it next writes to it. The open list still follows the others' changes:
            # a second browser's add and a console club's.
            for _ in range(20):
                a.go("/", "Clients")
                a.list_open()
            a.driver.execute_script("window.sameLoad = true")
            b = Desk(url, os.path.join(folder, "profile-b"), artifacts, folder)
            desks.append(b)
            b.driver.get(url + "clients/new")
            b.titled("Add a client")
            b.fill({"surname": HOSTILE_SURNAME, "sport_code": "7", "sport": "chess",
                    "coach": "Kim", "duration": "20", "start": "2023-05-06", "price": "1"})
            b.submit("Clients")
            check(b.notice() == f"Client {cid + 1} added", f"b's add: {b.text('#notice')!r}")
            a.wait.until(lambda d: cid + 1 in a.rows(), "the second browser's add is not shown")
            check(HOSTILE_SURNAME in a.rows()[cid + 1], "the second browser's client as text")
            club_web_test.console(folder, add("Console") + "q\n")
            a.wait.until(lambda d: "Console" in a.rows().get(cid + 2, ""),
                         "the console's add is not shown")
            check(a.driver.execute_script("return window.sameLoad === true"),
                  "the list was reloaded")
            check(a.text("#count").startswith("5 clients"), f"the count: {a.text('#count')!r}")

            # More streams than the server keeps: the list's is ended for them, and the change
            # made before the list connects again is told to it when it does.
            others = [http.client.HTTPConnection(url[len("http://"):-1], timeout=30)
                      for _ in range(16)]
            for other in others:
                other.request("GET", "/events")
                check(other.getresponse().status == 200, "another stream")
            club_web_test.console(folder, add("Missed") + "q\n")
            a.wait.until(lambda d: "Missed" in a.rows().get(cid + 3, ""),
                         "the change made while the list's stream was ended is not shown")
            for other in others:
                other.close()
            check(a.driver.execute_script("return window.sameLoad === true"),
                  "the list was reloaded")
            a.harmless("the list with the others' clients")
            a.shot("list")

            # A bar for each sport, coach and start year of the clients, with its count.
            a.go("/totals", "Totals")
            charts = a.driver.find_elements(By.CSS_SELECTOR, "figure.chart svg")
            check(len(charts) == 3, f"{len(charts)} charts")
            bars = {c.find_element(By.XPATH, "..").get_attribute("id"):
                    sorted(row.get_property("textContent")
                           for row in c.find_elements(By.CSS_SELECTOR, ".chart-row title"))
                    for c in charts}
            check(bars == {"sports": ["chess: 1", "judo: 1", "rowing: 1", "swimming: 3"],
                           "coaches": [HOSTILE_COACH + ": 1", "Kim: 2", "Lee: 3"],
                           "years": ["2023: 1", "2024: 5"]}, f"the bars: {bars}")
            check(len(a.driver.find_elements(By.CSS_SELECTOR, "rect.chart-bar")) == 9,
                  "a bar for each value")
            a.harmless("the totals")
            a.shot("totals")

            for desk in desks:
                log = desk.logged_errors()
                check(not log, f"the browser logged errors: {log}")
        finally:
            for desk in desks:
                desk.driver.quit()
            webclient.stop_process(server)
        check(server.returncode == 0, f"club-web ended with {server.returncode}")
    print("club-web browser test passed; screenshots in", artifacts)


if __name__ == "__main__":
    main()
