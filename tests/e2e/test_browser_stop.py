"""Stop in the browser: a write long enough to stop, on the form of a notebook served by Voila.

The notebook's kernel starts the local platform, writes a small table (its Delta version 0), and
shows the form with a frame whose write takes seconds (600,000 rows on Connect's own path in Arrow
batches of 1,000: 600 tasks and files). The test overwrites the table from the form, presses Stop while the write
runs, and reads the notification and the table's version (with delta-rs, not through Spark);
then the form writes again.
"""
import re

import pytest

from e2e.pages import LONG_RUN_TIMEOUT_MS, mark_shown, next_note, served_form
from e2e.test_browser_roundtrip import (RUN_LABEL, TABLE_LABEL, fill_form, notification_type,
                                        shoot, stderr_outputs, warehouse_table)

pytestmark = pytest.mark.browser

TABLE = "stopped_write"

CELLS = [
    """
import numpy as np
import pandas as pd

from korvane_local import start_session
from melvaro.runner import PluginRunner
from melvaro.transformation_plugins.korvane_write_to_database_table import (
    KorvaneWriteToDatabaseTable,
)

spark = start_session()
spark.createDataFrame(pd.DataFrame({"id": [1, 2], "city": ["Lisbon", "Oslo"]})) \\
    .write.saveAsTable("%s")
# A write of seconds: Connect's own path in Arrow batches of 1,000 rows, each one task and one
# file. (The file route, which would write this frame as three files in under a second, leaves
# every frame to Connect's path under the TIMESTAMP_NTZ setting; the frame holds no timestamp.)
spark.conf.set("spark.sql.timestampType", "TIMESTAMP_NTZ")
spark.conf.set("spark.sql.execution.arrow.maxRecordsPerBatch", "1000")
rows = 600_000
df = pd.DataFrame({"id": np.arange(rows),
                   "city": np.where(np.arange(rows) %% 2 == 0, "Lisbon", "Oslo")})
""" % TABLE,
    "runner = PluginRunner(KorvaneWriteToDatabaseTable, globals(), df=df)\nrunner.widget",
]


@pytest.fixture(scope="module")
def front_end():
    return "voila-stop"


@pytest.fixture(scope="module")
def stop_page(kernel_env, loopback_page, notebook_servers, tmp_path_factory):
    with served_form("voila-stop", CELLS, kernel_env, loopback_page, notebook_servers,
                     tmp_path_factory) as page:
        yield page


def test_stop_ends_a_long_write_leaves_the_table_and_the_form_usable(stop_page, platform_home):
    from playwright.sync_api import expect

    page = stop_page
    version, columns, rows = warehouse_table(platform_home, TABLE)
    assert version == 0 and len(rows) == 2

    fill_form(page, TABLE, overwrite=True)
    stop = page.get_by_role("button", name="Stop", exact=True)
    expect(stop).to_be_hidden()
    mark_shown(page)
    page.get_by_role("button", name=RUN_LABEL, exact=True).click()
    # Beside the busy button: Stop, and the time so far once the run has taken a second.
    expect(stop).to_be_visible(timeout=LONG_RUN_TIMEOUT_MS)
    status = page.locator(".melvaro-status")
    # Led by what the overwrite replaces, as the table was before it.
    expect(status).to_have_text(re.compile(r"^Replacing default\.%s \(2 rows, version 0\)\u2026 "
                                           r"\u00b7 Running for \d+ s" % TABLE),
                                timeout=LONG_RUN_TIMEOUT_MS)
    shoot(page, "01-running")
    stop.click()
    expect(page.get_by_role("button", name="Stopping\u2026", exact=True)).to_be_visible()
    note = next_note(page)
    shoot(page, "02-stopped")
    text = " ".join(note.inner_text().split())
    assert notification_type(note) == "warning", text
    assert text.startswith("The run was stopped:"), text
    assert text.endswith("The table `%s` did not change (Delta version 0 before and after)."
                         % TABLE), text
    assert warehouse_table(platform_home, TABLE) == (version, columns, rows)
    # Nothing of the cancelled jobs reaches the page (no Java stack in a stderr output).
    assert stderr_outputs(page) == []
    expect(stop).to_be_hidden()
    expect(status).to_have_text("")

    # Usable at once: the same form writes the frame to a new table.
    mark_shown(page)
    page.get_by_label(TABLE_LABEL, exact=True).fill("after_stop")
    page.get_by_role("button", name=RUN_LABEL, exact=True).click()
    note = next_note(page)
    assert notification_type(note) == "success", note.inner_text()
    assert warehouse_table(platform_home, "after_stop")[0] == 0
