"""A write that loses to another session's commit ends in one line naming the table, the write that
won and what to do, and leaves no data file of its own; each form run keeps its own list of the
files its tasks create."""
import glob
import json
import multiprocessing
import os
import re
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import pytest

from integration import conflict_side
from integration.processes import wait_until
from integration.table_files import data_files
from integration.test_faults import big_csv, job, the_one_line
from korvane_local.spark import engine
# --- each run its own list --------------------------------------------------------------------

def _table_folder(path):
    """The table a listed data file belongs to: the folder below the warehouse's database."""
    return os.path.basename(os.path.dirname(path))


def _check_own_lists(listed, tables):
    assert sorted(listed) == sorted(tables), listed
    for table in tables:
        parquet = [p for p in listed[table] if p.endswith(".parquet")]
        assert parquet, listed[table]
        assert {_table_folder(p) for p in parquet} == {table}, listed


@pytest.mark.spark
@pytest.mark.slow
def test_two_runs_of_one_embedded_session_keep_a_list_each(spark, table_name):
    tables = [table_name + "a", table_name + "b"]
    _check_own_lists(conflict_side.lists_of_two_runs(tables, spark), tables)


@pytest.mark.spark
@pytest.mark.slow
def test_two_runs_of_one_connect_session_keep_a_list_each(tmp_path, table_name):
    tables = [table_name + "a", table_name + "b"]
    with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        def call(name, *args):
            return pool.submit(getattr(conflict_side, name), *args).result(timeout=600)

        home = tmp_path / "home"
        try:
            assert call("attach", str(home)).startswith("pyspark.sql.connect")
            _check_own_lists(call("lists_of_two_runs", tables), tables)
        finally:
            call("close")
            engine.stop(home)


# --- a write that loses ---------------------------------------------------------------------

def ever_added(folder):
    """Every data file that a commit of the table has added (an overwrite's old files stay on
    disk until a vacuum; they are the table's, not a lost write's)."""
    added = set()
    for commit in glob.glob(os.path.join(str(folder), "_delta_log", "*.json")):
        for row in Path(commit).read_text().splitlines():
            action = json.loads(row)
            if "add" in action:
                added.add(action["add"]["path"])
    return added


# Once per worker process rather than per module: the module's cases spread over the workers.
@pytest.fixture(scope="session")
def big(tmp_path_factory):
    """A CSV file whose write takes some seconds."""
    return big_csv(tmp_path_factory.mktemp("csv") / "big.csv", 3_000_000)


# Tries of the race below, at most: without the other session's checkpoints the first try
# lost in each of six trials here.
ATTEMPTS = 20


@pytest.mark.spark
@pytest.mark.slow
def test_the_main_job_losing_to_another_sessions_commit_says_so_in_one_line(tmp_path, big):
    """The main job overwrites a table while another session of the engine commits small appends
    to it: the job's commit is refused; it ends with one line, and its files are gone."""
    home = tmp_path / "home"
    folder = home / "warehouse" / "towns"
    first = job(home, "--csv", big_csv(tmp_path / "small.csv", 3), "--table", "towns",
                engine=True)
    assert first.returncode == 0, first.stdout + first.stderr
    with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        try:
            assert pool.submit(conflict_side.attach, str(home)).result(timeout=300).startswith(
                "pyspark.sql.connect")
            # A job that committed between two of the other session's commits is run again.
            for attempt in range(ATTEMPTS):
                started, stop = tmp_path / ("started%d" % attempt), tmp_path / ("stop%d" % attempt)
                other = pool.submit(conflict_side.append_until, "towns", str(started), str(stop))
                wait_until(lambda: started.exists() or other.done(),
                           "a commit by the other session", 300)
                done = job(home, "--csv", big, "--table", "towns", "--overwrite", engine=True)
                stop.touch()
                committed, errors = other.result(timeout=300)
                assert committed and not errors, (committed, errors)
                if done.returncode != 0:
                    break
        finally:
            pool.submit(conflict_side.close).result(timeout=120)
    assert done.returncode == 1, done.stdout + done.stderr
    line = the_one_line(done)
    assert re.match(r"korvane-demo: the write failed: another write committed to the table "
                    r"default\.towns while this one ran \(WRITE, Delta version \d+\); nothing of "
                    r"this write was committed: run it again \(full text: ", line), line
    assert "Removed the " in done.stdout, done.stdout
    on_disk = set(data_files(folder))
    assert on_disk and on_disk <= ever_added(folder), sorted(on_disk - ever_added(folder))
    engine.stop(home)


def race_two_notebooks(tmp_path, home, overwrite, lost):
    """Two notebook processes attached to the engine of ``home``: the first overwrites the table
    ``towns`` with 3 rows (``overwrite``, a function of ``conflict_side``), then with 2,000,000
    while the second commits small appends to it, up to ATTEMPTS times until ``lost(result)``;
    returns (the first write's result, the last big write's)."""
    spawn = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(1, mp_context=spawn) as notebook, \
            ProcessPoolExecutor(1, mp_context=spawn) as other_notebook:
        try:
            for pool in (notebook, other_notebook):
                assert pool.submit(conflict_side.attach, str(home)).result(
                    timeout=300).startswith("pyspark.sql.connect")
            def write(rows):
                return notebook.submit(overwrite, "towns", rows).result(timeout=600)

            first = write(3)
            for attempt in range(ATTEMPTS):
                started, stop = tmp_path / ("started%d" % attempt), tmp_path / ("stop%d" % attempt)
                other = other_notebook.submit(conflict_side.append_until, "towns", str(started),
                                              str(stop))
                wait_until(lambda: started.exists() or other.done(),
                           "a commit by the other session", 300)
                result = write(2_000_000)
                stop.touch()
                committed, errors = other.result(timeout=300)
                assert committed and not errors, (committed, errors)
                if lost(result):
                    break
        finally:
            for pool in (notebook, other_notebook):
                pool.submit(conflict_side.close).result(timeout=120)
    return first, result


@pytest.mark.spark
@pytest.mark.slow
def test_a_form_run_losing_to_another_sessions_commit_explains_it(tmp_path):
    """As above, from the form of a notebook attached to the engine: the platform's line is the
    form's notification, and the run's own files are gone."""
    home = tmp_path / "home"
    folder = home / "warehouse" / "towns"
    first, (status, message) = race_two_notebooks(tmp_path, home, conflict_side.form_overwrite,
                                                  lambda result: result[0] != "success")
    assert first[0] == "success", first
    assert status == "error", message
    assert re.search(r"the write failed: another write committed to the table default\.towns "
                     r"while this one ran \(WRITE, Delta version \d+\); nothing of this write "
                     r"was committed: run it again \(full text: /\S+\.log\)", message), message
    assert "JVM stacktrace" not in message and "\tat " not in message, message
    on_disk = set(data_files(folder))
    assert on_disk and on_disk <= ever_added(folder), sorted(on_disk - ever_added(folder))
    engine.stop(home)


@pytest.mark.spark
@pytest.mark.slow
def test_a_plain_notebook_write_losing_to_another_sessions_commit_leaves_no_file(tmp_path):
    """A line typed outside the form, on a session attached to the engine: Delta's own error
    reaches the user, and the write's files are gone."""
    home = tmp_path / "home"
    folder = home / "warehouse" / "towns"
    first, error = race_two_notebooks(tmp_path, home, conflict_side.plain_overwrite,
                                      lambda result: result is not None)
    assert first is None, first
    assert error is not None and "DELTA_CONCURRENT_APPEND" in error, error
    on_disk = set(data_files(folder))
    assert on_disk and on_disk <= ever_added(folder), sorted(on_disk - ever_added(folder))
    assert not glob.glob(str(home / "own-files" / "*.files"))
    engine.stop(home)
