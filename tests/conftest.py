"""Fixtures: the plug-in on the real substitute host, and on a recording fake host."""
import pytest

from hostfakes import import_fresh, recording_host, swapped_modules


@pytest.fixture
def plugin_module():
    """The plug-in imported freshly on the real substitute host."""
    with swapped_modules({}):
        yield import_fresh()


@pytest.fixture
def plugin(plugin_module):
    """An instance on the real host."""
    return plugin_module.KorvaneWriteToDatabaseTable()


@pytest.fixture
def recorded():
    """(module, events) on a recording fake host."""
    events = []
    with swapped_modules(recording_host(events)):
        module = import_fresh()
        yield module, events
