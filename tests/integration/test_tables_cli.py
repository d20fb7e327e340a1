"""``python -m korvane_local.tables`` against real Delta tables on the warehouse's engine: the
history with who wrote each version, undo of the last write, restore of any version, vacuum and
what Undo can then no longer reach; one line per failure, with the main job's exit statuses."""
import os
import subprocess
import sys

import pytest

from integration.processes import run_demo

pytestmark = pytest.mark.spark

TIMEOUT_S = 300


@pytest.fixture(scope="module")
def warehouse(tmp_path_factory):
    """A warehouse whose table ``people`` the main job wrote three times (versions 0 to 2)."""
    home = tmp_path_factory.mktemp("tables-cli")
    env = dict(os.environ, KORVANE_SKIP_SETUP="1")
    env.pop("KORVANE_SPARK_REMOTE", None)
    for _ in range(3):
        done = run_demo("--table", "people", "--overwrite", "--warehouse", home, timeout=TIMEOUT_S,
                        env=env)
        assert done.returncode == 0, done.stderr
    return home


def tables(home, *args):
    env = dict(os.environ)
    env.pop("KORVANE_SPARK_REMOTE", None)
    return subprocess.run([sys.executable, "-m", "korvane_local.tables", *args, "--warehouse",
                           str(home)], capture_output=True, text=True, timeout=TIMEOUT_S, env=env)


def test_history_undo_restore_and_vacuum_of_a_real_table(warehouse):
    done = tables(warehouse, "history", "people")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "default.people: 3 versions shown"
    assert lines[1].split() == ["version", "time", "operation", "rows", "size", "who"]
    assert [line.split()[0] for line in lines[2:5]] == ["2", "1", "0"]
    assert all(" CREATE OR REPLACE TABLE AS SELECT " in line and " the main job (" in line
               for line in lines[2:5]), lines
    assert lines[-1].startswith("default.people: version 2 now, ")
    assert "its folder holds" in lines[-1] and "vacuum lets them go" in lines[-1]

    done = tables(warehouse, "undo", "people")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == ("default.people is back at version 1; the undo is version 3. It took "
                           "back version 2 (CREATE OR REPLACE TABLE AS SELECT, the main job).\n")
    done = tables(warehouse, "restore", "people", "--version", "0")
    assert done.stdout == "default.people is back at version 0; the restore is version 4.\n"
    history = tables(warehouse, "history", "people", "--limit", "2").stdout.splitlines()
    assert [line.split()[:2] for line in history[2:4]] == [["4", history[2].split()[1]],
                                                           ["3", history[3].split()[1]]]
    assert " tables restore (" in history[2] and " tables undo (" in history[3]

    done = tables(warehouse, "vacuum", "people")
    assert done.returncode == 0, done.stderr
    assert done.stdout == ("Vacuumed default.people: no file was old enough to go (Delta's "
                           "retention 7 days); Undo and restore still reach versions 0 to 4.\n")
    done = tables(warehouse, "vacuum", "people", "--retain-hours", "0")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("Vacuumed default.people: removed 2 files (")
    assert done.stdout.endswith("(Delta's retention 0 hours); Undo and restore surely reach "
                                "versions 6 to 6; of versions 0 to 5, those whose files went can "
                                "no longer be restored.\n"), done.stdout
    # Version 2's file went with that vacuum: restoring it is refused in one line.
    done = tables(warehouse, "restore", "people", "--version", "2")
    assert done.returncode == 1
    assert done.stderr == ("korvane-tables: Not restored: version 2 of people can no longer be "
                           "reached: VACUUM has removed its files.\n")


@pytest.mark.parametrize("args,status,line", [
    (["history", "nobody"], 1, "korvane-tables: there is no table nobody\n"),
    (["undo", "nodb.people"], 1, "korvane-tables: Not undone: there is no table nodb.people.\n"),
    (["restore", "people", "--version", "99"], 1,
     "korvane-tables: Not restored: default.people has no version 99 (its history holds "
     "versions 0 to "),
])
def test_failures_are_one_line_with_the_main_jobs_statuses(warehouse, args, status, line):
    done = tables(warehouse, *args)
    assert done.returncode == status
    assert done.stderr.startswith(line) and done.stderr.count("\n") == 1, done.stderr
    assert done.stdout == ""
