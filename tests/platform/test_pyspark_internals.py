"""The private pyspark and py4j attributes the platform relies on are where it reaches for them,
and the public seams around them behave: no JVM and no server (a Connect client builds its plans
and channels without one)."""
import dis
import gc
import inspect
import zipfile
from pathlib import Path

import grpc
import pytest

from korvane_local.spark import pyspark_internals, retries, writer_hooks
from korvane_local.sessions import file_route
CLOSED_URL = "sc://127.0.0.1:1"  # nothing listens on port 1: a write fails at once


def sets_attribute(functions, name):
    """Whether any of ``functions`` (or functions nested in them) stores ``<object>.<name>``."""
    codes = [getattr(getattr(f, "__func__", f), "__code__", None) for f in functions]
    while codes:
        code = codes.pop()
        if code is None:
            continue
        if any(i.opname == "STORE_ATTR" and i.argval == name for i in dis.get_instructions(code)):
            return True
        codes.extend(c for c in code.co_consts if inspect.iscode(c))
    return False


def methods(cls):
    found = []
    for klass in inspect.getmro(cls):
        for value in vars(klass).values():
            found.extend([value.fget, value.fset] if isinstance(value, property) else [value])
    return found


def jvm_class(name):
    """The bytes of a Spark class file from pyspark's own jars."""
    import pyspark

    jar, = (Path(pyspark.__file__).parent / "jars").glob("spark-core_*.jar")
    with zipfile.ZipFile(jar) as archive:
        return archive.read(name.replace(".", "/") + ".class")


@pytest.fixture
def connect_session():
    from pyspark.sql.connect.session import SparkSession

    spark = SparkSession(connection=CLOSED_URL)
    # No retries: the closed port answers at once.
    spark.client.set_retry_policies([])
    yield spark
    spark.client.close()


@pytest.mark.parametrize("url, host, port", [
    ("sc://127.0.0.1:15002", "127.0.0.1", 15002),
    ("sc://localhost:7", "localhost", 7),
    ("sc://[::1]:15003/;token=abc", "[::1]", 15003),
])
def test_a_connect_clients_host_is_public_and_its_port_where_we_read_it(url, host, port):
    from pyspark.sql.connect.client import SparkConnectClient

    client = SparkConnectClient(url)
    try:
        assert (client.host, pyspark_internals.connect_port(client)) == (host, port)
    finally:
        client.close()


def test_a_connect_clients_server_session_id_is_where_we_read_and_set_it():
    from pyspark.sql.connect.client.core import SparkConnectClient

    # The client keeps the server's id of its session there, from the first answer on, and checks
    # every later answer against it.
    assert sets_attribute(methods(SparkConnectClient), "_server_session_id")
    client = SparkConnectClient("sc://localhost:1")
    try:
        assert pyspark_internals.server_session_id(type("Session", (), {"client": client})) is None
    finally:
        client.close()


def test_a_connect_writer_leads_to_its_frames_plan_and_session_and_derived_frames_hold_it(
        connect_session):
    import weakref

    frame = connect_session.read.schema("a int").parquet("/nowhere")
    writer = frame.write
    assert pyspark_internals.writer_plan(writer) is pyspark_internals.frame_plan(frame)
    assert pyspark_internals.writer_session(writer) is connect_session
    plan = weakref.ref(pyspark_internals.frame_plan(frame))
    derived = frame.select("a").where("a > 0")
    del frame, writer
    gc.collect()
    assert plan() is not None, "a derived frame no longer holds its parent's plan"
    del derived
    gc.collect()
    assert plan() is None


def test_scratch_files_live_with_the_plan_and_go_when_a_write_of_their_frame_fails(
        tmp_path, connect_session):
    class Passing:  # a FileRoute whose engine never ends: the write's own error stays
        def guarded(self, call):
            return call()

    from pyspark.sql.connect.readwriter import DataFrameWriter

    writer_hooks.add(DataFrameWriter, writer_hooks.SCRATCH_FILES, file_route._scratch_write)
    def read_from_scratch():
        # Only the plan keeps the folder: nothing here holds it.
        folder = file_route.Scratch(tmp_path)
        frame = connect_session.read.schema("a int").parquet(str(folder.path))
        file_route._keep_with(frame, folder, Passing())
        return frame, folder.path

    frame, path = read_from_scratch()
    derived = frame.select("a")
    del frame
    gc.collect()
    assert path.is_dir()
    # A write of a frame made from it fails without touching the files its parent reads.
    with pytest.raises(Exception):
        derived.write.mode("overwrite").save(str(tmp_path / "out"))
    assert path.is_dir()
    del derived
    gc.collect()
    assert not path.exists()

    frame, path = read_from_scratch()
    with pytest.raises(Exception):
        frame.write.mode("overwrite").saveAsTable("t")
    assert not path.exists(), "the frame is still held here: the failed write removed its files"


def test_writer_hooks_run_outermost_first_once_each_and_pass_the_call_through():
    class Writer:
        def save(self, path, mode=None):
            seen.append(("save", path, mode))
            return "saved"

        def saveAsTable(self, name):
            raise ValueError(name)

        def insertInto(self, name):
            return name

    seen = []

    def hook(label):
        def around(writer, write):
            seen.append(label)
            assert isinstance(writer, Writer)
            return write()
        return around

    inner, outer = hook("inner"), hook("outer")
    writer_hooks.add(Writer, 20, inner)
    writer_hooks.add(Writer, 0, outer)
    writer_hooks.add(Writer, 0, inner)  # once only, at its first rank
    assert Writer().save("/p", mode="append") == "saved"
    assert seen == ["outer", "inner", ("save", "/p", "append")]
    seen.clear()
    with pytest.raises(ValueError, match="t1"):
        Writer().saveAsTable("t1")
    assert seen == ["outer", "inner"]
    assert Writer.save.__name__ == "save"


class Unavailable(grpc.RpcError):
    def code(self):
        return grpc.StatusCode.UNAVAILABLE

    def details(self):
        return "Socket closed"

    def trailing_metadata(self):
        return ()


@pytest.mark.parametrize("alive", [True, False], ids=["engine listens", "engine gone"])
def test_the_retry_policy_keeps_the_clients_settings_and_retries_only_while_the_engine_listens(
        alive):
    from pyspark.sql.connect.client import SparkConnectClient
    from pyspark.sql.connect.client.retries import DefaultPolicy, RetryPolicy

    class Other(RetryPolicy):
        pass

    client = SparkConnectClient(CLOSED_URL)
    try:
        other = Other()
        client.set_retry_policies([DefaultPolicy(max_retries=3, initial_backoff=7), other])
        retries.keep_short(type("Session", (), {"client": client})(), lambda: alive)
        policy, kept = client.get_retry_policies()
        assert isinstance(policy, DefaultPolicy) and kept is other
        assert (policy.max_retries, policy.initial_backoff) == (3, 7)
        assert DefaultPolicy().can_retry(Unavailable())
        assert policy.can_retry(Unavailable()) is alive
        assert not policy.can_retry(ValueError())
    finally:
        client.close()


@pytest.mark.parametrize("asked, pyspark_s, kept", [(None, 60000, 60000), (5000, 60000, 5000),
                                                   (5000, 800, 800)],
                         ids=["not bounded", "bounded", "already shorter"])
def test_the_engines_policy_bounds_each_wait_and_logs_each_try(caplog, asked, pyspark_s, kept):
    from pyspark.sql.connect.client import SparkConnectClient
    from pyspark.sql.connect.client.retries import DefaultPolicy

    client = SparkConnectClient(CLOSED_URL)
    try:
        client.set_retry_policies([DefaultPolicy(max_backoff=pyspark_s)])
        retries.keep_short(type("Session", (), {"client": client})(), lambda: True,
                           max_backoff_ms=asked)
        policy, = client.get_retry_policies()
        assert policy.max_backoff == kept and policy.max_retries == DefaultPolicy().max_retries
        with caplog.at_level("INFO", logger="korvane_local.retries"):
            assert policy.can_retry(Unavailable())
        assert [r.getMessage().split(":")[0] for r in caplog.records] == [
            "a call to the Spark Connect server is tried again after"]
    finally:
        client.close()


def test_default_policy_settings_are_its_parameters_kept_as_attributes():
    from pyspark.sql.connect.client.retries import DefaultPolicy

    parameters = inspect.signature(DefaultPolicy.__init__).parameters
    assert set(retries._POLICY_SETTINGS) == set(parameters) - {"self"}
    policy = DefaultPolicy()
    assert {name: getattr(policy, name) for name in retries._POLICY_SETTINGS} == {
        name: parameters[name].default for name in retries._POLICY_SETTINGS}


def test_classic_and_py4j_internals_are_where_they_are_reached_for():
    import py4j.clientserver
    import py4j.java_gateway
    import pyspark.java_gateway
    from pyspark import SparkContext
    from pyspark.sql import SparkSession
    from pyspark.sql.readwriter import DataFrameWriter

    for owner, name in ((SparkContext, "_gateway"), (SparkContext, "_jvm"),
                        (SparkContext, "_active_spark_context"),
                        (SparkSession, "_instantiatedSession"), (SparkSession, "_activeSession")):
        assert hasattr(owner, name), "%s.%s" % (owner.__name__, name)
    for owner, name in ((SparkContext, "_jsc"), (SparkSession, "_jvm"),
                        (DataFrameWriter, "_df"), (py4j.java_gateway.JavaGateway, "_gateway_client"),
                        (py4j.java_gateway.GatewayClient, "deque")):
        assert sets_attribute(methods(owner), name), "%s sets %s" % (owner.__name__, name)
    # The gateway pyspark launches carries the JVM's process, and takes our Popen arguments.
    assert sets_attribute([pyspark.java_gateway.launch_gateway], "proc")
    assert "popen_kwargs" in inspect.signature(pyspark.java_gateway.launch_gateway).parameters
    for client in (py4j.java_gateway.GatewayClient, py4j.clientserver.JavaClient):
        assert callable(getattr(client, pyspark_internals.connection_factory_name(client)))


@pytest.mark.parametrize("class_name, members", [
    ("org.apache.spark.SparkStatusTracker", (b"getJobIdsForTag", b"getExecutorInfos")),
    ("org.apache.spark.SparkContext", (b"statusTracker", b"setLocalProperties")),
])
def test_the_jvm_methods_reached_through_py4j_exist_in_sparks_jars(class_name, members):
    found = jvm_class(class_name)
    for member in members:
        assert member in found, "%s.%s" % (class_name, member.decode())


def test_py4j_logs_through_a_module_global_that_goes_to_its_own_logger(monkeypatch, caplog):
    import logging

    import py4j.java_gateway

    # py4j's gateway module calls the logging module's own functions (the root logger).
    assert py4j.java_gateway.logging is logging or isinstance(
        py4j.java_gateway.logging, pyspark_internals._ModuleLogging)
    monkeypatch.setattr(py4j.java_gateway, "logging", logging)
    pyspark_internals.py4j_module_logging_to("py4j.java_gateway")
    with caplog.at_level(logging.INFO):
        py4j.java_gateway.logging.warning("lost")
    assert [(r.name, r.getMessage()) for r in caplog.records] == [("py4j.java_gateway", "lost")]
    assert py4j.java_gateway.logging.INFO == logging.INFO  # the rest is the module's


def test_a_small_frames_write_alone_is_one_partition(connect_session):
    def written(writer):
        """The command the writer's write would send, as text."""
        return str(pyspark_internals.writer_write(writer).command(connect_session.client))

    small = connect_session.read.schema("a int").parquet("/nowhere")
    other = connect_session.read.schema("a int").parquet("/elsewhere")
    file_route._small_frames[pyspark_internals.frame_plan(small)] = True
    cases = [(small, True), (small.select("a"), False), (other, False)]
    for frame, coalesced in cases:
        writer = frame.write.mode("overwrite")
        command = file_route._scratch_write(writer, lambda: written(writer))
        assert ("repartition" in command) == coalesced, command
        if coalesced:
            assert "num_partitions: 1" in command and "shuffle: true" not in command, command
            # The same writer again: still one coalesce, never one over another.
            assert file_route._scratch_write(writer, lambda: written(writer)).count(
                "repartition") == 1
    # The frame itself keeps the engine's split for anything else.
    assert "repartition" not in str(pyspark_internals.frame_plan(small).plan(connect_session.client))
