"""One real Spark session with Delta Lake for the whole integration run, on a temporary warehouse."""
import itertools

import pytest

from melvaro.runner import PluginRunner

PLUGIN = "melvaro.transformation_plugins.korvane_write_to_database_table"
_names = itertools.count()


@pytest.fixture(scope="session")
def warehouse_home(tmp_path_factory):
    return tmp_path_factory.mktemp("korvane-home")


@pytest.fixture(scope="session")
def spark(warehouse_home):
    from korvane_local import start_session, stop_session

    session = start_session(home=warehouse_home)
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
