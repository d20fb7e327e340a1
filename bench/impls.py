"""Locating and loading the three implementations side by side in one process.

Each one is loaded from its file under its own dotted name, so that the C++ module,
the plain Python class and its Cython build coexist and none replaces another.
"""
import importlib.machinery
import importlib.util
import os
import sys
import sysconfig
import types

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE = "korvane_write_to_database_table"
INSTALLED = "melvaro.transformation_plugins." + MODULE
IMPLS = ("cpp", "cython", "python")
LABELS = {"cpp": "C++ module", "cython": "Cython build", "python": "plain Python"}


def build_dir():
    """Where the Cython build for the running interpreter lives (ignored by git)."""
    tag = sys.implementation.cache_tag
    return os.path.join(HERE, "_build", tag)


def cpp_path():
    """The installed C++ extension, found without importing its parent packages.

    KWDT_BENCH_CPP names another file to measure instead (a local build, say)."""
    if os.environ.get("KWDT_BENCH_CPP"):
        return os.environ["KWDT_BENCH_CPP"]
    spec = importlib.machinery.PathFinder.find_spec("melvaro")
    if spec is None or not spec.submodule_search_locations:
        raise RuntimeError("the host package melvaro is not installed in this interpreter")
    sub = importlib.machinery.PathFinder.find_spec("melvaro.transformation_plugins",
                                                   spec.submodule_search_locations)
    if sub is None:
        raise RuntimeError("melvaro.transformation_plugins is not installed")
    mod = importlib.machinery.PathFinder.find_spec(INSTALLED, sub.submodule_search_locations)
    if mod is None or not isinstance(mod.loader, importlib.machinery.ExtensionFileLoader):
        raise RuntimeError("the C++ module %s is not installed in this interpreter" % INSTALLED)
    return mod.origin


def cython_path():
    path = os.path.join(build_dir(), MODULE + sysconfig.get_config_var("EXT_SUFFIX"))
    if not os.path.exists(path):
        raise RuntimeError("no Cython build at %s; run bench/build_cython.py first" % path)
    return path


def python_path():
    return os.path.join(HERE, "baseline", MODULE + ".py")


PATHS = {"cpp": cpp_path, "cython": cython_path, "python": python_path}


def locate(which=IMPLS):
    return {impl: PATHS[impl]() for impl in which}


def load(impl, path, tag=""):
    """Load one implementation as ``kwdt_bench<tag>.<impl>.korvane_write_to_database_table``."""
    root = "kwdt_bench" + tag
    pkg = root + "." + impl
    for name in (root, pkg):
        if name not in sys.modules:
            parent = types.ModuleType(name)
            parent.__path__ = []
            sys.modules[name] = parent
    name = pkg + "." + MODULE
    if path.endswith(".py"):
        loader = importlib.machinery.SourceFileLoader(name, path)
    else:
        loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
    return module
