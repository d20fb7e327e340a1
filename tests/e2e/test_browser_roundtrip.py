"""A user's whole round trip with the plug-in, in headless Chromium against the example notebook.

The same steps run in three front ends: Voila, which serves examples/browser_roundtrip.ipynb as a
page of its outputs, and JupyterLab with its Light and its Dark theme, where the test opens the
notebook and runs all cells from the Run menu. Each front end's kernel starts the local platform
(Spark with Delta) with its warehouse in a temporary folder of its own, and the page shows the
frame and the plug-in's form. The tests fill the form as a person would, press Run (or Enter, or
double-click Run) and read the notifications, whose text contrast is measured from the rendered
colours; what landed in the warehouse is read back with an independent Delta reader (delta-rs),
not through Spark. Screenshots of every state go to build/screenshots/ (or $MELVARO_SCREENSHOTS),
named after the front end.
"""
import json
import os
import re
from pathlib import Path

import pytest

from e2e.pages import served_notebook, stderr_outputs

pytestmark = pytest.mark.browser

ROOT = Path(__file__).resolve().parents[2]
NOTEBOOK = ROOT / "examples" / "browser_roundtrip.ipynb"

# Front end -> JupyterLab theme (None: Voila, with its default light theme).
FRONT_ENDS = {"voila": None, "lab-light": "JupyterLab Light", "lab-dark": "JupyterLab Dark"}

TITLE = "Korvane: write to database table"
DATABASE_LABEL = "Database - leave empty for default database"
TABLE_LABEL = "Table"
OVERWRITE_TABLE_LABEL = "Overwrite table if it already exists"
OVERWRITE_SCHEMA_LABEL = "Overwrite existing table schema"
RUN_LABEL = "Run"
BUSY_LABEL = "Running\u2026"

# WCAG AA for body text.
MIN_CONTRAST = 4.5

# A Spark job on a small frame; generous for a 2-core machine, and the wait ends when it shows.
RUN_TIMEOUT_MS = 120_000

# What a person sees of each part of the form, read from the page in one go (JupyterLab may
# scroll its notebook between two reads).
FORM_SNAPSHOT_JS = """
content => ({
  titleBottom: content.parentElement.querySelector('.melvaro-title').getBoundingClientRect().bottom,
  runTop: content.parentElement.querySelector('.melvaro-run').getBoundingClientRect().top,
  parts: Array.from(content.children).map(el => {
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
        inputLeft: input ? input.getBoundingClientRect().left : null,
        top: box.top,
        height: box.height,
    };
  }),
})
"""

# Every state the Run button goes through and every notification that the output area shows,
# from the first run on, kept in the page; watching changes leaves nothing to timing.
WATCH_JS = """
() => {
    if (window.e2eSeen) return;
    const button = document.querySelector('.melvaro-run');
    const output = document.querySelector('.melvaro-output');
    const seen = {button: [], noteElements: []};
    const state = () => seen.button.push({disabled: button.disabled,
        text: button.textContent.trim(), busy: button.classList.contains('melvaro-busy')});
    new MutationObserver(state).observe(button,
        {attributes: true, childList: true, characterData: true, subtree: true});
    // A widget's view may get its classes after it is in the page: watch them as well.
    const known = new WeakSet();
    let armed = false;
    const scan = () => output.querySelectorAll('.melvaro-notification').forEach(el => {
        if (known.has(el)) return;
        known.add(el);
        if (armed) seen.noteElements.push(el);
    });
    scan();
    armed = true;
    new MutationObserver(scan).observe(output,
        {childList: true, subtree: true, attributes: true, attributeFilter: ['class']});
    seen.notes = () => seen.noteElements.map(el => ({
        type: Array.from(el.classList).find(c => c.startsWith('melvaro-notification-'))
            .slice('melvaro-notification-'.length),
        text: el.innerText.trim()}));
    window.e2eSeen = seen;
}
"""

# Each run of text in an element, with its colour and the backgrounds behind it, innermost first,
# down to the first opaque one; colours as sRGB bytes and alpha, whatever CSS syntax made them.
COLOURS_JS = """
root => {
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 1;
    const ctx = canvas.getContext('2d', {willReadFrequently: true});
    const rgba = css => {
        ctx.clearRect(0, 0, 1, 1);
        ctx.fillStyle = css;
        ctx.fillRect(0, 0, 1, 1);
        const d = ctx.getImageData(0, 0, 1, 1).data;
        return [d[0], d[1], d[2], d[3] / 255];
    };
    const behind = el => {
        const layers = [];
        for (let e = el; e; e = e.parentElement) {
            const c = rgba(getComputedStyle(e).backgroundColor);
            if (c[3] > 0) layers.push(c);
            if (c[3] >= 1) break;
        }
        return layers;
    };
    const runs = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (!node.textContent.trim()) continue;
        const el = node.parentElement;
        runs.push({text: node.textContent.trim().slice(0, 40),
                   colour: rgba(getComputedStyle(el).color), layers: behind(el)});
    }
    return runs;
}
"""


def screenshot_dir():
    path = Path(os.environ.get("MELVARO_SCREENSHOTS", ROOT / "build" / "screenshots"))
    path.mkdir(parents=True, exist_ok=True)
    return path


def shoot(page, name):
    # JupyterLab scrolls inside its notebook panel, not the page: bring the form into view.
    page.locator(".melvaro-output").scroll_into_view_if_needed()
    page.screenshot(path=str(screenshot_dir() / ("%s-%s.png" % (page.front_end, name))),
                    full_page=True)


@pytest.fixture(scope="module", params=list(FRONT_ENDS))
def front_end(request):
    return request.param


@pytest.fixture(scope="module")
def form_page(front_end, kernel_env, loopback_page, notebook_servers, tmp_path_factory):
    """The notebook's page in ``front_end``, once every cell has run and the form is on screen.

    Its kernel gets ``kernel_env``. ``page.as_loaded`` is the form as it first appeared, before
    any test typed into it.
    """
    from playwright.sync_api import expect

    with served_notebook(front_end, NOTEBOOK, kernel_env, loopback_page, notebook_servers,
                         tmp_path_factory, lab_theme=FRONT_ENDS[front_end]) as page:
        page.as_loaded = page.locator(".melvaro-content").evaluate(FORM_SNAPSHOT_JS)
        page.stderr_at_load = stderr_outputs(page)
        # The focus request follows the first view of the field through the kernel: wait for it.
        try:
            expect(page.get_by_label(DATABASE_LABEL, exact=True)).to_be_focused(timeout=15000)
            page.database_focused_at_load = True
        except AssertionError:
            page.database_focused_at_load = False
        shoot(page, "01-form")
        yield page


def run_button(page):
    return page.get_by_role("button", name=re.compile("^(%s|%s)$" % (RUN_LABEL, BUSY_LABEL)))


def run_plugin(page, submit="click", running_shot=None):
    """Run the plug-in as a person would; returns this run's notification once the form is
    usable again. ``page.run_states`` are the Run button's states meanwhile, ``page.run_notes``
    the notifications shown."""
    from playwright.sync_api import TimeoutError as PlaywrightTimeout
    from playwright.sync_api import expect

    page.evaluate(WATCH_JS)
    states0, notes0 = page.evaluate("[e2eSeen.button.length, e2eSeen.noteElements.length]")
    button = run_button(page)
    if submit == "click":
        button.click()
    elif submit == "dblclick":
        button.dblclick()
    else:
        page.get_by_label(TABLE_LABEL, exact=True).press("Enter")
    shown = "() => window.e2eSeen.noteElements.length > %d" % notes0
    if running_shot:
        # The first write takes seconds (Spark's first job): the busy form is there to be seen.
        page.wait_for_function("() => document.querySelector('.melvaro-run').disabled"
                               " || (%s)()" % shown, timeout=RUN_TIMEOUT_MS)
        if page.evaluate("document.querySelector('.melvaro-run').disabled"):
            shoot(page, running_shot)
    try:
        page.wait_for_function(shown, timeout=RUN_TIMEOUT_MS)
    except PlaywrightTimeout:
        pytest.fail("the run showed no notification within %d s; the server's log ends:\n%s"
                    % (RUN_TIMEOUT_MS // 1000, page.server_log()[-3000:]))
    expect(button).to_be_enabled()
    expect(button).to_have_text(RUN_LABEL)
    page.run_states, page.run_notes = page.evaluate(
        "[e2eSeen.button.slice(%d), e2eSeen.notes().slice(%d)]" % (states0, notes0))
    return page.locator(".melvaro-output .melvaro-notification").last


def assert_went_busy_and_back(page):
    states = page.run_states
    assert {"disabled": True, "text": BUSY_LABEL, "busy": True} in states, states
    assert states[-1] == {"disabled": False, "text": RUN_LABEL, "busy": False}, states


def notification_type(note):
    types = re.findall(r"\bmelvaro-notification-(\w+)\b", note.get_attribute("class"))
    assert len(types) == 1, note.get_attribute("class")
    return types[0]


def luminance(rgb):
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def composite(layers):
    """The colour that stacked layers (innermost first) show, on a white canvas."""
    colour = (255.0, 255.0, 255.0)
    for r, g, b, a in reversed(layers):
        colour = tuple(c * a + under * (1 - a) for c, under in zip((r, g, b), colour))
    return colour


def contrast_ratios(note):
    """(text, contrast ratio) of each run of text in the notification, from rendered colours."""
    ratios = []
    for run in note.evaluate(COLOURS_JS):
        background = composite(run["layers"])
        text = composite([run["colour"]] + run["layers"])
        light, dark = sorted((luminance(text), luminance(background)), reverse=True)
        ratios.append((run["text"], round((light + 0.05) / (dark + 0.05), 2)))
    return ratios


def assert_readable(page, note):
    ratios = contrast_ratios(note)
    assert ratios, "the notification shows no text"
    with open(screenshot_dir() / "contrast.jsonl", "a", encoding="utf-8") as log:
        log.write(json.dumps({"front_end": page.front_end, "type": notification_type(note),
                              "min_ratio": min(r for _, r in ratios)}) + "\n")
    assert [r for r in ratios if r[1] < MIN_CONTRAST] == []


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


def warehouse_table(home, table):
    """Version, column names and sorted rows (as text) of a table of the default database."""
    from deltalake import DeltaTable

    delta = DeltaTable(str(home / "warehouse" / table))
    # The pyarrow engine aborts the interpreter at exit here (deltalake 1.7, pyarrow 26).
    data = delta.to_pyarrow_table(engine="datafusion")
    # A table has no row order; the reader returns its files' rows in any order.
    rows = sorted(tuple(str(v) for v in row.values()) for row in data.to_pylist())
    return delta.version(), data.column_names, rows


def test_form_shows_title_and_its_five_parts_in_order(form_page):
    page = form_page
    title = page.locator(".melvaro-title")
    assert title.inner_text().strip() == TITLE

    parts = page.as_loaded["parts"]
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
    assert page.as_loaded["titleBottom"] <= tops[0]
    assert parts[-1]["top"] + parts[-1]["height"] <= page.as_loaded["runTop"]
    assert page.get_by_role("button", name=RUN_LABEL, exact=True).is_visible()
    # Everything the page needs comes from the local server; the only address elsewhere that
    # it names is the icon font stylesheet of Voila's page template (blocked, and not needed).
    assert [u for u in page.blocked_requests if "/@fortawesome/fontawesome-free" not in u] == []
    assert page.script_errors == []


def test_fields_and_checkboxes_start_on_one_column(form_page):
    lefts = {p["label"]: round(p["inputLeft"], 1) for p in form_page.as_loaded["parts"]
             if p["kind"] in ("text", "checkbox")}
    assert max(lefts.values()) - min(lefts.values()) <= 1, lefts


def test_every_label_is_shown_whole(form_page):
    # Not cut off (with an ellipsis) by the width of its widget.
    assert [p["label"] for p in form_page.as_loaded["parts"] if p["labelCut"]] == []


def test_database_field_has_the_focus_when_the_form_opens(form_page):
    assert form_page.database_focused_at_load


def test_the_platform_starts_without_output_on_stderr(form_page):
    assert form_page.stderr_at_load == []


def test_write_then_refuse_existing_table_then_overwrite(form_page, platform_home):
    page = form_page
    columns, rows = shown_frame(page)
    assert len(rows) >= 2 and columns

    fill_form(page, "visits_by_city", overwrite=True)
    note = run_plugin(page, running_shot="02-running")
    shoot(page, "03-written")
    assert notification_type(note) == "success", note.inner_text()
    assert_went_busy_and_back(page)
    assert_readable(page, note)
    version, stored_columns, stored_rows = warehouse_table(platform_home, "visits_by_city")
    assert stored_columns == columns
    assert stored_rows == sorted(rows)

    # Same table without the overwrite option: refused, and the user is told which option to tick.
    fill_form(page, "visits_by_city", overwrite=False)
    note = run_plugin(page)
    shoot(page, "04-table-exists")
    assert notification_type(note) == "error"
    assert "The table already exists." in note.inner_text()
    assert note.locator("b").all_inner_texts() == [OVERWRITE_TABLE_LABEL]
    assert_went_busy_and_back(page)
    assert_readable(page, note)
    assert warehouse_table(platform_home, "visits_by_city") == (version, stored_columns,
                                                            stored_rows)

    # With the option ticked again the table is replaced, not appended to.
    fill_form(page, "visits_by_city", overwrite=True)
    note = run_plugin(page)
    shoot(page, "05-overwritten")
    assert notification_type(note) == "success", note.inner_text()
    new_version, _, new_rows = warehouse_table(platform_home, "visits_by_city")
    assert new_version > version
    assert new_rows == sorted(rows)


def test_a_double_click_on_run_writes_once(form_page, platform_home):
    page = form_page
    fill_form(page, "double_click", overwrite=False)
    note = run_plugin(page, submit="dblclick")
    shoot(page, "06-double-click")
    assert notification_type(note) == "success", note.inner_text()
    assert_went_busy_and_back(page)
    shown = page.run_notes
    # Whatever the second click sent reached the kernel before this check, so its run, had it
    # started one, would have shown its message ("The table already exists...") before this one.
    fill_form(page, "my table", overwrite=False)
    run_plugin(page, submit="enter")
    shown += page.run_notes
    assert [n["type"] for n in shown] == ["success", "error"], shown
    assert "whitespace" in shown[1]["text"]
    assert warehouse_table(platform_home, "double_click")[0] == 0  # one write: the table's first version


@pytest.mark.parametrize("submit", ["click", "enter"])
def test_table_name_with_a_space_is_refused_naming_the_whitespace(form_page, platform_home,
                                                                  submit):
    page = form_page
    fill_form(page, "my table", overwrite=True)
    note = run_plugin(page, submit)
    shoot(page, "07-invalid-name-" + submit)
    assert notification_type(note) == "error"
    assert_readable(page, note)
    text = " ".join(note.inner_text().split())
    assert "The table name contains a whitespace character. This is not allowed." in text
    # The characters to avoid are inserted into the message as they are, not escaped for HTML;
    # all of them must still reach the screen, none taken for markup.
    from melvaro.transformation_plugins.korvane_write_to_database_table import (
        FORBIDDEN_CHARACTERS)
    assert note.locator("b").all_inner_texts() == ["whitespace", FORBIDDEN_CHARACTERS]
    assert not (platform_home / "warehouse" / "my table").exists()
