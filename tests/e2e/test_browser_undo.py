"""Undo in the browser: what a write changed, under the form's notification, and the Undo button
that takes it back, on the form of a notebook served by Voila.

The test writes a table from the form, overwrites it and presses Undo (the table is back at the
version before, read with delta-rs, not through Spark); overwrites it again, lets another
process (the main job) write the table, and presses Undo, which refuses naming that write; then
writes a new table and drops it with Undo once the question is answered.
"""
import os
import re

import pytest

from e2e.pages import mark_shown, next_note, served_form
from e2e.test_browser_roundtrip import fill_form, notification_type, shoot, warehouse_table
from integration.processes import run_demo

pytestmark = pytest.mark.browser

TABLE = "people"

CELLS = [
    """
import pandas as pd

from korvane_local import start_session
from melvaro.runner import PluginRunner
from melvaro.transformation_plugins.korvane_write_to_database_table import (
    KorvaneWriteToDatabaseTable,
)

spark = start_session()
df = pd.DataFrame({"id": [1, 2, 3], "city": ["Lisbon", "Oslo", "Quito"]})
""",
    "runner = PluginRunner(KorvaneWriteToDatabaseTable, globals(), df=df)\nrunner.widget",
]


@pytest.fixture(scope="module")
def front_end():
    return "voila-undo"


@pytest.fixture(scope="module")
def undo_page(kernel_env, loopback_page, notebook_servers, tmp_path_factory):
    with served_form("voila-undo", CELLS, kernel_env, loopback_page, notebook_servers,
                     tmp_path_factory) as page:
        yield page


def run(page):
    mark_shown(page)
    page.get_by_role("button", name="Run", exact=True).click()
    note = next_note(page)
    return note, " ".join(note.inner_text().split())


def press(page, label):
    """Presses a button below the notification; returns the notification it adds."""
    mark_shown(page)
    page.locator(".melvaro-actions").get_by_role("button", name=label, exact=True).click()
    note = next_note(page)
    return note, " ".join(note.inner_text().split())


def test_undo_takes_an_overwrite_back_and_refuses_after_another_write(undo_page, platform_home,
                                                                     tmp_path):
    from playwright.sync_api import expect

    page = undo_page
    fill_form(page, TABLE, overwrite=True)
    note, text = run(page)
    location = "file:%s" % (platform_home / "warehouse" / TABLE)
    assert notification_type(note) == "success", text
    assert re.search(r"default\.people: 3 rows × 2 columns written in \d+\.\d s; a new table, "
                     r"version 0 \([\d.]+ bytes\); the table lives at %s\.$"
                     % re.escape(location), text), text
    first = warehouse_table(platform_home, TABLE)
    assert first[0] == 0

    note, text = run(page)
    assert "Delta version 0 → 1" in text, text
    undo = page.locator(".melvaro-actions").get_by_role("button", name="Undo", exact=True)
    expect(undo).to_be_visible()
    shoot(page, "01-written")
    note, text = press(page, "Undo")
    shoot(page, "02-undone")
    assert notification_type(note) == "success", text
    assert text == "default.people is back at version 0; the undo is version 2."
    assert warehouse_table(platform_home, TABLE) == (2, first[1], first[2])
    expect(undo).to_be_hidden()

    # Another process writes the table after the form's run: Undo refuses, naming that write.
    run(page)
    rows = tmp_path / "rows.csv"
    rows.write_text("id,city\n4,Lima\n", encoding="utf-8")
    done = run_demo("--table", TABLE, "--overwrite", "--csv", rows, timeout=300,
                    env=dict(os.environ, KORVANE_HOME=str(platform_home), KORVANE_SKIP_SETUP="1"))
    assert done.returncode == 0, done.stderr
    assert "default.people: 1 row × 2 columns written in" in done.stdout
    note, text = press(page, "Undo")
    shoot(page, "03-refused")
    assert notification_type(note) == "warning", text
    assert text == ("Not undone: default.people has a later write, version 4 (CREATE OR REPLACE "
                    "TABLE AS SELECT, the main job); an undo now would take it back too.")
    assert warehouse_table(platform_home, TABLE)[0] == 4


def test_undo_of_a_new_table_drops_it_once_confirmed(undo_page, platform_home):
    from playwright.sync_api import expect

    page = undo_page
    fill_form(page, "fresh", overwrite=False)
    run(page)
    actions = page.locator(".melvaro-actions")
    actions.get_by_role("button", name="Undo", exact=True).click()
    expect(actions.locator(".melvaro-confirm")).to_have_text(
        "Drop default.fresh? This run created it: dropping it deletes the table and its data.")
    shoot(page, "04-confirm")
    note, text = press(page, "Drop default.fresh")
    assert notification_type(note) == "success", text
    assert text == "default.fresh, which this run created, was dropped."
    assert not (platform_home / "warehouse" / "fresh").exists()
