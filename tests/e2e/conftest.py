"""Headless Chromium for the browser tests, allowed to reach loopback addresses only, and the
notebook servers it talks to (Voila, JupyterLab), each in a directory of its own.

Chromium is the one found on PATH (Debian's ``chromium``), or the executable named by the
environment variable MELVARO_CHROMIUM; Playwright's own browser download is never used.
"""
import json
import os
import secrets
import shutil
import socket
import subprocess
import sys
import threading
import types
from pathlib import Path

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


def running_as_root():
    return hasattr(os, "geteuid") and os.geteuid() == 0


def chromium_args():
    args = list(CHROMIUM_ARGS)
    # Chromium refuses to start as root with its sandbox; users are not root, so only then.
    if running_as_root():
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


SERVER_START_TIMEOUT_S = 60


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def jupyter_env(workdir, extra=None):
    """A server's environment: Jupyter's config, data and runtime dirs inside ``workdir``."""
    env = dict(os.environ)
    for var, sub in (("JUPYTER_CONFIG_DIR", "config"), ("JUPYTER_DATA_DIR", "data"),
                     ("JUPYTER_RUNTIME_DIR", "runtime"), ("IPYTHONDIR", "ipython")):
        path = Path(workdir) / "jupyter" / sub
        path.mkdir(parents=True, exist_ok=True)
        env[var] = str(path)
    env["JUPYTER_PLATFORM_DIRS"] = "1"
    env.update(extra or {})
    return env


class NotebookServer:
    """A Jupyter server process on 127.0.0.1 and a free port; its output goes to ``log``."""

    READY_LINE = "is running at"

    def __init__(self, cmd, workdir, env, name):
        self.port = free_port()
        self.log = Path(workdir) / (name + ".log")
        self._ready = threading.Event()
        self._log_file = open(self.log, "w", encoding="utf-8")
        self.proc = subprocess.Popen(cmd(self.port), cwd=str(workdir), env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, encoding="utf-8",
                                     errors="replace")
        self._pump = threading.Thread(target=self._copy_output, daemon=True)
        self._pump.start()

    def _copy_output(self):
        # Reading the pipe to its end also keeps the server from blocking on a full pipe.
        for line in self.proc.stdout:
            self._log_file.write(line)
            self._log_file.flush()
            if self.READY_LINE in line:
                self._ready.set()
        self._ready.set()  # the server ended: stop waiting

    def wait_ready(self, timeout=SERVER_START_TIMEOUT_S):
        if not self._ready.wait(timeout) or self.proc.poll() is not None:
            raise RuntimeError("the server did not start; its output:\n" + self.log_text())

    def log_text(self):
        return self.log.read_text(encoding="utf-8", errors="replace") if self.log.exists() else ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._pump.join(timeout=10)
        self._log_file.close()


def voila_server(notebook, workdir, env, executor_timeout_s):
    """``voila NOTEBOOK``: the page shows the cells' outputs once its own kernel has run them."""

    def cmd(port):
        return [sys.executable, "-m", "voila", str(notebook), "--no-browser",
                "--Voila.ip=127.0.0.1", "--port=%d" % port, "--Voila.port_retries=0",
                "--show_tracebacks=True", "--VoilaExecutor.timeout=%d" % executor_timeout_s]

    server = NotebookServer(cmd, workdir, env, "voila")
    server.url = lambda: "http://127.0.0.1:%d/" % server.port
    return server


# Settings of a fresh JupyterLab user: the theme under test, and no news or update checks, which
# would go to the network (refused here) and put a toast over the notebook.
def lab_user_settings(theme):
    return {
        "@jupyterlab/apputils-extension/themes.jupyterlab-settings": {"theme": theme},
        "@jupyterlab/apputils-extension/notification.jupyterlab-settings": {
            "fetchNews": "false", "checkForUpdates": False},
    }


def lab_server(notebook, workdir, env, theme):
    """JupyterLab on a fresh root directory holding a copy of ``notebook``, with user settings
    and workspaces of its own (so the theme is set per server) and a generated token."""
    workdir = Path(workdir)
    root = workdir / "root"
    root.mkdir()
    shutil.copy(str(notebook), str(root / Path(notebook).name))
    settings = workdir / "lab-settings"
    for name, values in lab_user_settings(theme).items():
        path = settings / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(values), encoding="utf-8")
    workspaces = workdir / "lab-workspaces"
    workspaces.mkdir()
    token = secrets.token_hex(24)
    env = dict(env, JUPYTERLAB_SETTINGS_DIR=str(settings),
               JUPYTERLAB_WORKSPACES_DIR=str(workspaces))

    def cmd(port):
        args = [sys.executable, "-m", "jupyterlab", "--no-browser",
                "--ServerApp.ip=127.0.0.1", "--ServerApp.port=%d" % port,
                "--ServerApp.port_retries=0", "--ServerApp.root_dir=%s" % root,
                "--IdentityProvider.token=%s" % token,
                "--LabApp.user_settings_dir=%s" % settings,
                "--LabApp.workspaces_dir=%s" % workspaces,
                "--LabApp.news_url=None",
                "--LabApp.check_for_updates_class=jupyterlab.NeverCheckForUpdate",
                "--LabApp.extension_manager=readonly"]
        # It refuses to start as root otherwise; it listens on loopback, behind its token.
        if running_as_root():
            args.append("--allow-root")
        return args

    server = NotebookServer(cmd, workdir, env, "jupyterlab")
    server.url = lambda: "http://127.0.0.1:%d/lab/tree/%s?token=%s" % (
        server.port, Path(notebook).name, token)
    return server


@pytest.fixture(scope="session")
def notebook_servers():
    """``env(workdir, extra)``, ``voila(notebook, workdir, env, timeout_s)`` and
    ``lab(notebook, workdir, env, theme)``: a server's environment and the two servers."""
    return types.SimpleNamespace(env=jupyter_env, voila=voila_server, lab=lab_server)


ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def platform_home(front_end, tmp_path_factory):
    """The platform's folder (warehouse and metastore) for the kernel of one front end's page.

    The kernel's session starts the warehouse's engine, which outlives the kernel by design:
    it is stopped with the page's module."""
    home = tmp_path_factory.mktemp("korvane-home-" + front_end)
    yield home
    from korvane_local.spark import engine
    engine.stop(home)


@pytest.fixture(scope="module")
def kernel_env(platform_home):
    """What the notebook's kernel gets in its environment, besides Jupyter's own folders."""
    env = {"KORVANE_HOME": str(platform_home)}
    jars = ROOT / "platform" / "jars" / "lib"
    if "KORVANE_JARS_DIR" not in os.environ and jars.is_dir():
        env["KORVANE_JARS_DIR"] = str(jars)
    return env
