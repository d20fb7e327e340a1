"""The kernel's Interrupt in JupyterLab, from its own toolbar button, during a long write from the form.

JupyterLab (4.6) sends widget messages over a subshell of the kernel (ipykernel 7), so the form's
click is handled on a thread other than the kernel's main one, while the kernel's Interrupt is a
SIGINT, heard on the main thread only. The notebook is the one of test_browser_stop.py (a small
table, version 0, and a frame whose write takes seconds), and its form shows the name of the
thread that handled the last click on Run. The test overwrites the table from the form, presses
the notebook's Interrupt button while the write runs, and reads the notification and the table's
version (with delta-rs); then the form writes again.
"""
import re

import pytest

from e2e.pages import LONG_RUN_TIMEOUT_MS, mark_shown, next_note, served_form
from e2e.test_browser_roundtrip import (RUN_LABEL, TABLE_LABEL, fill_form, notification_type,
                                        shoot, stderr_outputs, warehouse_table)
from e2e.test_browser_stop import CELLS

pytestmark = pytest.mark.browser

TABLE = "interrupted_write"

INTERRUPT_BUTTON = "[data-command='notebook:interrupt-kernel']"

# The form, and under it the thread on which the kernel handled the last click on Run.
FORM_CELL = """
import threading
import ipywidgets as widgets
from melvaro.runner import PluginRunner

runner = PluginRunner(KorvaneWriteToDatabaseTable, globals(), df=df)
click_thread = widgets.HTML()
click_thread.add_class("e2e-click-thread")
runner.run_button.on_click(
    lambda _button: setattr(click_thread, "value", threading.current_thread().name))
widgets.VBox([runner.widget, click_thread])
"""


@pytest.fixture(scope="module")
def front_end():
    return "lab-interrupt"


@pytest.fixture(scope="module")
def lab_page(kernel_env, loopback_page, notebook_servers, tmp_path_factory):
    cells = [CELLS[0].replace('"stopped_write"', '"%s"' % TABLE), FORM_CELL]
    assert TABLE in cells[0]
    with served_form("lab-interrupt", cells, kernel_env, loopback_page, notebook_servers,
                     tmp_path_factory, lab_theme="JupyterLab Light") as page:
        yield page


def click_thread(page):
    return page.locator(".e2e-click-thread").inner_text().strip()


def test_the_notebooks_interrupt_button_stops_a_long_write_from_the_form(lab_page,
                                                                         platform_home):
    from playwright.sync_api import expect

    page = lab_page
    version, columns, rows = warehouse_table(platform_home, TABLE)
    assert version == 0 and len(rows) == 2
    run = page.get_by_role("button", name=RUN_LABEL, exact=True)

    # A first run, refused by the check: from then on the button's messages come back to the
    # kernel on the subshell that JupyterLab sends them on.
    fill_form(page, "my table")
    mark_shown(page)
    run.click()
    assert notification_type(next_note(page)) == "error"

    fill_form(page, TABLE, overwrite=True)
    mark_shown(page)
    run.click()
    stop = page.get_by_role("button", name="Stop", exact=True)
    expect(stop).to_be_visible(timeout=LONG_RUN_TIMEOUT_MS)
    status = page.locator(".melvaro-status")
    expect(status).to_have_text(re.compile(r"^Replacing default\.%s \(2 rows, version 0\)\u2026 "
                                           r"\u00b7 Running for \d+ s" % TABLE),
                                timeout=LONG_RUN_TIMEOUT_MS)
    # The case at hand: the click was not handled on the kernel's main thread.
    assert click_thread(page).startswith("subshell-"), click_thread(page)
    shoot(page, "01-running")
    page.locator(INTERRUPT_BUTTON).first.click()
    note = next_note(page)
    shoot(page, "02-interrupted")
    text = " ".join(note.inner_text().split())
    assert notification_type(note) == "warning", text
    assert text.startswith("The run was stopped:"), text
    assert text.endswith("The table `%s` did not change (Delta version 0 before and after)."
                         % TABLE), text
    assert warehouse_table(platform_home, TABLE) == (version, columns, rows)
    assert "Kernel interrupted" in page.server_log()
    assert stderr_outputs(page) == []
    expect(stop).to_be_hidden()

    # The kernel and the form go on: the same form writes the frame to a new table.
    mark_shown(page)
    page.get_by_label(TABLE_LABEL, exact=True).fill("after_interrupt")
    run.click()
    note = next_note(page)
    assert notification_type(note) == "success", note.inner_text()
    assert warehouse_table(platform_home, "after_interrupt")[0] == 0
