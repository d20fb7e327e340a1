"""Warehouses and virtual environments where users have them: paths with spaces and non-ASCII letters.

The driver's Java options travel as one string that Spark splits again; a path cut at its space
made the JVM take the rest for its main class. Sessions run in processes of their own, as
notebooks and the main job do; the module shares one engine.
"""
import os
import shlex
import shutil
import subprocess
import sys

import pytest

from integration.conftest import stop_engines_under
from integration.processes import run_demo

pytestmark = pytest.mark.spark

CALL_TIMEOUT_S = 300
_SESSION_ENV = ("SPARK_REMOTE", "SPARK_CONNECT_MODE_ENABLED", "SPARK_API_MODE",
                "KORVANE_SPARK_REMOTE", "KORVANE_CLASSIC_SESSION", "KORVANE_SPARK_MASTER",
                "PYSPARK_GATEWAY_PORT", "PYSPARK_GATEWAY_SECRET")


def session_env(**more):
    env = {k: v for k, v in os.environ.items() if k not in _SESSION_ENV}
    env.update(more)
    return env


# Writes a table through a Python function (run by Spark's Python workers, whose interpreter lies
# in the virtual environment, a path that may hold a space too), reads it back through one and
# prints it.
WRITE_AND_READ = r"""
import sys
import pandas as pd
from pyspark.sql.functions import udf
from korvane_local import start_session
home, table, classic = sys.argv[1], sys.argv[2], sys.argv[3] == "classic"
spark = start_session(home=home, classic=classic)
frame = pd.DataFrame({"id": [1, 2, 3], "city": ["Évora", "Genève", "Zürich"]})
shout = udf(lambda text: text.upper())
spark.createDataFrame(frame).select("id", shout("city").alias("city")) \
    .write.mode("overwrite").saveAsTable(table)
# Read back through a Python function as well: its input then comes from a table read.
rows = spark.table(table).select("id", udf(lambda text: text)("city").alias("city")) \
    .orderBy("id").collect()
print(spark.sql("DESCRIBE DETAIL %s" % table).first()["location"])
print(";".join("%d %s" % (row.id, row.city) for row in rows), flush=True)
"""
READ_BACK = "1 ÉVORA;2 GENÈVE;3 ZÜRICH"


def write_and_read(home, table, classic, env=None):
    done = subprocess.run([sys.executable, "-c", WRITE_AND_READ, str(home), table,
                           "classic" if classic else "engine"],
                          capture_output=True, text=True, timeout=CALL_TIMEOUT_S,
                          env=env or session_env())
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.splitlines()


@pytest.fixture(scope="module")
def engine_home(tmp_path_factory):
    """A warehouse under a folder with a space and a non-ASCII letter, and its running engine,
    whose class archive (made at its exit) lies under such a folder too."""
    base = tmp_path_factory.mktemp("paths")
    home = base / "my wh" / "é"
    env = session_env(KORVANE_CDS_DIR=str(base / "class archive é"))
    env.pop("KORVANE_CDS", None)
    try:
        started = subprocess.run([sys.executable, "-m", "korvane_local.engine", "start",
                                  "--warehouse", str(home)],
                                 capture_output=True, text=True, timeout=CALL_TIMEOUT_S, env=env)
        assert started.returncode == 0, started.stderr + started.stdout
        yield home
    finally:
        stop_engines_under(base)
        shutil.rmtree(str(base / "class archive é"), ignore_errors=True)


def test_the_engine_on_a_warehouse_with_a_space_writes_and_reads(engine_home):
    from korvane_local.spark import engine
    state = engine.running(engine_home)
    assert state, (engine_home / "engine" / "engine.log").read_text()
    with open("/proc/%d/cmdline" % state["jvm_pid"], "rb") as stream:
        arguments = stream.read().decode().split("\0")
    assert "-Dderby.system.home=%s" % engine_home in arguments
    assert state["archive"] == "making"
    assert any(a.startswith("-XX:ArchiveClassesAtExit=%s" % (engine_home.parent.parent /
                                                              "class archive é"))
               for a in arguments), arguments

    location, rows = write_and_read(engine_home, "towns", classic=False)
    assert location == "file:%s" % (engine_home / "warehouse" / "towns")
    assert rows == READ_BACK
    assert (engine_home / "derby.log").is_file()


def test_the_main_job_on_a_warehouse_with_a_space_attaches_and_says_how_to_stop(engine_home):
    done = run_demo("--warehouse", engine_home, "--table", "from_job", "--overwrite",
                    timeout=CALL_TIMEOUT_S, env=session_env())
    assert done.returncode == 0, done.stdout + done.stderr
    assert "3 rows; format delta at file:%s" % (engine_home / "warehouse" / "from_job") \
        in done.stdout
    # A hint that works when pasted into a shell.
    hint = done.stdout.split("stop it with: ", 1)[1].split(")\n", 1)[0]
    assert shlex.split(hint)[-2:] == ["--warehouse", str(engine_home)], hint


def test_an_in_process_session_on_a_warehouse_with_a_space_writes_and_reads(tmp_path):
    home = tmp_path / "my wh" / "é"
    location, rows = write_and_read(home, "towns", classic=True)
    assert location == "file:%s" % (home / "warehouse" / "towns")
    assert rows == READ_BACK
    assert (home / "derby.log").is_file()


def test_an_engine_that_did_not_start_says_so_once(tmp_path, capsys):
    """The JVM ends at once (a bare word among the Java options is taken for its main class)."""
    from korvane_local.job import exits, terminal
    from korvane_local.spark import engine
    home = tmp_path / "my wh" / "é"
    with pytest.raises(engine.EngineError) as caught:
        engine.ensure(home, extra={"spark.driver.extraJavaOptions": "-Dok=1 NoSuchMain"})
    assert terminal.start_failed(caught.value, "the engine did not start", "starting the engine",
                                 home) == exits.EXIT_WRITE_FAILED
    line = capsys.readouterr().err.strip()
    assert line.startswith("korvane-demo: the engine did not start: the Spark Connect server "
                           "ended before it was ready (exit status 1)"), line
    assert line.count("did not start") == 1 and line.count(str(home / "engine" / "spark.log")) \
        == 1, line
    assert "\n" not in line
    assert "Could not find or load main class NoSuchMain" in \
        (home / "engine" / "spark.log").read_text()
    assert engine.running(home) is None


@pytest.mark.skipif(shutil.which("javac") is None, reason="no Java compiler (javac) on PATH")
def test_the_own_files_jar_builds_in_a_clone_under_a_folder_with_a_space(tmp_path):
    source = os.path.join(os.path.dirname(__file__), "..", "..", "platform", "jars", "own-files")
    clone = tmp_path / "my clone é" / "own-files"
    shutil.copytree(source, str(clone), ignore=shutil.ignore_patterns("*.jar", ".source.sha256"))
    done = subprocess.run(["bash", str(clone / "build.sh"), sys.executable], capture_output=True,
                          text=True, timeout=CALL_TIMEOUT_S)
    assert done.returncode == 0, done.stdout + done.stderr
    listing = subprocess.run(["jar", "tf", str(clone / "korvane-own-files.jar")],
                             capture_output=True, text=True, check=True).stdout
    sources = list((clone / "src").rglob("*.java"))
    assert sources and all(p.stem + ".class" in listing for p in sources), listing
