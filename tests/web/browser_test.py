"""web_test_server's page in headless Chromium: the hostile names show as text (no alert, the
DOM text is the shown name) in the table, in the list the page's script builds and in the chart;
the page's own script runs with no console error, while an injected inline script is blocked by
the Content-Security-Policy; the form posts with its CSRF token. Screenshots go to ARTIFACTS.

Usage: browser_test.py WEB_TEST_SERVER ARTIFACTS
Needs Debian's chromium, chromium-driver and python3-selenium (for /usr/bin/python3); without
them the test is skipped (status 77), but fails when CI=true."""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_test  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def missing(what):
    if os.environ.get("CI") == "true":
        print(f"browser test: {what} is missing, and CI=true needs this test", file=sys.stderr)
        sys.exit(1)
    print(f"browser test skipped: {what} is missing")
    sys.exit(77)


try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    missing("python3-selenium")
for program, package in ((CHROMIUM, "chromium"), (CHROMEDRIVER, "chromium-driver")):
    if not os.access(program, os.X_OK):
        missing(package)


def browser(profile):
    options = Options()
    for flag in ("--headless", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-dev-shm-usage", "--window-size=1280,1000",
                 "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    options.binary_location = CHROMIUM
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def errors(log):
    # The browser asks for /favicon.ico on its own; the test page has none.
    return [e for e in log if e["level"] == "SEVERE" and "favicon.ico" not in e["message"]]


def texts(driver, selector):
    return [e.get_property("textContent") for e in driver.find_elements(By.CSS_SELECTOR, selector)]


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def main():
    http_test.SERVER = sys.argv[1]
    artifacts = sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    shown = http_test.SHOWN_NAMES
    server = http_test.Server()
    profile = tempfile.mkdtemp(prefix="web-browser-test-")
    driver = None
    try:
        driver = browser(profile)
        wait = WebDriverWait(driver, 20)
        driver.get(server.url + "/")
        wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "#script-names")
                   .get_attribute("data-state") == "filled")
        driver.save_screenshot(os.path.join(artifacts, "clients.png"))

        try:
            driver.switch_to.alert
            raise AssertionError("a client name opened an alert")
        except NoAlertPresentException:
            pass
        check(driver.find_element(By.TAG_NAME, "html").get_attribute("data-script") == "ran",
              "the page's own script did not run")
        check(texts(driver, "td.name") == shown, f"table: {texts(driver, 'td.name')!r}")
        check(texts(driver, "#script-names li") == shown,
              f"script's list: {texts(driver, '#script-names li')!r}")
        labels = texts(driver, "svg text.chart-label")
        check(labels == shown[:-1] + [shown[-1][:31] + "\u2026"], f"chart: {labels!r}")
        check(len(driver.find_elements(By.TAG_NAME, "script")) == 1, "a name became a script")
        check(not driver.find_elements(By.CSS_SELECTOR, "main img"), "a name became an image")
        log = driver.get_log("browser")
        check(not errors(log), f"console errors on the page: {errors(log)!r}")

        # The policy is in force: an inline script put into the page does not run, and says so.
        driver.execute_script("""
            const s = document.createElement('script');
            s.textContent = 'window.injected = 1;';
            document.body.appendChild(s);""")
        check(driver.execute_script("return window.injected === undefined"),
              "an inline script ran")
        log = driver.get_log("browser")
        check(any("Content Security Policy" in e["message"] for e in log),
              f"no CSP report for the inline script: {log!r}")

        # The form goes through with the session's token, and its text comes back as text.
        hostile = "<img src=x onerror=alert(4)>"
        driver.find_element(By.NAME, "surname").send_keys(hostile)
        driver.find_element(By.CSS_SELECTOR, "form button").click()
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "p.message, pre"))
        message = driver.find_element(By.CSS_SELECTOR, "p.message").get_property("textContent")
        check(message == "Added " + hostile, f"after the form: {message!r}")
        check(not driver.find_elements(By.CSS_SELECTOR, "main img"), "the answer became an image")
        driver.save_screenshot(os.path.join(artifacts, "added.png"))
        log = driver.get_log("browser")
        check(not errors(log), f"console errors after the form: {errors(log)!r}")
    finally:
        if driver is not None:
            driver.quit()
        server.close()
        shutil.rmtree(profile, ignore_errors=True)
    print("browser test passed; screenshots in", artifacts)


if __name__ == "__main__":
    main()
