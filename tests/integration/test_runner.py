"""The host's runner as a user meets it: the form's layout, the Run button and Enter in a field,
Stop and the progress of a long write (embedded and Spark Connect), Ctrl-C in the main job."""
import asyncio
import json
import multiprocessing
import os
import re
import signal
import threading
import time
import traceback
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pandas as pd
import pytest

import integration.connect_runs as connect_side
from integration.processes import start_demo
from integration.table_files import committed_files, data_files
from melvaro.runner import PluginRunner

pytestmark = pytest.mark.spark

FRAME = pd.DataFrame({"id": [1, 2], "city": ["Lisbon", "Oslo"]})


def test_form_layout(spark, plugin_class):
    runner = PluginRunner(plugin_class, {"spark": spark}, df=FRAME)
    title, content, controls, output, next_steps, style = runner.widget.children
    button, stop, status = controls.children

    assert "melvaro-title" in title._dom_classes
    assert title.value == runner.plugin.title
    assert "melvaro-content" in content._dom_classes
    plugin = runner.plugin
    assert content.children == (plugin.database, plugin.table, plugin.spacer,
                                 plugin.overwrite_existing_table, plugin.overwrite_schema)
    assert button.description == "Run" and "melvaro-run" in button._dom_classes
    # Stop shows only while a run goes on; the status beside it is empty until then.
    assert "melvaro-stop" in stop._dom_classes and stop.layout.display == "none"
    assert "melvaro-status" in status._dom_classes and status.value == ""
    assert "melvaro-output" in output._dom_classes and output.children == ()
    # The buttons offered after a run (Undo) come below its notification.
    assert "melvaro-actions" in next_steps._dom_classes and next_steps.children == ()
    # The host's CSS rides along hidden: checkbox labels are not cut off.
    assert style.layout.display == "none" and ".melvaro-checkbox { width: auto; }" in style.value


def test_enter_in_a_field_and_the_run_button_both_run_the_plugin(spark, plugin_class, table_name):
    runner = PluginRunner(plugin_class, {"spark": spark}, df=FRAME)
    runner.plugin.table.value = table_name

    # What the browser sends when Enter is pressed in the table field.
    runner.plugin.table._handle_submit(runner.plugin.table, {"event": "submit"}, [])
    assert [n.type for n in runner.output.children] == ["success"]
    assert sorted(tuple(r) for r in spark.table(table_name).collect()) == [(1, "Lisbon"), (2, "Oslo")]

    runner.run_button.click()
    (shown,) = runner.output.children
    assert shown.type == "error" and shown.message.startswith("The table already exists.")


def test_the_user_namespace_is_left_alone(spark, plugin_class, table_name):
    mine = {"spark": spark, "df": "my own df"}
    runner = PluginRunner(plugin_class, mine, df=FRAME)
    runner.plugin.table.value = table_name

    assert runner.execute().status == "success"
    assert mine == {"spark": spark, "df": "my own df"}
    assert spark.table(table_name).count() == 2


# --- Stop, follow and interrupts on real Spark ---------------------------------------------------

LONG_ROWS = 600_000
BATCH_KEY = "spark.sql.execution.arrow.maxRecordsPerBatch"
# The form's text while a stage of the write runs.
FOLLOW = re.compile(r"Running for \d+ s \u00b7 Spark: (\d+) of (\d+) stages? done, (\d+) of (\d+) "
                    r"tasks")
CALL_TIMEOUT_S = 300


def long_frame(rows=LONG_ROWS):
    """Rows of FRAME's columns."""
    return pd.DataFrame({"id": np.arange(rows),
                         "city": np.where(np.arange(rows) % 2 == 0, "Lisbon", "Oslo")})


@pytest.fixture
def long_writes(spark):
    """Writes that take seconds from their size: Arrow batches of 1,000 rows, each one task and
    one Parquet file of the write (600 of them)."""
    before = spark.conf.get(BATCH_KEY)
    spark.conf.set(BATCH_KEY, "1000")
    yield long_frame()
    spark.conf.set(BATCH_KEY, before)


def delta_version(spark, table):
    return spark.sql("DESCRIBE HISTORY `%s` LIMIT 1" % table).first()["version"]


def stored(spark, table):
    return sorted(tuple(r) for r in spark.table(table).collect())


def written_runner(spark, plugin_class, table):
    """A runner whose table holds FRAME (Delta version 0), set to overwrite it."""
    runner = PluginRunner(plugin_class, {"spark": spark}, df=FRAME)
    runner.plugin.table.value = table
    assert runner.execute().status == "success"
    runner.plugin.overwrite_existing_table.value = True
    return runner


def a_stage_runs(runner):
    found = FOLLOW.fullmatch(runner.follow or "")
    return found is not None and int(found.group(3)) < int(found.group(4))


def unchanged(table):
    return "The table `%s` did not change (Delta version 0 before and after)." % table


def test_stop_from_the_form_cancels_a_long_write_in_the_notebooks_job_group(
        spark, plugin_class, table_name, long_writes, warehouse_home):
    runner = written_runner(spark, plugin_class, table_name)
    runner.df = long_writes
    folder = warehouse_home / "warehouse" / table_name
    committed = committed_files(folder)
    sc = spark.sparkContext
    group = "notebook-" + table_name
    sc.setJobGroup(group, "the notebook's own job group")
    try:
        async def scenario():
            runner.run_button.click()
            # Stopped once the write has files of its own in the table's folder.
            while not (a_stage_runs(runner) and data_files(folder) != committed):
                assert runner.pending is not None, runner.last_result
                await asyncio.sleep(0.05)
            follow = runner.follow
            assert runner.stop_button.layout.display != "none"
            assert runner.stop()
            return await runner.pending, follow

        result, follow = asyncio.run(asyncio.wait_for(scenario(), CALL_TIMEOUT_S))
    finally:
        sc.setLocalProperty("spark.jobGroup.id", None)
        sc.setLocalProperty("spark.job.description", None)
    assert FOLLOW.fullmatch(follow)
    assert result.status == "stopped", result.exception
    assert "SPARK_JOB_CANCELLED" in str(result.exception)
    assert result.changes == unchanged(table_name)
    (note,) = runner.output.children
    assert note.type == "warning" and note.message.startswith("The run was stopped:")
    assert note.message.endswith(unchanged(table_name))
    assert delta_version(spark, table_name) == 0
    assert stored(spark, table_name) == sorted(tuple(r) for r in FRAME.itertuples(index=False))
    # The stopped write's own files are gone, the committed ones stay.
    assert data_files(folder) == committed_files(folder) == committed
    # The write's jobs ran in the group set on the notebook's thread, though on a worker thread.
    assert sc.statusTracker().getJobIdsForGroup(group)
    # Usable at once: the same form overwrites the table.
    runner.df = FRAME.assign(id=[7, 8])
    assert runner.execute().status == "success"
    assert delta_version(spark, table_name) == 1
    assert runner.stop_button.layout.display == "none"


def test_an_interrupt_of_execute_stops_the_write_without_a_java_stack(
        spark, plugin_class, table_name, long_writes):
    runner = written_runner(spark, plugin_class, table_name)
    runner.df = long_writes

    def interrupt_while_a_stage_runs():
        deadline = time.monotonic() + CALL_TIMEOUT_S
        while not a_stage_runs(runner) and time.monotonic() < deadline:
            time.sleep(0.05)
        os.kill(os.getpid(), signal.SIGINT)  # what Ctrl-C or the kernel's Interrupt does

    threading.Thread(target=interrupt_while_a_stage_runs, daemon=True).start()
    with pytest.raises(KeyboardInterrupt) as raised:
        runner.execute()
    text = "".join(traceback.format_exception(raised.type, raised.value, raised.tb))
    assert not re.search(r"py4j|Py4J|org\.apache|\bat java\.", text) and len(text) < 2000, text
    assert runner.last_result.status == "stopped"
    (note,) = runner.output.children
    assert note.type == "warning" and note.message.endswith(unchanged(table_name))
    assert delta_version(spark, table_name) == 0
    runner.df = FRAME
    assert runner.execute().status == "success"


# What a run changed, told from the table's history after it: (before the run, in the run).
WRITES_IN_A_RUN = [
    ("an overwrite committed", True, True,
     "The table `{t}` changed: Delta version 0 before, 1 after (the write was committed before "
     "it could be stopped)."),
    ("nothing committed", True, False, "The table `{t}` did not change (Delta version 0 before "
                                       "and after)."),
    ("a new table committed", False, True, "The table `{t}` was created (Delta version 0)."),
    ("no table, nothing committed", False, False, "The table `{t}` was not created."),
]


@pytest.mark.parametrize("own_metadata", [None, "the user's own"],
                         ids=["tagged", "user's metadata"])
@pytest.mark.parametrize("exists, commits, expected", [case[1:] for case in WRITES_IN_A_RUN],
                         ids=[case[0] for case in WRITES_IN_A_RUN])
def test_what_a_run_changed(spark, table_name, exists, commits, expected, own_metadata):
    from korvane_local.runs.spark_runs import USER_METADATA, SparkRunHook
    from korvane_local.runs import history as hist

    frame = spark.createDataFrame(FRAME)
    if exists:
        frame.write.saveAsTable(table_name)
    code = 'df.write.mode("overwrite").saveAsTable("%s")' % table_name
    if own_metadata:
        spark.conf.set(USER_METADATA, own_metadata)
    try:
        run = SparkRunHook().begin(code, {"spark": spark})
        assert run.tables == [table_name]
        run.call(lambda: commits and frame.write.mode("overwrite").saveAsTable(table_name))
        # The session is left as the run found it, the user's commit text kept.
        assert spark.conf.get(USER_METADATA, None) == own_metadata
        assert run.changes() == expected.format(t=table_name)
        if commits:
            (metadata,) = spark.sql("DESCRIBE HISTORY `%s` LIMIT 1" % table_name).select(
                "userMetadata").first()
            if own_metadata:
                assert metadata == own_metadata
            else:
                # The run's mark: where it came from, who, when, and its tag.
                assert hist.run_tag(metadata) == run.tag
                assert hist.short_origin(metadata) == "the form"
    finally:
        spark.conf.unset(USER_METADATA)


class LostEngine(Exception):
    """What a Connect call raises once the engine has gone: its text is the gRPC call's repr."""

    def __str__(self):
        return ('<_MultiThreadedRendezvous of RPC that terminated with:\n'
                '\tstatus = StatusCode.UNAVAILABLE\n\tdetails = "Socket closed"\n'
                '\tdebug_error_string = "UNKNOWN:Error received from peer {grpc_status:14}"\n>')


class GoneSession:
    """A Connect session whose engine has gone: every call raises LostEngine."""

    class catalog:
        @staticmethod
        def tableExists(name):
            raise LostEngine()

    def __init__(self, home):
        self._korvane_file_route = type("FileRoute", (), {"home": home})()

    def sql(self, query):
        raise LostEngine()


@pytest.mark.parametrize("exit_record, reason", [
    ({"status": -9}, "the Spark JVM was killed by signal 9 (SIGKILL), sent by another process or "
                     "the system's out-of-memory killer; the session has ended: run the command "
                     "again"),
    (None, "LostEngine (UNAVAILABLE: Socket closed)"),
], ids=["the engine's end recorded", "not recorded"])
def test_a_stopped_run_on_a_gone_engine_says_why_in_its_own_words(tmp_path, monkeypatch,
                                                                  exit_record, reason):
    import pyspark.util

    from korvane_local.spark import engine
    from korvane_local.runs import spark_runs
    # No JVM here: nothing of the notebook's thread to carry over.
    monkeypatch.setattr(pyspark.util, "inheritable_thread_target", lambda spark: lambda fn: fn)
    if exit_record is not None:
        engine.exit_path(tmp_path).parent.mkdir(parents=True)
        engine.exit_path(tmp_path).write_text(json.dumps(exit_record))
    run = spark_runs.ConnectRun(GoneSession(tmp_path), ["towns"])
    assert run.changes() == "Whether the table `towns` changed is not known: %s" % reason


@pytest.fixture(scope="module")
def connect_notebook(connect_server):
    """A notebook process holding only a client of the run's Connect server, with the
    platform's run hook."""
    with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        def call(name, *args):
            return pool.submit(getattr(connect_side, name), *args).result(timeout=CALL_TIMEOUT_S)

        assert call("connect", connect_server.remote).startswith("pyspark.sql.connect")
        yield call
        call("close")


# Through Connect the frame travels in the plan; its size makes the write long (a few seconds
# on the server for 3 * 10^6 rows).
CONNECT_ROWS = 3_000_000


@pytest.mark.parametrize("by", ["stop", "the notebook's tag"])
def test_on_spark_connect_a_long_write_stops_and_the_table_stays(connect_notebook, table_name,
                                                                 by):
    call = connect_notebook
    table = "c" + table_name
    assert call("write", FRAME, table) == "success"
    tag = "notebook-" + table if by != "stop" else None
    got = call("stop_a_long_write", long_frame(CONNECT_ROWS), table, tag)
    assert got.get("follow") and got["follow"][-1].startswith("Running for "), got
    assert "OPERATION_CANCELED" in got["exception"], got
    if by == "stop":
        assert got["status"] == "stopped" and got["stop_shown"], got
        assert got["changes"] == unchanged(table)
        assert got["shown"][0][0] == "warning" and got["shown"][0][1].endswith(unchanged(table))
    else:
        # The operation carried the tag set on the notebook's thread: the notebook stopped it.
        assert got["status"] == "error", got
    assert got["idle"] == (False, False)
    assert call("version", table) == 0
    assert call("uncommitted_files", table) == []
    assert call("rows", table) == sorted(tuple(r) for r in FRAME.itertuples(index=False))
    assert call("write", FRAME.assign(id=[5, 6]), table) == "success"
    assert call("version", table) == 1


def test_on_spark_connect_the_form_follows_the_servers_progress(connect_notebook, table_name):
    status, seen = connect_notebook("follow_a_write", long_frame(CONNECT_ROWS), "f" + table_name)
    assert status == "success"
    assert seen[0].startswith("Running for 1 s"), seen
    assert [text for text in seen if FOLLOW.fullmatch(text)], seen


# --- Ctrl-C in the main job -------------------------------------------------------------------

def demo(args, home, **kwargs):
    env = dict(os.environ, KORVANE_HOME=str(home), PYTHONUNBUFFERED="1")
    env.pop("KORVANE_SPARK_REMOTE", None)
    return start_demo(*args, env=env, **kwargs)


def test_ctrl_c_in_the_main_jobs_write_stops_it_and_says_the_table_did_not_change(tmp_path):
    home = tmp_path / "home"
    small = tmp_path / "small.csv"
    FRAME.to_csv(small, index=False)
    big = tmp_path / "big.csv"
    long_frame(3_000_000).to_csv(big, index=False)
    common = ["--table", "people", "--master", "local[1]"]
    first = demo(["--csv", str(small)] + common, home)
    out, err = first.communicate(timeout=CALL_TIMEOUT_S)
    assert first.returncode == 0, err

    job = demo(["--csv", str(big), "--overwrite"] + common, home)
    lines = []
    try:
        for line in job.stdout:
            lines.append(line)
            if "so far" in line:  # the write has run for a second: mid-write
                job.send_signal(signal.SIGINT)
                break
        out = "".join(lines) + job.stdout.read()
        err = job.stderr.read()
        job.wait(timeout=CALL_TIMEOUT_S)
    finally:
        if job.poll() is None:
            job.kill()
            job.wait()
    assert job.returncode == 130, (out, err)
    assert err.splitlines() == [
        "korvane-demo: interrupted: the write was stopped. The table `people` did not change "
        "(Delta version 0 before and after)."], err
    assert "Traceback" not in out + err
    assert "Written in" not in out and "[4/4]" not in out
    # The table's log holds its first commit only.
    log = home / "warehouse" / "people" / "_delta_log"
    assert sorted(p.name for p in log.glob("*.json")) == ["%020d.json" % 0]


# --- The kernel's Interrupt while a run from the form goes on ---------------------------------

KERNEL_SETUP = '''
import threading
from melvaro import runhooks
from melvaro.plugins import Text, TransformationPlugin
from melvaro.runner import PluginRunner

class Form(TransformationPlugin):
    def render(self):
        self.set_content(Text(description="x"))
    def is_valid_transformation(self):
        return True
    def get_code(self):
        return "work()"
    def get_exception_message(self, error):
        return None

cancelled = threading.Event()

class Run(runhooks.Run):
    can_stop = True
    def cancel(self):
        cancelled.set()
    def changes(self):
        return "Nothing changed."

class Hook(runhooks.RunHook):
    def begin(self, code, namespace):
        return Run()

def work():
    if not cancelled.wait(120):
        raise AssertionError("never cancelled")
    raise RuntimeError("cancelled")

runhooks.register(Hook())
runner = PluginRunner(Form, {"work": work})
clicked_on = []
runner.run_button.on_click(lambda _b: clicked_on.append(threading.current_thread().name))
print(runner.run_button.model_id)
'''


def create_subshell(client):
    client.control_channel.send(client.session.msg("create_subshell_request", {}))
    while True:
        reply = client.get_control_msg(timeout=60)
        if reply["msg_type"] == "create_subshell_reply":
            assert reply["content"]["status"] == "ok", reply
            return reply["content"]["subshell_id"]


def send_to_button(client, button, content, subshell_id):
    msg = client.session.msg("comm_msg", {"comm_id": button, "data": content})
    if subshell_id is not None:
        msg["header"]["subshell_id"] = subshell_id
    client.shell_channel.send(msg)


# "subshell": as JupyterLab sends widget messages to ipykernel 7, over a subshell; once the
# button has answered a message from there, the kernel handles its clicks on that subshell's
# thread, not on the main one that hears SIGINT.
@pytest.mark.parametrize("channel", ["main", "subshell"])
def test_the_kernels_interrupt_stops_a_run_from_the_form_while_the_kernel_is_idle(
        tmp_path, monkeypatch, channel):
    from jupyter_client.manager import start_new_kernel

    monkeypatch.setenv("JUPYTER_RUNTIME_DIR", str(tmp_path))
    manager, client = start_new_kernel(kernel_name="python3")
    try:
        subshell_id = create_subshell(client) if channel == "subshell" else None
        def run(code):
            reply = client.execute_interactive(code, timeout=60, output_hook=lambda m: out.append(
                m["content"].get("text", "")) if m["msg_type"] == "stream" else None)
            assert reply["content"]["status"] == "ok", reply
            return "".join(out).strip()

        out = []
        button = run(KERNEL_SETUP)
        if subshell_id is not None:
            send_to_button(client, button, {"method": "request_state"}, subshell_id)
            out = []
            run("pass")  # after the button's answer, on the main thread's queue
        # What the page sends for a click on Run: the kernel handles it, then is idle.
        send_to_button(client, button, {"method": "custom", "content": {"event": "click"}},
                       subshell_id)
        deadline = time.monotonic() + 60
        while True:
            out = []
            if run("print(runner.follow)").startswith("Running for"):
                break
            assert time.monotonic() < deadline
            time.sleep(0.2)
        manager.interrupt_kernel()
        deadline = time.monotonic() + 60
        while True:
            out = []
            state = run("print(runner.busy, runner.last_result and runner.last_result.status, "
                        "[(n.type, n.message) for n in runner.output.children])")
            if not state.startswith("True"):
                break
            assert time.monotonic() < deadline
            time.sleep(0.2)
        assert state == ("False stopped [('warning', 'The run was stopped:<br><code>work()</code>"
                         "<br>Nothing changed.')]")
        out = []
        (thread,) = eval(run("print(clicked_on)"))
        assert thread.startswith("subshell-") if subshell_id else thread == "MainThread", thread
    finally:
        client.stop_channels()
        manager.shutdown_kernel(now=True)
