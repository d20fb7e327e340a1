"""Headless Chromium for the browser tests, allowed to reach loopback addresses only.

Chromium is the one found on PATH (Debian's ``chromium``), or the executable named by the
environment variable MELVARO_CHROMIUM; Playwright's own browser download is never used.
"""
import os
import shutil

import pytest

# The machine's network is closed: Chromium's own background traffic would only be refused.
CHROMIUM_ARGS = [
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--disable-quic",
    "--disable-gpu",
]


def chromium_executable():
    configured = os.environ.get("MELVARO_CHROMIUM")
    if configured:
        return configured
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return None


def chromium_args():
    args = list(CHROMIUM_ARGS)
    # Chromium refuses to start as root with its sandbox; users are not root, so only then.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        args.append("--no-sandbox")
    return args


@pytest.fixture(scope="session")
def browser():
    try:
        from playwright import sync_api
    except ImportError as exc:
        pytest.fail("playwright is missing (scripts/setup.d/30-browser.sh installs it): %s" % exc)
    executable = chromium_executable()
    if executable is None:
        pytest.fail("no chromium on PATH and MELVARO_CHROMIUM is not set "
                    "(scripts/setup.d/30-browser.sh installs Debian's chromium)")
    with sync_api.sync_playwright() as pw:
        # Playwright starts Chromium with a new, empty profile directory of its own each launch.
        browser = pw.chromium.launch(executable_path=executable, headless=True,
                                     args=chromium_args())
        yield browser
        browser.close()


@pytest.fixture(scope="session")
def loopback_page(browser):
    """``loopback_page()`` opens a page in a fresh browser context; see ``new_loopback_page``."""
    return lambda **kwargs: new_loopback_page(browser, **kwargs)


def new_loopback_page(browser, viewport=(1000, 800)):
    """A page in a fresh context whose requests may go to loopback only.

    Anything else (Voila's page links a web font stylesheet from a public CDN) is aborted before
    it leaves the browser; the aborted addresses are kept in ``page.blocked_requests``, and
    uncaught script errors in ``page.script_errors``.
    """
    context = browser.new_context(viewport={"width": viewport[0], "height": viewport[1]})
    blocked = []

    def only_loopback(route):
        url = route.request.url
        if url.startswith(("http://127.0.0.1:", "ws://127.0.0.1:", "data:", "blob:")):
            route.continue_()
        else:
            blocked.append(url)
            route.abort()

    context.route("**/*", only_loopback)
    page = context.new_page()
    page.blocked_requests = blocked
    # Uncaught exceptions in the page's scripts, for the tests to look at.
    page.script_errors = []
    page.on("pageerror", lambda error: page.script_errors.append(str(error)))
    return page
