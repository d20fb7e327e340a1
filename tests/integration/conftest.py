"""One real Spark session with Delta Lake for the whole integration run, on a temporary warehouse.

That session is the in-process (classic) one. Engines (``korvane_local.engine``) that tests or
the processes they run start on temporary warehouses are stopped when the run ends, and stop by
themselves after a short idle time should the run itself be killed.
"""
import itertools
import os
import signal
import subprocess
from pathlib import Path

import pytest

from integration import cpu_by_file
from melvaro.runner import PluginRunner

PLUGIN = "melvaro.transformation_plugins.korvane_write_to_database_table"
_names = itertools.count()


# Long enough for a test's steps, short enough that nothing outlives a killed run by much.
TEST_ENGINE_IDLE = "120s"


def stop_engines_under(folder):
    """Stop every engine whose warehouse lies in ``folder``; returns the warehouses stopped."""
    from korvane_local.spark import engine
    stopped = []
    for state_file in sorted(folder.glob("**/engine/engine.json")):
        home = state_file.parent.parent
        if engine.stop(home) is not None:
            stopped.append(home)
    return stopped


@pytest.fixture(scope="session", autouse=True)
def engines_stopped_at_the_end(tmp_path_factory):
    """Every engine started under the run's temporary folder is stopped when the run ends."""
    previous = os.environ.get("KORVANE_ENGINE_IDLE_TIMEOUT")
    os.environ["KORVANE_ENGINE_IDLE_TIMEOUT"] = TEST_ENGINE_IDLE
    yield
    if previous is None:
        os.environ.pop("KORVANE_ENGINE_IDLE_TIMEOUT", None)
    else:
        os.environ["KORVANE_ENGINE_IDLE_TIMEOUT"] = previous
    stop_engines_under(tmp_path_factory.getbasetemp())


@pytest.fixture(scope="session")
def warehouse_home(tmp_path_factory):
    return tmp_path_factory.mktemp("korvane-home")


class SharedSession:
    """The in-process session that the run's tests share. Should its JVM die, the test it died in
    fails saying so (pytest_runtest_makereport below), and the next test that asks for the
    session gets a new one: the other tests do not fail with it."""

    def __init__(self, home):
        self.home = home
        self.session = None
        self.jvm = None   # the JVM's process, when this process started it
        self.user = None  # the node id of the test last handed the session

    def get(self, nodeid):
        if self.session is None or self.ended():
            from korvane_local import start_session
            from korvane_local.spark import pyspark_internals
            self.session = start_session(home=self.home, classic=True)
            self.jvm = pyspark_internals.jvm_process()
        self.user = nodeid
        return self.session

    def ended(self, wait=0):
        """Whether the JVM has ended; waits up to ``wait`` seconds for it to."""
        if self.jvm is None:
            return False
        try:
            self.jvm.wait(timeout=wait)
        except subprocess.TimeoutExpired:
            return False
        return True


_shared = []  # the SharedSession of this process, once made


@pytest.fixture(scope="session")
def shared_session(warehouse_home):
    from korvane_local import stop_session
    _shared.append(SharedSession(warehouse_home))
    yield _shared[-1]
    if not _shared[-1].ended():  # a dead JVM has nothing to stop, and stopping would fail
        stop_session()


@pytest.fixture
def spark(shared_session, request):
    return shared_session.get(request.node.nodeid)


def _how_it_ended(returncode):
    if returncode < 0:
        try:
            return "killed by %s" % signal.Signals(-returncode).name
        except ValueError:
            return "killed by signal %d" % -returncode
    return "exit status %d" % returncode


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if call.when not in ("setup", "call") or not _shared or _shared[-1].user != item.nodeid:
        return
    if call.when == "setup" and not report.failed:
        return  # the call's report tells
    shared = _shared[-1]
    # A call cut off by the JVM's end can fail a moment before its exit status is there.
    if not shared.ended(wait=2 if report.failed else 0):
        return
    text = ("the shared Spark session's JVM (pid %d) died during this test (%s); the next test "
            "gets a new session" % (shared.jvm.pid, _how_it_ended(shared.jvm.returncode)))
    if report.failed:
        text += "\n\n" + str(report.longrepr)
    report.outcome, report.longrepr = "failed", text
    shared.user = None


def pytest_configure(config):
    cpu_by_file.pytest_configure(config)


def pytest_unconfigure(config):
    cpu_by_file.pytest_unconfigure(config)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    """With KORVANE_CPU_CGROUP set, each file's CPU seconds and JVM starts (cpu_by_file.py)."""
    yield from cpu_by_file.pytest_runtest_protocol(item)


@pytest.fixture(scope="session")
def connect_server(tmp_path_factory):
    """A Spark Connect server with the platform's settings, for the modules whose notebook
    processes only need one to talk to (each with a session and tables of its own): one JVM
    start for them all. Progress every half second (Spark's default: 2 s), so that the short
    stage of a write shows in it."""
    from korvane_local.spark.connect_server import start_connect_server

    server = start_connect_server(home=tmp_path_factory.mktemp("connect-home"),
                                  extra={"spark.connect.progress.reportInterval": "500ms"})
    yield server
    server.stop()


@pytest.fixture(scope="session")
def plugin_class():
    import importlib

    return importlib.import_module(PLUGIN).KorvaneWriteToDatabaseTable


@pytest.fixture
def table_name():
    """A table name no other test uses, so tests sharing the warehouse stay independent."""
    return "t%d" % next(_names)


@pytest.fixture
def database(spark):
    name = "db%d" % next(_names)
    spark.sql("CREATE DATABASE %s" % name)
    return name


@pytest.fixture
def run(plugin_class):
    """run(namespace, frame, table, database="", overwrite=False, schema=False) -> RunResult."""

    def run(namespace, frame, table, database="", overwrite=False, schema=False):
        runner = PluginRunner(plugin_class, namespace, df=frame)
        runner.plugin.database.value = database
        runner.plugin.table.value = table
        runner.plugin.overwrite_existing_table.value = overwrite
        runner.plugin.overwrite_schema.value = schema
        result = runner.execute()
        # What the user sees is the one message in the output area.
        assert runner.output.children == (result.message,)
        return result

    return run


# Modules whose tests share no module-scoped fixture, and whose tests each take long: under
# xdist these go one by one to whichever worker is free. Every other module runs on one worker,
# so that what its tests share (an engine, a server, a prepared warehouse) starts once.
SPREAD_MODULES = frozenset({"test_faults.py", "test_engine.py", "test_conflicts.py"})


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_make_scheduler(config, log):
    """For ``--dist loadfile``: files as units, but the tests of SPREAD_MODULES each a unit."""
    if config.getvalue("dist") != "loadfile":
        return None
    from xdist.scheduler import LoadScopeScheduling

    class Scheduling(LoadScopeScheduling):
        def _split_scope(self, nodeid):
            path = nodeid.split("::", 1)[0]
            return nodeid if path.rsplit("/", 1)[-1] in SPREAD_MODULES else path

    return Scheduling(config, log)


# Set by scripts/test.sh for the Spark files that the other lane runs beside the rest
# (SPARK_SIDE_FILES there): what the run's tests share would start a second time there.
SIDE_PART_ENV = "KORVANE_SPARK_SIDE_PART"
SHARED_BY_THE_RUN = ("shared_session", "connect_server")


def pytest_collection_modifyitems(config, items):
    """A module fixture in a spread module would start once per worker and its tests would no
    longer share it: refused, so that the list above stays true. So is a test of the side part
    that takes a JVM the run's tests share."""
    side_part = os.environ.get(SIDE_PART_ENV) == "1"
    for item in items:
        shared = [name for name in SHARED_BY_THE_RUN if name in getattr(item, "fixturenames", ())]
        if side_part and shared:
            raise pytest.UsageError("%s takes %s, which the run's other Spark files share: take %s "
                                    "out of SPARK_SIDE_FILES in scripts/test.sh" % (
                                        item.nodeid, " and ".join(shared), Path(str(item.path)).name))
        if Path(str(item.path)).name not in SPREAD_MODULES:
            continue
        info = getattr(item, "_fixtureinfo", None)
        for name, definitions in (info.name2fixturedefs.items() if info else ()):
            if any(d.scope in ("package", "module", "class") for d in definitions):
                raise pytest.UsageError("%s uses the %s-scoped fixture %r: take %s out of "
                                        "SPREAD_MODULES in %s" % (
                                            item.nodeid, definitions[-1].scope, name,
                                            Path(str(item.path)).name, __file__))
