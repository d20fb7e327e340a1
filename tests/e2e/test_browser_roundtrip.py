"""A user's whole round trip with the plug-in, in headless Chromium against the example notebook.

Voila serves examples/browser_roundtrip.ipynb on 127.0.0.1; its kernel starts the local platform
(Spark with Delta) with its warehouse in a temporary folder, and the page shows the frame and the
plug-in's form. The tests fill the form as a person would, press Run (or Enter) and read the
notifications; what landed in the warehouse is read back with an independent Delta reader
(delta-rs), not through Spark. Screenshots of every state go to build/screenshots/ (or
$MELVARO_SCREENSHOTS).
"""
import os
import re
import socket
import subprocess
import sys
import threading
from pathlib import Path

import pytest

pytestmark = pytest.mark.browser

ROOT = Path(__file__).resolve().parents[2]
NOTEBOOK = ROOT / "examples" / "browser_roundtrip.ipynb"

# Spark and the Delta jars start inside the notebook's kernel; on a 2-core machine that can take
# a while, so the page gets generous limits. Every wait below ends as soon as its condition holds.
NOTEBOOK_TIMEOUT_S = 300
SERVER_START_TIMEOUT_S = 60


def screenshot_dir():
    path = Path(os.environ.get("MELVARO_SCREENSHOTS", ROOT / "build" / "screenshots"))
    path.mkdir(parents=True, exist_ok=True)
    return path


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class VoilaServer:
    """``voila NOTEBOOK`` on 127.0.0.1; its output goes to ``log``."""

    READY_LINE = "is running at"

    def __init__(self, notebook, workdir, env):
        self.notebook = Path(notebook)
        self.log = Path(workdir) / "voila.log"
        self.port = free_port()
        self.url = "http://127.0.0.1:%d/" % self.port
        cmd = [
            sys.executable, "-m", "voila", str(self.notebook),
            "--no-browser",
            "--Voila.ip=127.0.0.1",
            "--port=%d" % self.port,
            "--Voila.port_retries=0",
            "--show_tracebacks=True",
            "--VoilaExecutor.timeout=%d" % NOTEBOOK_TIMEOUT_S,
        ]
        self._ready = threading.Event()
        self._log_file = open(self.log, "w", encoding="utf-8")
        self.proc = subprocess.Popen(cmd, cwd=str(workdir), env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, encoding="utf-8", errors="replace")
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
            raise RuntimeError("Voila did not start; its output:\n" + self.log_text())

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


def jupyter_env(workdir, extra=None):
    """The server's environment: Jupyter's config, data and runtime dirs inside ``workdir``."""
    env = dict(os.environ)
    for var, sub in (("JUPYTER_CONFIG_DIR", "config"), ("JUPYTER_DATA_DIR", "data"),
                     ("JUPYTER_RUNTIME_DIR", "runtime"), ("IPYTHONDIR", "ipython")):
        path = Path(workdir) / "jupyter" / sub
        path.mkdir(parents=True, exist_ok=True)
        env[var] = str(path)
    env["JUPYTER_PLATFORM_DIRS"] = "1"
    env.update(extra or {})
    return env


TITLE = "Korvane: write to database table"
DATABASE_LABEL = "Database - leave empty for default database"
TABLE_LABEL = "Table"
OVERWRITE_TABLE_LABEL = "Overwrite table if it already exists"
OVERWRITE_SCHEMA_LABEL = "Overwrite existing table schema"

# A Spark job on a small frame; generous for a 2-core machine, and the wait ends when it shows.
RUN_TIMEOUT_MS = 120_000
# From the executed cells to the drawn form: the front end's own scripts, all local.
WIDGETS_TIMEOUT_MS = 60_000

# What a person sees of each part of the form, read from the page in one go.
FORM_SNAPSHOT_JS = """
content => Array.from(content.children).map(el => {
    const kind = el.classList.contains('widget-checkbox') ? 'checkbox'
        : el.classList.contains('widget-text') ? 'text'
        : el.querySelector('.melvaro-spacer') ? 'spacer' : 'other';
    // A checkbox shows its description in the label around the box, a text field beside it.
    const label = kind === 'checkbox' ? el.querySelector('label.widget-label-basic')
        : el.querySelector('label.widget-label');
    const input = el.querySelector('input');
    const box = el.getBoundingClientRect();
    return {
        kind: kind,
        label: label ? label.textContent.trim() : null,
        labelCut: label ? label.scrollWidth > label.clientWidth : null,
        placeholder: input ? input.getAttribute('placeholder') : null,
        value: input && input.type === 'text' ? input.value : null,
        checked: input && input.type === 'checkbox' ? input.checked : null,
        top: box.top,
        height: box.height,
    };
})
"""


@pytest.fixture(scope="module")
def platform_home(tmp_path_factory):
    return tmp_path_factory.mktemp("korvane-home")


@pytest.fixture(scope="module")
def voila(tmp_path_factory, platform_home):
    workdir = tmp_path_factory.mktemp("voila")
    extra = {"KORVANE_HOME": str(platform_home)}
    jars = ROOT / "platform" / "jars" / "lib"
    if "KORVANE_JARS_DIR" not in os.environ and jars.is_dir():
        extra["KORVANE_JARS_DIR"] = str(jars)
    server = VoilaServer(NOTEBOOK, workdir, jupyter_env(workdir, extra))
    try:
        server.wait_ready()
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="module")
def form_page(loopback_page, voila):
    """The notebook's page once its kernel has run every cell and the form is on screen.

    ``page.as_loaded`` is the form as it first appeared, before any test typed into it.
    """
    page = loopback_page()
    page.goto(voila.url, wait_until="commit")  # the page streams in while the kernel runs
    # Voila reveals the cells once the kernel has run them all (or stopped at an error).
    page.locator("#rendered_cells").wait_for(state="visible",
                                             timeout=(NOTEBOOK_TIMEOUT_S + 30) * 1000)
    from playwright.sync_api import TimeoutError as PlaywrightTimeout
    try:
        # Then the widget manager draws the form; its widgets talk to the now idle kernel.
        page.locator(".melvaro-run").wait_for(state="visible", timeout=WIDGETS_TIMEOUT_MS)
    except PlaywrightTimeout:
        errors = page.locator("[data-mime-type='application/vnd.jupyter.stderr']")
        pytest.fail("the form did not appear; the notebook's error output:\n"
                    + "\n".join(errors.all_inner_texts()))
    page.as_loaded = page.locator(".melvaro-content").evaluate(FORM_SNAPSHOT_JS)
    # The focus request follows the first view of the field through the kernel: wait for it.
    from playwright.sync_api import expect
    try:
        expect(page.get_by_label(DATABASE_LABEL, exact=True)).to_be_focused(timeout=15000)
        page.database_focused_at_load = True
    except AssertionError:
        page.database_focused_at_load = False
    shoot(page, "01-form")
    yield page
    page.context.close()


def shoot(page, name):
    page.screenshot(path=str(screenshot_dir() / (name + ".png")), full_page=True)


def run_plugin(page, submit="click"):
    """Run the plug-in as a person would and return the notification that this run shows."""
    # Notifications already on the page are marked, so only this run's message is waited for.
    page.eval_on_selector_all(".melvaro-output .melvaro-notification",
                              "els => els.forEach(el => { el.dataset.e2eSeen = 'yes'; })")
    if submit == "click":
        page.get_by_role("button", name="Run", exact=True).click()
    else:
        page.get_by_label(TABLE_LABEL, exact=True).press("Enter")
    note = page.locator(".melvaro-output .melvaro-notification:not([data-e2e-seen])")
    from playwright.sync_api import TimeoutError as PlaywrightTimeout
    try:
        note.wait_for(state="visible", timeout=RUN_TIMEOUT_MS)
    except PlaywrightTimeout:
        # The host re-raises errors that the plug-in does not recognise; they reach no page.
        pytest.fail("the run showed no notification within %d s (an error the plug-in did not "
                    "recognise ends in the kernel, unseen)" % (RUN_TIMEOUT_MS // 1000))
    return note


def notification_type(note):
    types = re.findall(r"\bmelvaro-notification-(\w+)\b", note.get_attribute("class"))
    assert len(types) == 1, note.get_attribute("class")
    return types[0]


def fill_form(page, table, database="", overwrite=False, overwrite_schema=False):
    page.get_by_label(DATABASE_LABEL, exact=True).fill(database)
    page.get_by_label(TABLE_LABEL, exact=True).fill(table)
    page.get_by_label(OVERWRITE_TABLE_LABEL, exact=True).set_checked(overwrite)
    page.get_by_label(OVERWRITE_SCHEMA_LABEL, exact=True).set_checked(overwrite_schema)


def shown_frame(page):
    """The data frame as the page shows it: column names and rows of cell texts."""
    table = page.locator("table.dataframe").first
    columns = [t.strip() for t in table.locator("thead tr").last.locator("th").all_inner_texts()]
    rows = [tuple(t.strip() for t in row.locator("td").all_inner_texts())
            for row in table.locator("tbody tr").all()]
    return [c for c in columns if c], rows


def warehouse_table(platform_home, table):
    """Version, column names and sorted rows (as text) of a table of the default database."""
    from deltalake import DeltaTable

    delta = DeltaTable(str(platform_home / "warehouse" / table))
    # The pyarrow engine aborts the interpreter at exit here (deltalake 1.7, pyarrow 26).
    data = delta.to_pyarrow_table(engine="datafusion")
    # A table has no row order; the reader returns its files' rows in any order.
    rows = sorted(tuple(str(v) for v in row.values()) for row in data.to_pylist())
    return delta.version(), data.column_names, rows


def test_form_shows_title_and_its_five_parts_in_order(form_page):
    page = form_page
    title = page.locator(".melvaro-title")
    assert title.inner_text().strip() == TITLE

    parts = page.as_loaded
    assert [p["kind"] for p in parts] == ["text", "text", "spacer", "checkbox", "checkbox"]
    assert [p["label"] for p in parts if p["kind"] != "spacer"] == [
        DATABASE_LABEL, TABLE_LABEL, OVERWRITE_TABLE_LABEL, OVERWRITE_SCHEMA_LABEL]

    database, table = parts[0], parts[1]
    assert database["placeholder"] == "Database"
    # ipywidgets shows a zero-width space where a field has no placeholder.
    assert table["placeholder"].strip("\u200b") == ""
    assert (database["value"], table["value"]) == ("", "")
    assert [p["checked"] for p in parts[3:]] == [False, False]

    # Laid out top to bottom in that order, under the title and above the Run button.
    tops = [p["top"] for p in parts]
    assert tops == sorted(tops)
    visible = [p["top"] for p in parts if p["kind"] != "spacer"]
    assert len(set(visible)) == len(visible)
    title_box = title.bounding_box()
    run_box = page.locator(".melvaro-run").bounding_box()
    assert title_box["y"] + title_box["height"] <= tops[0]
    assert parts[-1]["top"] + parts[-1]["height"] <= run_box["y"]
    assert page.get_by_role("button", name="Run", exact=True).is_visible()
    # Everything the page needs comes from the local server; the only address elsewhere that
    # it names is the icon font stylesheet of Voila's page template (blocked, and not needed).
    assert [u for u in page.blocked_requests if "/@fortawesome/fontawesome-free" not in u] == []
    assert page.script_errors == []


def test_write_then_refuse_existing_table_then_overwrite(form_page, platform_home):
    page = form_page
    columns, rows = shown_frame(page)
    assert len(rows) >= 2 and columns

    fill_form(page, "visits_by_city", overwrite=True)
    note = run_plugin(page)
    shoot(page, "02-written")
    assert notification_type(note) == "success", note.inner_text()
    version, stored_columns, stored_rows = warehouse_table(platform_home, "visits_by_city")
    assert stored_columns == columns
    assert stored_rows == sorted(rows)

    # Same table without the overwrite option: refused, and the user is told which option to tick.
    fill_form(page, "visits_by_city", overwrite=False)
    note = run_plugin(page)
    shoot(page, "03-table-exists")
    assert notification_type(note) == "error"
    assert "The table already exists." in note.inner_text()
    assert note.locator("b").all_inner_texts() == [OVERWRITE_TABLE_LABEL]
    assert warehouse_table(platform_home, "visits_by_city") == (version, stored_columns,
                                                                stored_rows)

    # With the option ticked again the table is replaced, not appended to.
    fill_form(page, "visits_by_city", overwrite=True)
    note = run_plugin(page)
    shoot(page, "04-overwritten")
    assert notification_type(note) == "success", note.inner_text()
    new_version, _, new_rows = warehouse_table(platform_home, "visits_by_city")
    assert new_version > version
    assert new_rows == sorted(rows)


def test_every_label_is_shown_whole(form_page):
    # Not cut off (with an ellipsis) by the width of its widget.
    assert [p["label"] for p in form_page.as_loaded if p["labelCut"]] == []


def test_database_field_has_the_focus_when_the_form_opens(form_page):
    assert form_page.database_focused_at_load


@pytest.mark.parametrize("submit", ["click", "enter"])
def test_table_name_with_a_space_is_refused_naming_the_whitespace(form_page, platform_home,
                                                                  submit):
    page = form_page
    fill_form(page, "my table", overwrite=True)
    note = run_plugin(page, submit)
    shoot(page, "05-invalid-name-" + submit)
    assert notification_type(note) == "error"
    text = " ".join(note.inner_text().split())
    assert "The table name contains a whitespace character. This is not allowed." in text
    # The characters to avoid are inserted into the message as they are, not escaped for HTML;
    # all of them must still reach the screen, none taken for markup.
    from melvaro.transformation_plugins.korvane_write_to_database_table import (
        FORBIDDEN_CHARACTERS)
    assert note.locator("b").all_inner_texts() == ["whitespace", FORBIDDEN_CHARACTERS]
    assert not (platform_home / "warehouse" / "my table").exists()
