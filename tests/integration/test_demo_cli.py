"""The main job as a user runs it on real Spark: what it prints.

Bad inputs and the fast paths, where no JVM starts: tests/platform/test_demo_cli.py.
"""
import os
import subprocess
import sys

import pytest

from integration.processes import run_demo

pytestmark = pytest.mark.spark


@pytest.mark.slow
def test_job_output_on_spark(tmp_path):
    """Two runs in one warehouse: a one-row write, then an overwrite whose frame adds a column
    without the schema checkbox, which the engine refuses with a long multi-line text."""
    env = dict(os.environ)
    env.pop("KORVANE_SPARK_MASTER", None)
    one = tmp_path / "one.csv"
    one.write_text("id,city\n7,Porto\n")
    wider = tmp_path / "wider.csv"
    wider.write_text("id,city,extra\n8,Braga,1\n9,Faro,2\n")
    def job(*args):
        return run_demo("--warehouse", tmp_path / "home", "--table", "towns", *args,
                        cwd=str(tmp_path), env=env, timeout=600)

    written = job("--csv", str(one))
    assert written.returncode == 0, written.stdout + written.stderr
    line = 'spark.createDataFrame(df).write.saveAsTable("towns")'
    assert written.stdout.count(line) == 1, written.stdout
    assert "[1/4] Data frame (CSV file %s): 1 row, columns id, city" % one in written.stdout
    assert "\n1 row; format delta at file:%s" % (tmp_path / "home" / "warehouse" / "towns") \
        in written.stdout
    assert "Traceback" not in written.stderr

    schema = job("--csv", str(wider), "--overwrite")
    assert schema.returncode == 1, schema.stdout + schema.stderr
    assert "Written" not in schema.stdout
    text = schema.stderr[schema.stderr.index("The existing table has a different schema"):]
    assert text.startswith(
        "The existing table has a different schema than your current table.\n"
        "If you want to overwrite the schema, please select the Overwrite existing table schema "
        "option.\n\nYou can compare the schemas as part of the following error message:\n"), text
    assert "\n\n\n" not in text and "Traceback" not in schema.stderr


# The main job with each resolution of a warehouse folder counted, and where it was made.
COUNTED_JOB = r"""
import sys, traceback
from korvane_local.base import settings
from korvane_local import demo
made = []
resolve = settings.home_folder
def counted(given=None, environ=None):
    made.append(traceback.format_stack(limit=4)[0].strip().splitlines()[0])
    return resolve(given, environ)
settings.home_folder = counted
status = demo.main(sys.argv[1:])
print("resolved %d: %s" % (len(made), made), file=sys.stderr)
sys.exit(status)
"""


def test_a_job_resolves_its_warehouse_once_and_passes_it_on(tmp_path):
    from integration.conftest import stop_engines_under

    home = tmp_path / "home"
    try:
        done = subprocess.run([sys.executable, "-c", COUNTED_JOB, "--warehouse", str(home)],
                              capture_output=True, text=True, timeout=600, cwd=str(tmp_path))
    finally:
        stop_engines_under(tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stderr.splitlines()[-1].startswith("resolved 1: "), done.stderr
