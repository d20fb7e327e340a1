"""Fixtures: the plug-in on the real substitute host, and on a recording fake host."""
import importlib.util
import os
import sys
import sysconfig

import pytest

from hostfakes import PLUGIN, import_fresh, recording_host, swapped_modules

DISTRIBUTION = "korvane-write-to-database-table"


def pytest_addoption(parser):
    parser.addoption("--require-installed-plugin", action="store_true",
                     help="fail unless the plug-in is imported from this interpreter's "
                          "site-packages, installed there by pip from a wheel or sdist")


def _installed_plugin_problem():
    """None when the plug-in module comes from site-packages and pip's record lists it."""
    origin = os.path.realpath(importlib.util.find_spec(PLUGIN).origin)
    site_dirs = {os.path.realpath(sysconfig.get_paths()[key]) for key in ("platlib", "purelib")}
    if not any(origin.startswith(directory + os.sep) for directory in site_dirs):
        return "the plug-in was imported from %s, outside %s" % (origin, sorted(site_dirs))
    if sys.version_info >= (3, 8):  # importlib.metadata is new in 3.8
        from importlib.metadata import PackageNotFoundError, distribution
        try:
            dist = distribution(DISTRIBUTION)
        except PackageNotFoundError:
            return "no installed distribution %s" % DISTRIBUTION
        recorded = {os.path.realpath(dist.locate_file(f)) for f in dist.files or ()}
        if origin not in recorded:
            return "%s is not among the files that %s installed" % (origin, DISTRIBUTION)
    return None


def pytest_configure(config):
    if config.getoption("--require-installed-plugin"):
        problem = _installed_plugin_problem()
        if problem:
            raise pytest.UsageError("--require-installed-plugin: " + problem)


def pytest_report_header(config):
    return "plug-in module: %s" % importlib.util.find_spec(PLUGIN).origin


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
