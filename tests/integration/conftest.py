"""One real Spark session with Delta Lake for the whole integration run, on a temporary warehouse.

That session is the in-process (classic) one. Engines (``korvane_local.engine``) that tests or
the processes they run start on temporary warehouses are stopped when the run ends, and stop by
themselves after a short idle time should the run itself be killed.
"""
import itertools
import os

import pytest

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


@pytest.fixture(scope="session")
def spark(warehouse_home):
    from korvane_local import start_session, stop_session
    session = start_session(home=warehouse_home, classic=True)
    yield session
    stop_session()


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
