"""The C++ module against the plain-Python class it replaces (bench/baseline/), on hosts that
record every call and every read that goes through a descriptor: the same events in the same
order with the same arguments, and the same results, also after run-time changes that anything
remembered between calls would miss (class attributes added, removed or replaced, `__class__`
reassigned, an instance's `__dict__` replaced, globals and built-ins rebound, the type cache
cleared, threads).

Each method is called a few times before a change, so that anything remembered from earlier
calls would be in place when the change comes."""
import builtins
import importlib.machinery
import importlib.util
import os
import re
import sys
import threading
import time

import pytest

from hostfakes import PLUGIN, fake_host, import_fresh, swapped_modules

BASELINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "bench", "baseline",
                        "korvane_write_to_database_table.py")
WIDGET_ATTRIBUTES = ("database", "table", "overwrite_existing_table", "overwrite_schema")


class Host:
    """One fake host per implementation, with its own classes, so that a change made to one
    host's class is made to the other's the same way. In "properties" mode the widgets' `value`
    and the plug-in's widget attributes are properties that log each read; in "descriptors"
    mode `value` is a data descriptor of a Python class."""

    def __init__(self, mode):
        self.log = []
        self.mode = mode
        self.labels = {}
        self.keep = []  # labelled objects stay alive, so that no id is reused for another
        log = self.log
        labels = self.labels
        keep = self.keep

        def label(obj):
            return labels.get(id(obj), repr(obj) if isinstance(obj, (str, bool, type(None))) else
                              type(obj).__name__)

        self.label = label

        class Widget:
            def __init__(self, kind, kwargs):
                labels[id(self)] = "%s#%d" % (kind, len(labels))
                keep.append(self)
                log.append((kind, tuple(sorted(kwargs, key=str)), label(kwargs.get("execute"))))
                self.value = kwargs.get("value")

            def add_class(self, name):
                log.append(("add_class", label(self), name))

        if mode == "properties":
            def get_value(widget):
                log.append(("read value", label(widget)))
                return widget.__dict__.get("_value")

            def set_value(widget, value):
                widget.__dict__["_value"] = value

            Widget.value = property(get_value, set_value)
        elif mode == "descriptors":
            class Described:
                """A data descriptor written in Python: its class may change later."""

                def __get__(self, widget, owner=None):
                    if widget is None:
                        return self
                    log.append(("read value", label(widget)))
                    return "D:%s" % (widget.__dict__.get("value"),)

                def __set__(self, widget, value):
                    widget.__dict__["value"] = value

            Widget.value = Described()
            self.Described = Described

        class Text(Widget):
            def __init__(self, **kwargs):
                super().__init__("Text", kwargs)

        class Checkbox(Widget):
            def __init__(self, **kwargs):
                super().__init__("Checkbox", kwargs)

        class TransformationPlugin:
            def __init__(self, **kwargs):
                log.append(("base __init__", tuple(sorted(kwargs))))
                self.spacer = "SPACER"

            def set_title(self, *args):
                log.append(("set_title",) + args)

            def set_content(self, *args):
                log.append(("set_content",) + tuple(map(label, args)))

        if mode == "properties":
            for attribute in WIDGET_ATTRIBUTES:
                def get_widget(plugin, attribute=attribute):
                    log.append(("read", attribute))
                    return plugin.__dict__["_" + attribute]

                def set_widget(plugin, widget, attribute=attribute):
                    plugin.__dict__["_" + attribute] = widget

                setattr(TransformationPlugin, attribute, property(get_widget, set_widget))

        class MelvaroError(Exception):
            pass

        def notification(*args, **kwargs):
            log.append(("notification", args, tuple(sorted(kwargs.items()))))
            return ("notification", args, tuple(sorted(kwargs.items())))

        self.Widget, self.Text, self.Checkbox = Widget, Text, Checkbox
        self.TransformationPlugin, self.MelvaroError = TransformationPlugin, MelvaroError
        self.modules = fake_host(
            self.log,
            plugins_attrs={"TransformationPlugin": TransformationPlugin, "DF_OLD": "DF_OLD_TEXT",
                           "Text": Text, "MelvaroError": MelvaroError},
            helper_attrs={"notification": notification},
            widgets_attrs={"Checkbox": Checkbox})


def load(impl, host):
    """The implementation's module, imported on `host` (the modules stay swapped in while the
    test runs, so later imports inside the methods see the same host)."""
    if impl == "cpp":
        return import_fresh()
    name = "kwdt_differential_baseline"
    loader = importlib.machinery.SourceFileLoader(name, BASELINE)
    spec = importlib.util.spec_from_file_location(name, BASELINE, loader=loader)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class PluginError(Exception):
    pass


EXCEPTION_TEXTS = [
    "name 'spark' is not defined",
    "Database 'sales' not found",
    "Table `default`.`orders` already exists.",
    "Found invalid character(s) among ' ,;{}()\\n\\t=' in the column names of your schema.",
    "A schema mismatch detected when writing to the Delta table: array<string> & more",
    "[SCHEMA_NOT_FOUND] The schema `sales` cannot be found.",
    "[TABLE_OR_VIEW_ALREADY_EXISTS] Cannot create table `t`.",
    "nothing known",
]


def exercise(ctx, log):
    """Every method once, results logged: the probe run before and after each change."""
    o = ctx["instance"]
    for method in ("render", "is_valid_transformation", "get_code"):
        call(log, method, getattr(o, method))
    for text in EXCEPTION_TEXTS:
        call(log, "get_exception_message", lambda: o.get_exception_message(ctx["error"](text)))
    log.append(("construct",))  # new widgets get new labels from here on
    call(log, "__init__", lambda: type(o)() and None)


def call(log, what, fn):
    try:
        log.append(("result", what, fn()))
    except Exception as exc:  # compared by type name and text
        log.append(("raised", what, type(exc).__name__, str(exc)))


def setup_instance(ctx, values=("sales", "orders", True, False)):
    o = ctx["module"].KorvaneWriteToDatabaseTable()
    for attribute, value in zip(WIDGET_ATTRIBUTES, values):
        getattr(o, attribute).value = value
    ctx["instance"] = o
    ctx["host"].labels[id(o)] = "plugin"
    ctx["host"].keep.append(o)
    ctx["error"] = Exception


def w(ctx, attribute="table"):
    return getattr(ctx["instance"], attribute)


def add_value_property(ctx):
    ctx["host"].Text.value = property(lambda widget: "from property")


def restore_clears(ctx):
    for cls in (ctx["host"].Text, ctx["host"].Checkbox):
        if "value" in vars(cls):
            delattr(cls, "value")


def swap_class(ctx):
    class Other(ctx["host"].Text):
        value = property(lambda widget: "other class")
    w(ctx).__class__ = Other


def replace_dict(ctx):
    widget = w(ctx)
    if ctx["host"].mode == "properties":
        widget.__dict__ = {"_value": "replaced dict"}
    else:
        widget.__dict__ = {"value": "replaced dict"}


def plugin_class_attribute(ctx):
    type(ctx["instance"]).database = property(lambda self: ctx["instance"].__dict__.get(
        "_database") or self.__dict__.get("table"))


def shadow_method(ctx):
    o = ctx["instance"]
    o.set_title = lambda title: ctx["host"].log.append(("instance set_title", title))


def replace_base_method(ctx):
    log = ctx["host"].log
    ctx["host"].TransformationPlugin.set_content = lambda self, *args: log.append(
        ("new set_content", len(args)))


def remove_base_method(ctx):
    del ctx["host"].TransformationPlugin.set_title


def shadow_called_method(ctx):
    o = ctx["instance"]
    o.set_content = lambda *args: ctx["host"].log.append(("instance set_content", len(args)))


def method_as_property(ctx):
    log = ctx["host"].log

    def get(plugin):
        log.append(("read set_content",))
        return lambda *args: log.append(("set_content from property", len(args)))
    type(ctx["instance"]).set_content = property(get)


def method_as_callable_object(ctx):
    log = ctx["host"].log

    class Callable:
        def __call__(self, *args):
            log.append(("callable object", len(args)))
    ctx["host"].TransformationPlugin.set_content = Callable()


def method_rebound_by_an_argument(ctx):
    # Reading `spacer` replaces set_content: the call still goes to the one read before it.
    log = ctx["host"].log
    base = ctx["host"].TransformationPlugin

    def spacer(plugin):
        base.set_content = lambda self, *args: log.append(("rebound set_content", len(args)))
        return "SPACER"
    type(ctx["instance"]).spacer = property(spacer)


def getattribute_added(ctx):
    log = ctx["host"].log
    cls = type(ctx["instance"])

    def getattribute(plugin, name):
        log.append(("__getattribute__", name))
        return object.__getattribute__(plugin, name)
    cls.__getattribute__ = getattribute


def pattern_match_shadowed(ctx):
    log = ctx["host"].log

    class Pattern:
        def match(self, text):
            log.append(("class match",))

    def compile_(pattern):
        compiled = Pattern()
        compiled.match = lambda text: log.append(("instance match",)) or True
        return compiled
    original = re.compile
    re.compile = compile_
    ctx["cleanup"].append(lambda: setattr(re, "compile", original))


def rebind_global(name, value):
    def change(ctx):
        setattr(ctx["module"], name, value)
    return change


def delete_global_to_builtins(ctx):
    del ctx["module"].DF_OLD
    builtins.DF_OLD = "builtin frame"
    ctx["cleanup"].append(lambda: delattr(builtins, "DF_OLD"))


def rebind_builtin_global(ctx):
    delete_global_to_builtins(ctx)
    builtins.DF_OLD = "builtin frame, rebound"


def exception_str_replaced(ctx):
    class Custom(Exception):
        pass
    ctx["error"] = Custom
    exercise(ctx, [])  # the new class's own sites warm up with the inherited __str__
    Custom.__str__ = lambda self: "Database x not found"


def exception_args_changed(ctx):
    class Changing(Exception):
        def __init__(self, text):
            super().__init__(text)
            self.args = ("[SCHEMA_NOT_FOUND] from args",)
    ctx["error"] = Changing


def exception_two_args(ctx):
    ctx["error"] = lambda text: Exception(text, "second")


def re_compile_patched(ctx):
    original = re.compile
    re.compile = lambda pattern: original("(.*)")
    ctx["cleanup"].append(lambda: setattr(re, "compile", original))


def clear_type_cache_then_change(ctx):
    sys._clear_type_cache()
    # Types made after the clear take tags from a restarted counter up to 3.10.
    ctx["spare"] = [type("T%d" % i, (), {"x": i}) for i in range(50)]
    for cls in ctx["spare"]:
        cls.x  # noqa: B018  (assigns the type a tag)
    add_value_property(ctx)


def descriptor_loses_set(ctx):
    described = getattr(ctx["host"], "Described", None)
    if described is not None:
        del described.__set__  # a non-data descriptor now: the instance's dict comes first


def value_to_slot(ctx):
    class Slotted(ctx["host"].Text):
        __slots__ = ()
    w(ctx).__class__ = Slotted


CHANGES = [  # (name, change, whether plain Python's results change with it in "plain" mode)
    ("class attribute added", add_value_property, True),
    ("class attribute added then removed", lambda c: (add_value_property(c), restore_clears(c)),
     False),
    ("class attribute replaced", lambda c: (add_value_property(c), setattr(
        c["host"].Text, "value", property(lambda widget: "second property"))), True),
    ("base class attribute added", lambda c: setattr(
        c["host"].Widget, "value", property(lambda widget: "on base")), True),
    ("non-data class attribute shadowed by the instance", lambda c: setattr(
        c["host"].Text, "value", "class value"), False),
    ("__class__ reassigned", swap_class, True),
    ("__class__ reassigned, same attributes", value_to_slot, False),
    ("instance __dict__ replaced", replace_dict, True),
    ("plug-in class attribute added", plugin_class_attribute, True),
    ("method shadowed by the instance", shadow_method, True),
    ("base method replaced", replace_base_method, True),
    ("base method removed", remove_base_method, True),
    ("called method shadowed by the instance", shadow_called_method, True),
    ("called method replaced by a property", method_as_property, True),
    ("called method replaced by a callable object", method_as_callable_object, True),
    # The call after the change still goes to the method read before the arguments; the next one
    # goes to the new method.
    ("called method rebound while its arguments are read", method_rebound_by_an_argument, False),
    ("__getattribute__ added to the plug-in class", getattribute_added, True),
    ("compiled pattern's match shadowed by its instance", pattern_match_shadowed, True),
    ("global rebound", rebind_global("FORBIDDEN_CHARACTERS", "o"), True),
    ("global rebound: DF_OLD", rebind_global("DF_OLD", "other frame"), True),
    ("global rebound: notification", rebind_global("notification", lambda *a, **k: ("other", a)),
     True),
    ("global rebound: label", rebind_global("OVERWRITE_TABLE_LABEL", "LBL"), True),
    ("global deleted, found among the built-ins", delete_global_to_builtins, True),
    ("built-in rebound", rebind_builtin_global, True),
    ("exception class gets its own __str__", exception_str_replaced, True),
    ("exception args set after construction", exception_args_changed, True),
    ("exception with two args", exception_two_args, True),
    ("re.compile replaced", re_compile_patched, True),
    ("type cache cleared, then a class attribute added", clear_type_cache_then_change, True),
    ("descriptor class loses __set__", descriptor_loses_set, False),
]


def run(impl, mode, change):
    """The logs of three warm-up runs, then of two runs after the change."""
    host = Host(mode)
    ctx = {"host": host, "cleanup": []}
    runs = []
    with swapped_modules(host.modules):
        try:
            ctx["module"] = load(impl, host)
            setup_instance(ctx)
            for i in range(5):
                if i == 3:
                    change(ctx)
                    del host.log[:]
                exercise(ctx, host.log)
                runs.append(list(host.log))
                del host.log[:]
            return runs
        finally:
            for undo in reversed(ctx["cleanup"]):
                undo()


@pytest.mark.parametrize("mode", ["plain", "properties", "descriptors"])
@pytest.mark.parametrize("name, change, visible", CHANGES, ids=[c[0] for c in CHANGES])
def test_same_events_and_results_as_plain_python_after_a_change(mode, name, change, visible):
    python = run("python", mode, change)
    cpp = run("cpp", mode, change)
    assert cpp[:3] == python[:3]
    assert cpp[3:] == python[3:]
    if mode == "descriptors" and change is descriptor_loses_set:
        assert python[3] != python[2]
    if mode == "plain":
        # Plain Python shows the change exactly when it should, or the case would test nothing.
        def calls(log):
            return log[:log.index(("construct",))]

        assert (calls(python[3]) != calls(python[2])) == visible


def test_values_changed_between_calls_are_read_afresh():
    """The instance attributes and widget values are read at every call, never remembered."""
    logs = {}
    for impl in ("python", "cpp"):
        host = Host("plain")
        ctx = {"host": host, "cleanup": []}
        with swapped_modules(host.modules):
            ctx["module"] = load(impl, host)
            setup_instance(ctx)
            for database, table in [("", "a"), ("x y", "b"), ("db", ""), ("db", "a.b"), ("", "§")]:
                ctx["instance"].database.value = database
                ctx["instance"].table.value = table
                exercise(ctx, host.log)
            ctx["instance"].table = ctx["host"].Text(value="new widget")
            exercise(ctx, host.log)
        logs[impl] = host.log
    assert logs["cpp"] == logs["python"]


FRAMES = ("frame A", "frame B")


def test_threads_see_a_current_value_at_every_read():
    """Threads call get_code while the main thread rebinds DF_OLD and adds and removes a class
    attribute that overrides the widgets' values: every line is made of values that were
    current at some read (a stale or torn cache would give another)."""
    host = Host("plain")
    with swapped_modules(host.modules):
        module = load("cpp", host)
        instances = []
        for _ in range(4):
            o = module.KorvaneWriteToDatabaseTable()
            o.database.value, o.table.value = "sales", "orders"
            instances.append(o)
        stop = threading.Event()
        seen, errors = set(), []

        def worker(o):
            try:
                while not stop.is_set():
                    seen.add(o.get_code())
            except BaseException as exc:  # reported below
                errors.append(exc)

        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)
        threads = [threading.Thread(target=worker, args=(o,)) for o in instances]
        try:
            for t in threads:
                t.start()
            # Until the threads have seen several states, within a bound.
            deadline = time.monotonic() + 30
            i = 0
            while len(seen) < 6 and time.monotonic() < deadline:
                module.DF_OLD = FRAMES[i % 2]
                if i % 3 == 0:
                    host.Text.value = property(lambda widget: "x")
                elif "value" in vars(host.Text):
                    del host.Text.value
                i += 1
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=60)
            sys.setswitchinterval(interval)
    assert not errors
    allowed = {'spark.createDataFrame(%s).write.saveAsTable("%s%s")' % (frame, prefix, table)
               for frame in ("DF_OLD_TEXT",) + FRAMES
               for prefix in ("sales.", "x.") for table in ("orders", "x")}
    assert seen <= allowed
    assert len(seen) > 1


def test_the_module_under_test_is_the_extension():
    host = Host("plain")
    with swapped_modules(host.modules):
        module = load("cpp", host)
    assert module.__name__ == PLUGIN
    assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)
