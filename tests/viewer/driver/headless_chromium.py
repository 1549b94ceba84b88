"""Headless Chromium for the browser tests (Debian's chromium and chromium-driver, python3-selenium),
with a listener installed before any page script runs that records every console error, uncaught error
and CSP violation in window.__zuProblems."""

import os
import shutil
import sys
import tempfile

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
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
    browser = webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"), options=options)
    browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": LISTENER})
    return browser, profile


def stop_browser(browser, profile):
    browser.quit()
    shutil.rmtree(profile, ignore_errors=True)
