"""club-web's login in headless Chromium: a page sends the browser to the login page and back
after the login; the header names the account; an open list whose session ends (a new password
given meanwhile) goes to the login page by itself at the next change; the logout. Screenshots
of the login page and of a logged-in list go to ARTIFACTS.

Usage: club_web_login_browser_test.py CLUB_WEB CLUB ARTIFACTS
Skipped (status 77) without Debian's chromium, chromium-driver and python3-selenium, but for
CI=true, as browser_test.py is."""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import browser_test  # noqa: E402  (exits 77 when the browser is missing)
import club_web_test  # noqa: E402
import webclient  # noqa: E402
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
        club_web_test.console(folder, club_web_test.add_script("Brown") + "q\n")

        def set_password(password):
            subprocess.run([club_web, "--add-user", "ann", "--password-stdin", "team1"],
                           cwd=folder, input=(password + "\n").encode(), env=club_web_test.ENV,
                           capture_output=True, check=True, timeout=60)

        set_password("first secret")
        server, port = club_web_test.start_club_web(club_web, ["--listen=127.0.0.1:0", "team1"],
                                                    folder, stderr=None)
        driver = None
        try:
            url = f"http://127.0.0.1:{port}/"
            driver = browser_test.browser(os.path.join(folder, "profile"))
            wait = WebDriverWait(driver, 10,
                                 ignored_exceptions=(StaleElementReferenceException,))

            def log_in(password):
                wait.until(lambda d: d.find_elements(By.ID, "login"))
                driver.find_element(By.NAME, "name").send_keys("ann")
                driver.find_element(By.NAME, "password").send_keys(password)
                driver.find_element(By.CSS_SELECTOR, "#login button").click()

            driver.get(url + "history")
            wait.until(lambda d: "/login?next=%2Fhistory" in d.current_url)
            driver.save_screenshot(os.path.join(artifacts, "login.png"))
            focused = lambda: driver.switch_to.active_element.get_attribute("name")  # noqa: E731
            check(focused() == "name", f"the login starts in {focused()!r}, not the name")
            log_in("not it")
            wait.until(lambda d: d.find_elements(By.ID, "notice"))
            check(driver.find_element(By.ID, "notice").text == "Wrong name or password.",
                  "no message for a wrong password")
            check(focused() == "password", f"a failed login comes back in {focused()!r}")
            driver.find_element(By.NAME, "name").clear()
            log_in("first secret")
            wait.until(lambda d: d.current_url == url + "history")
            check("Logged in as ann" in driver.find_element(By.ID, "account").text,
                  "the header does not name the account")

            # The open list's session ends; the next change takes the page to the login.
            driver.get(url)
            wait.until(lambda d: d.find_element(By.ID, "list").get_attribute("data-events") ==
                       "open")
            set_password("second secret")
            club_web_test.console(folder, club_web_test.add_script("Console") + "q\n")
            wait.until(lambda d: "/login?next=%2F" in d.current_url)
            log_in("second secret")
            wait.until(lambda d: d.current_url == url)
            check("Console" in driver.find_element(By.ID, "clients").text, "the list is not back")
            driver.save_screenshot(os.path.join(artifacts, "logged-in.png"))

            driver.find_element(By.CSS_SELECTOR, "#account button").click()
            wait.until(lambda d: d.find_elements(By.ID, "notice"))
            check(driver.find_element(By.ID, "notice").text == "You have logged out.",
                  "no notice of the logout")
            driver.get(url)
            wait.until(lambda d: "/login" in d.current_url)
            # The wrong password's page and the list's refused fetch are answered 401, which the
            # browser logs; nothing else may be.
            log = [e for e in browser_test.errors(driver.get_log("browser"))
                   if "status of 401" not in e["message"]]
            check(not log, f"the browser logged errors: {log}")
        finally:
            if driver:
                driver.quit()
            webclient.stop_process(server)
        check(server.returncode == 0, f"club-web ended with {server.returncode}")
    print("club-web login browser test passed; screenshots in", artifacts)


if __name__ == "__main__":
    main()
