"""club-web in headless Chromium beside a console club: a client added through the form shows
in the list, the search narrows the list as one types, a console club's add appears in the open
list without a reload, the charts show, and no page logs an error (CSP included). Screenshots of
the list, the form and the charts go to ARTIFACTS.

Usage: club_web_browser_test.py CLUB_WEB CLUB ARTIFACTS
Skipped (status 77) without Debian's chromium, chromium-driver and python3-selenium, but for
CI=true, as browser_test.py is."""

import os
import re
import select
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test  # noqa: E402  (exits 77 when the browser is missing)
import club_web_test  # noqa: E402
from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def main():
    club_web, club, artifacts = sys.argv[1:4]
    club_web_test.CLUB = club
    os.makedirs(artifacts, exist_ok=True)
    with tempfile.TemporaryDirectory() as folder:
        club_web_test.console(folder, club_web_test.add_script("Brown") +
                              club_web_test.add_script("Müller", sport="judo", coach="Kim") + "q\n")
        server = subprocess.Popen([club_web, "--listen=127.0.0.1:0", "team1"], cwd=folder,
                                  stdout=subprocess.PIPE, env=club_web_test.ENV)
        driver = None
        try:
            ready, _, _ = select.select([server.stdout], [], [], 30)
            line = server.stdout.readline().decode() if ready else ""
            match = re.fullmatch(r"Serving team1 at (http://127\.0\.0\.1:\d+/)\n", line)
            check(match, f"club-web did not start: {line!r}")
            url = match.group(1)
            driver = browser_test.browser(os.path.join(folder, "profile"))
            # The list is replaced whole when it reloads.
            wait = WebDriverWait(driver, 10,
                                 ignored_exceptions=(StaleElementReferenceException,))

            driver.get(url + "clients/new")
            for name, value in [("surname", "<img src=x onerror=alert(1)>"), ("sport_code", "3"),
                                ("sport", "rowing"), ("coach", "Park"), ("duration", "45"),
                                ("start", "12.03.2024"), ("price", "forty")]:
                driver.find_element(By.NAME, name).send_keys(value)
            driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
            wait.until(lambda d: d.find_elements(By.ID, "error-price"))
            check("not a price" in driver.find_element(By.ID, "error-price").text,
                  "the price's message is not beside it")
            driver.save_screenshot(os.path.join(artifacts, "form.png"))
            price = driver.find_element(By.NAME, "price")
            price.clear()
            price.send_keys("2,5")
            driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
            wait.until(lambda d: d.find_elements(By.ID, "notice"))
            check(driver.find_element(By.ID, "notice").text == "Client 3 added",
                  "no notice of the add")
            check("<img src=x onerror=alert(1)>" in driver.find_element(By.ID, "clients").text,
                  "the hostile name is not shown as text")

            # The list follows a console desk without a reload.
            wait.until(lambda d: d.find_element(By.ID, "list").get_attribute("data-events") ==
                       "open")
            club_web_test.console(folder, club_web_test.add_script("Console") + "q\n")
            wait.until(lambda d: "Console" in d.find_element(By.ID, "clients").text)
            driver.save_screenshot(os.path.join(artifacts, "list.png"))

            # The search narrows the list as one types.
            driver.find_element(By.ID, "search").send_keys("MULLER")
            wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#clients tbody tr")) == 1)

            driver.get(url + "totals")
            check(len(driver.find_elements(By.CSS_SELECTOR, "figure.chart svg")) == 3,
                  "three charts")
            driver.save_screenshot(os.path.join(artifacts, "charts.png"))
            # The form with messages is answered 422, which the browser logs; nothing else may be.
            log = [e for e in browser_test.errors(driver.get_log("browser"))
                   if "status of 422" not in e["message"]]
            check(not log, f"the browser logged errors: {log}")
        finally:
            if driver:
                driver.quit()
            server.send_signal(signal.SIGTERM)
            server.communicate(timeout=30)
        check(server.returncode == 0, f"club-web ended with {server.returncode}")
    print("club-web browser test passed; screenshots in", artifacts)


if __name__ == "__main__":
    main()
