"""Headless Chromium for the browser tests (Debian's chromium and chromium-driver, python3-selenium),
with a listener installed before any page script runs that records every console error, uncaught error
and CSP violation in window.__zuProblems, the browser's own console log (where a failed request such as
a missing icon shows), and the page checks the tests share."""

import os
import shutil
import sys
import tempfile
import time

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as missing:  # never a skip: the browser tests are part of the suite
    print(f"browser tests need python3-selenium: {missing}", file=sys.stderr)
    sys.exit(1)

LISTENER = """(() => {
  const problems = [];
  window.__zuProblems = problems;
  document.addEventListener('securitypolicyviolation', (e) => problems.push(`csp ${e.violatedDirective} ${e.blockedURI}`));
  window.addEventListener('error', (e) => problems.push(`error ${e.message}`));
  window.addEventListener('unhandledrejection', (e) => problems.push(`rejection ${String(e.reason)}`));
  const original = console.error;
  console.error = (...args) => { problems.push(`console ${args.join(' ')}`); original.apply(console, args); };
})();"""


def start_browser():
    """(browser, profile folder): a fresh profile; every host but 127.0.0.1 fails to resolve."""
    for tool in ("/usr/bin/chromedriver", "/usr/bin/chromium"):
        if not os.access(tool, os.X_OK):
            raise AssertionError(f"browser tests need {tool} (Debian's chromium and chromium-driver)")
    profile = tempfile.mkdtemp(prefix="zu-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=1280,900", "--no-first-run", "--disable-extensions",
                 f"--user-data-dir={profile}",
                 "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # Chromium's crash handlers keep their database under the configuration folder: in the profile, they
    # name it on their command line, so the test can wait for them, and nothing is written to the home.
    service = Service(executable_path="/usr/bin/chromedriver", env=dict(os.environ, XDG_CONFIG_HOME=profile))
    browser = webdriver.Chrome(service=service, options=options)
    browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": LISTENER})
    return browser, profile


def processes_naming(text):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def stop_browser(browser, profile, patience=30):
    """Quits the browser and waits for every process of it: its crash handlers outlive it by a moment,
    more on a busy machine, and a case must not end before them."""
    browser.quit()
    until = time.monotonic() + patience
    while processes_naming(profile) and time.monotonic() < until:
        time.sleep(0.02)
    shutil.rmtree(profile, ignore_errors=True)


class PageChecks:
    """What a browser test reads of the page it shows. The test class sets `browser` and `artifacts`
    (where screenshots go), and `name` before each page."""

    wait_seconds = 30

    def go(self, url):
        """Shows the page at url, with what earlier pages logged dropped (a blank page first, so that no
        poll of the page before logs after the drop)."""
        self.browser.get("about:blank")
        self.browser.get_log("browser")
        self.browser.get(url)

    def page_text(self):
        return self.browser.execute_script("return document.body ? document.body.innerText : ''")

    def shot(self, suffix=""):
        self.browser.save_screenshot(os.path.join(self.artifacts, f"{self.name}{'-' + suffix if suffix else ''}.png"))

    def wait_for(self, condition, what):
        try:
            return WebDriverWait(self.browser, self.wait_seconds).until(lambda b: condition(b))
        except Exception:
            self.shot("failed")
            raise AssertionError(f"{self.name}: {what} never showed; the page reads: {self.page_text()[:2000]!r}")

    def assert_no_problems(self, allow=()):
        """No script error, CSP violation or console error, and nothing the browser logged as an error
        itself, except the entries that hold one of the texts in allow (a request the test fails on
        purpose)."""
        problems = self.browser.execute_script("return window.__zuProblems || ['the listener was not installed']")
        self.assertEqual(problems, [], f"{self.name}: console errors or CSP violations")
        logged = [e["message"] for e in self.browser.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual([m for m in logged if not any(a in m for a in allow)], [],
                         f"{self.name}: errors in the browser's console")
