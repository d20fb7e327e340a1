"""The plug-in's line through Spark Connect: the warehouse's engine (a local Connect server with the
platform's settings), and a notebook process that holds only the Connect client (no JVM),
attached by the platform's own ``start_session()``, driving the host runner.

The server keeps Spark's defaults, so its errors reach the notebook with the JVM stack appended,
as a user of a remote cluster sees them. One engine and one notebook process serve the module.
"""
import html
import multiprocessing
import os
import socket
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

import pandas as pd
import pytest

import integration.connect_notebook as notebook_side
from integration.processes import run_demo
from integration.test_write_to_table import (FIRST, INVALID_COLUMNS, NO_DATABASE, NOT_ON_PLATFORM,
                                             SCHEMA_DIFFERS_HEAD, SECOND, TABLE_EXISTS, frame_rows,
                                             qualified)

pytestmark = pytest.mark.spark

JVM_STACK = "\n\nJVM stacktrace:\n"
CONNECT_ANALYSIS_ERROR = "pyspark.errors.exceptions.connect.AnalysisException"
# A write on a 2-core machine with other work on it; every call returns as soon as it is done.
CALL_TIMEOUT_S = 300

_names = iter(range(10_000))


class Engine:
    """The warehouse's engine as the tests see it: its folder, URL and version."""

    def __init__(self, home, state):
        self.home = home
        self.url = state["url"]
        self.remote = state["remote"]
        self.port = state["port"]
        self.version = state["version"]
        self.state = state


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    from korvane_local.spark import engine
    home = tmp_path_factory.mktemp("engine-home")
    state, started = engine.ensure(home)
    assert started
    yield Engine(home, state)
    assert engine.stop(home)["pid"] == state["pid"]
    # The JVM ran its shutdown hooks on SIGTERM (Spark stops its context there) and exited with
    # 128 + 15; killed after the grace period it would be -9.
    log = (home / "engine" / "engine.log").read_text()
    assert "JVM exit status 143" in log, log
    with socket.socket() as probe:
        assert probe.connect_ex(("127.0.0.1", state["port"])) != 0


class Notebook:
    """``notebook.run(...)`` calls ``connect_notebook.run`` in the notebook process."""

    def __init__(self, pool):
        self._pool = pool

    def __getattr__(self, name):
        function = getattr(notebook_side, name)
        return lambda *args, **kwargs: self._pool.submit(function, *args, **kwargs).result(
            timeout=CALL_TIMEOUT_S)


@pytest.fixture(scope="module")
def notebook(request):
    # A fresh interpreter (spawn): nothing of this process's Spark state is inherited.
    with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        # The client's imports run while the server's JVM starts.
        warm = pool.submit(notebook_side.prepare, ["pyspark.sql.connect.session", "melvaro.runner",
                                                   notebook_side.PLUGIN])
        server = request.getfixturevalue("server")
        warm.result(timeout=CALL_TIMEOUT_S)
        side = Notebook(pool)
        side.info = side.attach(str(server.home))
        yield side
        side.close()


@pytest.fixture
def table_name():
    return "c%d" % next(_names)


@pytest.fixture
def database(notebook):
    name = "cdb%d" % next(_names)
    notebook.sql("CREATE DATABASE %s" % name)
    return name


def assert_error(result, message):
    assert result["status"] == "error", result
    assert result["only_output"] and result["type"] == "error"
    assert result["message"] == message


def test_the_notebook_holds_only_a_connect_client(notebook, server):
    import pyspark

    assert notebook.info == {"class": "pyspark.sql.connect.session.SparkSession",
                             "version": pyspark.__version__, "jvm_in_notebook": False}
    assert server.version == pyspark.__version__
    assert server.url == "sc://127.0.0.1:%d" % server.port


@pytest.mark.parametrize("with_database", [False, True], ids=["default-db", "named-db"])
def test_a_new_table_is_written_on_the_server_and_read_back(notebook, server, request, table_name,
                                                            with_database):
    database = request.getfixturevalue("database") if with_database else ""
    name = qualified(database, table_name)

    result = notebook.run(FIRST, table_name, database)

    assert result["status"] == "success", result
    assert result["only_output"] and result["type"] == "success"
    assert result["code"].endswith('.write.saveAsTable("%s")' % name)
    assert notebook.rows(name) == frame_rows(FIRST)
    # The table is a Delta table on the server's side, in the warehouse it was started with.
    folder = server.home / "warehouse" / (database + ".db" if database else "") / table_name
    assert notebook.detail(name) == {"format": "delta", "location": "file:%s" % folder}
    assert list((folder / "_delta_log").glob("*.json"))


@pytest.mark.parametrize("schema", [False, True], ids=["overwrite", "overwrite+schema"])
def test_overwrite_replaces_the_rows(notebook, table_name, schema):
    assert notebook.run(FIRST, table_name)["status"] == "success"
    # With the schema checkbox the new frame may bring a column the table does not have.
    frame = SECOND.assign(population=[2_500_000, 8_000_000]) if schema else SECOND

    result = notebook.run(frame, table_name, overwrite=True, schema=schema)

    assert result["status"] == "success", result
    assert notebook.columns(table_name) == list(frame.columns)
    assert notebook.rows(table_name) == frame_rows(frame)
    assert notebook.history(table_name) == [0, 1]


# The five situations in which the line fails, produced for real through Connect; the messages are
# the very ones the classic session gives.

def test_no_spark_in_the_notebook(notebook, table_name):
    result = notebook.run(FIRST, table_name, with_spark=False)
    assert result["exception"]["class"] == "builtins.NameError"
    assert_error(result, NOT_ON_PLATFORM)


@pytest.mark.parametrize("overwrite", [False, True], ids=["plain", "overwrite"])
def test_database_that_does_not_exist(notebook, table_name, overwrite):
    result = notebook.run(FIRST, table_name, "no_such_db", overwrite=overwrite)

    assert result["exception"]["class"] == CONNECT_ANALYSIS_ERROR
    assert JVM_STACK in result["exception"]["text"]
    assert_error(result, NO_DATABASE)
    assert notebook.sql("SHOW DATABASES LIKE 'no_such_db'") == []


# The classic tests cover every combination; the texts through Connect are the same, so two do.
@pytest.mark.parametrize("with_database, schema", [(False, False), (True, True)],
                         ids=["default-db", "named-db+merge-schema"])
def test_table_already_there_without_overwrite(notebook, request, table_name, with_database, schema):
    database = request.getfixturevalue("database") if with_database else ""
    assert notebook.run(FIRST, table_name, database)["status"] == "success"

    result = notebook.run(SECOND, table_name, database, schema=schema)

    assert result["exception"]["class"] == CONNECT_ANALYSIS_ERROR
    assert JVM_STACK in result["exception"]["text"]
    assert_error(result, TABLE_EXISTS)
    assert notebook.rows(qualified(database, table_name)) == frame_rows(FIRST)


@pytest.mark.parametrize("column", ["two words", "a=b"])
def test_column_name_with_a_character_delta_refuses(notebook, table_name, column):
    result = notebook.run(pd.DataFrame({"id": [1], column: ["x"]}), table_name)

    assert JVM_STACK in result["exception"]["text"]
    assert_error(result, INVALID_COLUMNS)
    assert not notebook.table_exists(table_name)


def shown_schema_message(text):
    # The engine's text up to the server's stack, HTML-escaped.
    return SCHEMA_DIFFERS_HEAD + html.escape(text.split(JVM_STACK)[0], quote=False)


def test_overwrite_with_an_extra_column(notebook, table_name):
    column = "ratio<1&x>"  # shown escaped, so the cut and the escaping are seen together
    assert notebook.run(FIRST, table_name)["status"] == "success"

    result = notebook.run(SECOND.assign(**{column: [1, 2]}), table_name, overwrite=True)

    text = result["exception"]["text"]
    assert result["exception"]["class"] == CONNECT_ANALYSIS_ERROR
    assert JVM_STACK in text and "\tat org.apache.spark." in text
    assert_error(result, shown_schema_message(text))
    # What the user compares is there, the Java frames are not.
    message = result["message"]
    assert "Table schema:" in message and "Data schema:" in message
    assert html.escape(column, quote=False) in message
    assert "JVM stacktrace" not in message and "\tat " not in message
    assert notebook.rows(table_name) == frame_rows(FIRST)


def test_append_with_a_different_schema_gets_the_schema_message(notebook, table_name):
    # The form cannot ask for an append, but a notebook can; its error reads the same.
    assert notebook.run(FIRST, table_name)["status"] == "success"

    got = notebook.translate_line(SECOND.assign(extra=[1, 2]),
                                  'spark.createDataFrame(df).write.mode("append").saveAsTable("%s")'
                                  % table_name)

    assert got["exception"]["class"] == CONNECT_ANALYSIS_ERROR
    assert JVM_STACK in got["exception"]["text"]
    assert got["message"] == shown_schema_message(got["exception"]["text"])


def test_overwrite_changing_a_column_type_is_raised_unchanged(notebook, table_name):
    assert notebook.run(FIRST, table_name)["status"] == "success"

    result = notebook.run(SECOND.assign(id=["seven", "eight"]), table_name, overwrite=True)

    assert result["status"] == "raised"
    assert result["exception"]["class"] == CONNECT_ANALYSIS_ERROR
    assert result["exception"]["text"].startswith("[DELTA_FAILED_TO_MERGE_FIELDS]")
    assert notebook.rows(table_name) == frame_rows(FIRST)


def test_the_main_job_runs_through_the_server(server, tmp_path):
    # An embedded platform would make this folder; the job through Connect must not.
    env = dict(os.environ, KORVANE_HOME=str(tmp_path / "embedded-home"))
    done = run_demo("--remote", server.remote, "--database", "job_db", "--create-database",
                    "--table", "cities", "--overwrite", timeout=CALL_TIMEOUT_S, env=env)

    assert done.returncode == 0, done.stdout + done.stderr
    assert "Connected to Spark" in done.stdout
    # The URL it was given holds the engine's token; what it prints does not.
    assert server.remote.rsplit("token=", 1)[1] not in done.stdout + done.stderr
    assert 'write.mode("overwrite").saveAsTable("job_db.cities")' in done.stdout
    assert "3 rows; format delta at file:%s" % (server.home / "warehouse" / "job_db.db" / "cities") \
        in done.stdout
    assert not (tmp_path / "embedded-home").exists()


def test_the_table_command_works_through_the_server(server, tmp_path):
    """History and undo of a table on a remote server, with no warehouse of this machine's; the
    URL's token never printed."""
    env = dict(os.environ, KORVANE_HOME=str(tmp_path / "embedded-home"))
    for _ in range(2):
        done = run_demo("--remote", server.remote, "--table", "remote_people", "--overwrite",
                        timeout=CALL_TIMEOUT_S, env=env)
        assert done.returncode == 0, done.stdout + done.stderr

    def tables(*args):
        return subprocess.run([sys.executable, "-m", "korvane_local.tables", *args, "--remote",
                               server.remote], capture_output=True, text=True,
                              timeout=CALL_TIMEOUT_S, env=env)

    done = tables("history", "remote_people")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "default.remote_people: 2 versions shown"
    assert [line.split()[0] for line in lines[2:4]] == ["1", "0"]
    done = tables("undo", "remote_people")
    assert (done.returncode, done.stderr) == (0, ""), done.stdout
    assert done.stdout.startswith("default.remote_people is back at version 0; the undo is "
                                  "version 2."), done.stdout
    # A version the table never had: one line, the main job's status for a failed step.
    done = tables("restore", "remote_people", "--version", "7")
    assert done.returncode == 1 and done.stdout == "" and len(done.stderr.splitlines()) == 1
    token = server.remote.rsplit("token=", 1)[1]
    assert not (tmp_path / "embedded-home").exists()
    for done in (tables("history", "remote_people"), tables("vacuum", "no_such_table")):
        assert token not in done.stdout + done.stderr


def test_a_server_that_cannot_start_is_reported_with_its_log(tmp_path):
    from korvane_local.spark.connect_server import ConnectServer

    server = ConnectServer(home=tmp_path, master="no-such-master")

    with pytest.raises(RuntimeError, match="ended before it was ready") as raised:
        server.start()

    # The reason is in the message, from the server's own log.
    assert "Master must either be yarn or start with spark" in str(raised.value)
    assert server.process is None


def test_the_metastore_still_answers_after_many_interrupted_writes(tmp_path):
    """A Stop through Connect interrupts the operation's thread, and Derby closes a connection
    whose thread is interrupted. Pooled, such connections never came back: after eight the
    metastore's next call waited for ever."""
    from korvane_local.spark.connect_server import start_connect_server

    frame = pd.DataFrame({"id": range(3), "city": ["Lisbon", "Oslo", "Rome"]})
    # The pool outside the server: a call left waiting ends when the server stops.
    with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        with start_connect_server(home=tmp_path, master="local[2]") as server:
            def call(name, *args, timeout=CALL_TIMEOUT_S):
                return pool.submit(getattr(notebook_side, name), *args).result(timeout=timeout)

            call("connect", server.remote)
            closed = call("interrupted_writes", frame, "towns", str(tmp_path / "derby.log"), 9)
            assert closed >= 9, "the interrupts reached the metastore %d times" % closed
            assert call("table_exists", "towns", timeout=120) is True
            call("close")
