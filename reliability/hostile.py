"""Hostile hosts: host code that calls back into the plug-in, rewrites the module's namespace or
collects garbage at each step of the import, the class creation and every method.

Each case runs in a process of its own (a crash is then a result, not a lost run), once against
the extension module and once against the same class in plain Python, under the same fake host;
both must end the same way. Run under -X dev (freed memory is poisoned) or on a debug
interpreter, a borrowed pointer that outlives its object shows as a crash or a failed assertion.

    python -X dev -m reliability.hostile              every case, both implementations, a table
    python -X dev -m reliability.hostile CASE IMPL    one case in this process (IMPL: ext or py)
"""
import argparse
import builtins
import gc
import importlib
import importlib.util
import json
import os
import pathlib
import subprocess
import sys

from reliability import fakehost

ROOT = pathlib.Path(__file__).resolve().parents[1]
BASELINE = ROOT / "bench" / "baseline" / "korvane_write_to_database_table.py"
MODULE = fakehost.MODULE
IMPLS = ("ext", "py")


def load(impl, entries):
    """The module imported afresh against the fake host ``entries``: the extension, or the
    plain-Python class loaded under the same name."""
    importlib.import_module(fakehost.PARENT)
    with fakehost.swapped_modules(entries):
        if impl == "ext":
            module = importlib.import_module(MODULE)
            assert module.__file__.endswith(".so"), module.__file__
            return module
        spec = importlib.util.spec_from_file_location(MODULE, str(BASELINE))
        module = importlib.util.module_from_spec(spec)
        sys.modules[MODULE] = module
        spec.loader.exec_module(module)
        return module


def host(**options):
    return fakehost.make_host(**options)[0]


def fresh(text):
    """An equal str that nothing else holds, so that rebinding a name frees it."""
    return "".join(list(text))


class Pad:
    pass


class Collecting:
    """While active, a collection runs at (nearly) every allocation of a tracked object and
    runs ``action`` first: what a finalizer or a gc callback of the host may do at any
    allocation. From 3.12 on collections wait for the next safe point of the interpreter."""

    def __init__(self, action):
        self.action = action
        self.kept = []

    def _callback(self, phase, info):
        if phase == "start":
            self.action()
        else:
            # A tracked object that stays (not a list or dict: those come from free lists,
            # which the count of young objects does not see): the next allocation then makes
            # the count pass 1 and starts a collection again.
            self.kept.append(Pad())

    def __enter__(self):
        if not hasattr(self, "saved"):
            self.saved = gc.get_threshold()
            gc.callbacks.append(self._callback)
            gc.set_threshold(1)
        return self

    def __exit__(self, *exc):
        if hasattr(self, "saved"):
            gc.callbacks.remove(self._callback)
            gc.set_threshold(*self.saved)
            del self.saved


def namespace():
    return vars(sys.modules[MODULE])


def on_import_of(name, action, value):
    """A fake ``melvaro.plugins`` whose attribute ``name`` is computed by host code that runs
    ``action`` while the plug-in's body is importing it."""
    entries = host(omit=(name,))

    def __getattr__(attribute):
        if attribute != name:
            raise AttributeError(attribute)
        action()
        return value

    entries["melvaro.plugins"].__getattr__ = __getattr__
    return entries


CASES = {}


def case(function):
    CASES[function.__name__] = function
    return function


# --- host code that calls back into the plug-in, without end ---------------------------------

class Widget:
    def __init__(self, get_value):
        self.get_value = get_value

    @property
    def value(self):
        return self.get_value()


def looping_plugin(impl, **members):
    """An instance of a subclass whose ``members`` are the plug-in's own methods, so that the
    loop runs through C only, with no Python frame to count its depth."""
    cls = load(impl, host()).KorvaneWriteToDatabaseTable
    loop = type("Loop", (cls,), {name: make(cls) for name, make in members.items()})
    plugin = loop.__new__(loop)
    for name in ("database", "table", "overwrite_existing_table", "overwrite_schema"):
        setattr(plugin, name, fakehost.FakeWidget(value=""))
    return plugin


@case
def recursion_value_is_the_check(impl):
    plugin = looping_plugin(impl, value=lambda cls: property(cls.is_valid_transformation))
    plugin.table = plugin
    return plugin.is_valid_transformation()


@case
def recursion_value_is_get_code(impl):
    plugin = looping_plugin(impl, value=lambda cls: property(cls.get_code))
    plugin.overwrite_existing_table = plugin
    return plugin.get_code()


@case
def recursion_truth_is_get_code(impl):
    plugin = looping_plugin(impl, __bool__=lambda cls: cls.get_code)
    plugin.overwrite_existing_table.value = plugin
    return plugin.get_code()


@case
def recursion_through_a_widget_value(impl):
    plugin = fakehost.bare_instance(load(impl, host()))
    plugin.table = Widget(plugin.is_valid_transformation)
    return plugin.is_valid_transformation()


@case
def recursion_through_a_checkbox_truth(impl):
    plugin = fakehost.bare_instance(load(impl, host()))

    class Truth:
        def __bool__(self):
            return bool(plugin.get_code())

    plugin.overwrite_existing_table.value = Truth()
    return plugin.get_code()


@case
def recursion_through_an_exception_text(impl):
    plugin = fakehost.bare_instance(load(impl, host()))

    class Failure(Exception):
        def __str__(self):
            plugin.get_exception_message(self)
            return "never"

    return plugin.get_exception_message(Failure())


@case
def recursion_through_the_title(impl):
    plugin = fakehost.bare_instance(load(impl, host()))
    plugin.set_title = lambda title: plugin.render()
    return plugin.render()


@case
def recursion_through_the_base_init(impl):
    holder = []

    class Base:
        def __init__(self, **kwargs):
            holder[0](**kwargs)

    cls = load(impl, host(base=Base)).KorvaneWriteToDatabaseTable
    holder.append(cls)
    return cls()


@case
def recursion_through_a_bound_method_value(impl):
    # The widget's value is the plug-in's own bound method, called by the host as a property.
    module = load(impl, host())
    plugin = fakehost.bare_instance(module)

    class Text:
        value = property(lambda self: plugin.get_code())

    plugin.database = Text()
    return plugin.get_code()


# --- objects freed under a method by host code it runs ----------------------------------------

@case
def keyword_dict_emptied_during_the_call(impl):
    # `method(**d)` with `self` held only by `d`, which host code empties while the method runs.
    module = load(impl, host())
    cls = module.KorvaneWriteToDatabaseTable
    holder = {}
    plugin = fakehost.bare_instance(module, "", "t")

    def empty():
        holder["d"].clear()
        gc.collect()
        return False

    plugin.overwrite_existing_table = Widget(empty)
    holder["d"] = {"self": plugin}
    del plugin
    return cls.get_code(**holder["d"])


@case
def function_dict_replaced_while_the_signature_is_read(impl):
    # A key of the function's __dict__ whose comparison with "__signature__" replaces that dict.
    import inspect
    function = load(impl, host()).KorvaneWriteToDatabaseTable.get_code

    class Key:
        def __hash__(self):
            return hash("__signature__")

        def __eq__(self, other):
            function.__dict__ = {}
            gc.collect()
            return False

    function.__dict__ = {Key(): None}
    return str(inspect.signature(function))


# --- the metaclass freed while the class is created ------------------------------------------

class OtherMeta(type):
    pass


def base_whose_metaclass_goes(when):
    """A host base class with a metaclass of its own that nothing else holds. At ``when``
    (``"prepare"`` or the key whose assignment triggers it) the base is given another metaclass
    and garbage is collected, which frees the first one unless the class statement holds it."""
    box = {}

    def swap():
        box["base"].__class__ = OtherMeta
        gc.collect()

    class Namespace(dict):
        def __setitem__(self, key, value):
            super().__setitem__(key, value)
            if key == when:
                swap()

    def prepare(name, bases):
        if when == "prepare" and bases == (box.get("base"),):
            swap()
        return Namespace()

    class Meta(type):
        __prepare__ = staticmethod(prepare)

    class Base(metaclass=Meta):
        def __init__(self, **kwargs):
            pass

    box["base"] = Base
    return Base


@case
def metaclass_freed_during_prepare(impl):
    return load(impl, host(base=base_whose_metaclass_goes("prepare"))).KorvaneWriteToDatabaseTable


@case
def metaclass_freed_while_the_namespace_is_filled(impl):
    return load(impl, host(base=base_whose_metaclass_goes("get_code"))).KorvaneWriteToDatabaseTable


@case
def method_renamed_while_the_namespace_is_filled(impl):
    # The namespace renames the function it was given and drops its old name; the class must
    # still hold each method under the name of its definition.
    class Namespace(dict):
        def __setitem__(self, key, value):
            super().__setitem__(key, value)
            if callable(value) and key != "__init__":
                value.__name__ = fresh("renamed")
                gc.collect()

    class Meta(type):
        __prepare__ = staticmethod(lambda name, bases: Namespace())

    class Base(metaclass=Meta):
        def __init__(self, **kwargs):
            pass

    cls = load(impl, host(base=Base)).KorvaneWriteToDatabaseTable
    return sorted(k for k in vars(cls) if not k.startswith("__") or k == "__init__")


# --- the namespace rewritten by collections while the methods are made -----------------------

class Builtins(dict):
    # A dict subclass: a freed one goes back to the allocator (poisoned under -X dev), not to
    # the free list of dicts.
    pass


# Made up front, each of its own size (beyond the small-object allocator's): a freed copy of the
# built-ins is then not reused at once by the next one, and a pointer left to it meets poison.
SIZED_BUILTINS = [type("Builtins%d" % n, (Builtins,), {"__slots__": tuple("s%d" % i for i in range(n))})
                  for n in range(96, 400, 4)]
_made = []


def replace_builtins():
    if MODULE in sys.modules and "__builtins__" in namespace():
        kind = SIZED_BUILTINS[len(_made) % len(SIZED_BUILTINS)]
        _made.append(None)
        namespace()["__builtins__"] = kind(vars(builtins))


@case
def builtins_replaced_while_the_methods_are_made(impl):
    # From its first import on, the host swaps the plug-in's __builtins__ for a fresh copy at
    # every collection; the copy before is then freed unless a function holds it.
    collecting = Collecting(replace_builtins)
    entries = on_import_of("DF_OLD", lambda: (replace_builtins(), collecting.__enter__()), "df")
    try:
        module = load(impl, entries)
    finally:
        collecting.__exit__()
    plugin = fakehost.bare_instance(module)
    cls = module.KorvaneWriteToDatabaseTable
    # Each name is now looked for among the built-ins its method holds (render reads none).
    for name in ("Text", "FORBIDDEN_CHARACTERS", "notification", "DF_OLD"):
        delattr(module, name)
    return [outcome_of(call) for call in (
        cls, plugin.is_valid_transformation, plugin.get_code,
        lambda: plugin.get_exception_message(NameError("name 'spark' is not defined")))]


@case
def module_name_replaced_while_the_methods_are_made(impl):
    def replace_name():
        if MODULE in sys.modules:
            namespace()["__name__"] = fresh(MODULE)

    collecting = Collecting(replace_name)
    entries = on_import_of("DF_OLD", collecting.__enter__, "df")
    try:
        module = load(impl, entries)
    finally:
        collecting.__exit__()
    cls = module.KorvaneWriteToDatabaseTable
    return [getattr(cls, name).__module__ for name in ("__init__", "get_code")]


@case
def builtins_replaced_before_the_imports(impl):
    # The namespace's __builtins__ replaced (and the old one freed) by the host while the body
    # reads __import__ from it.
    class Imports(Builtins):
        def __getitem__(self, key):
            value = super().__getitem__(key)
            if key == "__import__":
                namespace()["__builtins__"] = Builtins(vars(builtins))
                gc.collect()
            return value

    def swap():
        namespace()["__builtins__"] = Imports(vars(builtins))

    module = load(impl, on_import_of("DF_OLD", swap, "df"))
    return module.DF_OLD


@case
def module_reimported_during_its_import(impl):
    # The host imports the plug-in again while its body runs: the half-made module is there.
    def again():
        importlib.import_module(MODULE).KorvaneWriteToDatabaseTable

    return load(impl, on_import_of("Text", again, object))


@case
def namespace_emptied_during_the_imports(impl):
    def empty():
        for name in ("re", "widgets"):
            namespace().pop(name, None)
        gc.collect()

    module = load(impl, on_import_of("MelvaroError", empty, fakehost.FakeMelvaroError))
    return module.KorvaneWriteToDatabaseTable()


# --- every method, with collections that rebind what it reads --------------------------------

def rebinder(module):
    """Rebinds each module-level name a method reads to an equal fresh object."""
    ns = vars(module)
    originals = {name: ns[name] for name in (
        "FORBIDDEN_CHARACTERS", "OVERWRITE_TABLE_LABEL", "OVERWRITE_SCHEMA_LABEL", "DF_OLD")}
    callables = {name: ns[name] for name in ("notification", "Text", "MelvaroError", "re", "widgets")}

    def rebind():
        for name, value in originals.items():
            ns[name] = fresh(value)
        for name, value in callables.items():
            ns[name] = value  # rebinding bumps the namespace's version as well

    return rebind


class Shifting(Exception):
    """An exception whose text is made afresh, with a collection, on every str()."""

    def __str__(self):
        gc.collect()
        return fresh(self.args[0])


@case
def every_method_with_collections(impl):
    module = load(impl, host())
    cls = module.KorvaneWriteToDatabaseTable
    outcomes = []
    with Collecting(rebinder(module)):
        for database, table in (("", "t"), ("db", "a b"), ("d;b", "t"), ("", "")):
            plugin = cls()
            plugin.render()
            plugin.database.value = fresh(database)
            plugin.table.value = fresh(table)
            plugin.overwrite_existing_table.value = bool(database)
            outcomes.append(outcome_of(plugin.is_valid_transformation))
            outcomes.append(outcome_of(plugin.get_code))
        for text in ("name 'spark' is not defined", "Database db not found",
                     "Table t already exists", "Found invalid character(s) in the column names",
                     "A schema mismatch detected when writing to the Delta table <x>",
                     "[SCHEMA_NOT_FOUND] x", "[TABLE_OR_VIEW_ALREADY_EXISTS] x", "other"):
            outcomes.append(outcome_of(lambda: plugin.get_exception_message(Shifting(text))))
    return outcomes


def crash_on_purpose(impl):
    """Not a case: shows that a process dying in a case is reported as a crash."""
    import ctypes
    return ctypes.string_at(0)


def describe(value):
    """What a case's result is, comparable across the two implementations."""
    if isinstance(value, fakehost.FakeNotification):
        return ["notification", value.message, value.type]
    if isinstance(value, (str, bool, type(None), int)):
        return value
    if isinstance(value, (list, tuple)):
        return [describe(v) for v in value]
    if isinstance(value, type):
        return "class %s" % value.__name__
    return "a %s" % type(value).__name__


def outcome_of(function):
    try:
        return ["returned", describe(function())]
    except BaseException as exc:  # noqa: B902 - every outcome is a result here
        # The depth at which recursion stops differs, and the plug-in words "cannot import name"
        # as Python 3.7 does, without the module's location.
        text = "" if isinstance(exc, (RecursionError, ImportError)) else str(exc)
        return ["raised", type(exc).__name__, text]


def run_in_subprocess(name, impl, python=None, timeout=120):
    """(returncode, outcome or None, stderr tail) of one case in a fresh process under -X dev."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        filter(None, [str(ROOT), os.environ.get("PYTHONPATH")])))
    proc = subprocess.run(
        [python or sys.executable, "-X", "dev", "-m", "reliability.hostile", name, impl],
        cwd=str(ROOT), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        universal_newlines=True, timeout=timeout)
    outcome = None
    for line in proc.stdout.splitlines():
        if line.startswith("OUTCOME "):
            outcome = json.loads(line[len("OUTCOME "):])
    return proc.returncode, outcome, proc.stderr[-2000:]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("case", nargs="?")
    parser.add_argument("impl", nargs="?", choices=IMPLS)
    parser.add_argument("--python", help="interpreter for the subprocesses (default: this one)")
    args = parser.parse_args(argv)
    if args.case:
        run = crash_on_purpose if args.case == "crash_on_purpose" else CASES[args.case]
        outcome = outcome_of(lambda: run(args.impl))
        print("OUTCOME " + json.dumps(outcome), flush=True)
        return 0
    bad = 0
    for name in CASES:
        results = {impl: run_in_subprocess(name, impl, args.python) for impl in IMPLS}
        (ext_rc, ext, ext_err), (py_rc, py, _) = results["ext"], results["py"]
        same = ext_rc == 0 and py_rc == 0 and ext == py
        bad += not same
        shown = ext[:2] if ext else "crashed (exit %s)" % ext_rc
        print("%-50s %s  %s" % (name, "same as Python" if same else "DIFFERS", shown))
        if not same:
            print("    Python: %s (exit %s)\n    extension stderr: %s" % (py, py_rc, ext_err.strip()[-600:]))
    print("hostile hosts: %d cases, %d differ from Python" % (len(CASES), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
