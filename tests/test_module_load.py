"""Loading the module: namespace, constants, the class, and what failed imports leave behind."""
import builtins
import importlib.machinery
import importlib.util
import re
import sys

import ipywidgets
import pytest

import melvaro.helper
import melvaro.plugins
from hostfakes import (PLUGIN, Blocker, exec_fresh, import_fresh, recording_host,
                       swapped_modules)

ELEVEN = ["re", "widgets", "TransformationPlugin", "DF_OLD", "Text", "MelvaroError",
          "notification", "FORBIDDEN_CHARACTERS", "OVERWRITE_TABLE_LABEL",
          "OVERWRITE_SCHEMA_LABEL", "KorvaneWriteToDatabaseTable"]
STANDARD = {"__name__", "__doc__", "__file__", "__loader__", "__package__", "__spec__",
            "__builtins__"}
FORBIDDEN = "?! \"'-%$&\\<\\>\\/\u00a7`*+#;:.^"


def test_namespace_holds_the_standard_attributes_and_the_eleven_names_in_order(plugin_module):
    names = list(vars(plugin_module))
    assert [n for n in names if n not in STANDARD] == ELEVEN
    assert STANDARD <= set(names)
    ns = vars(plugin_module)
    assert ns["re"] is re
    assert ns["widgets"] is ipywidgets
    for name in ("TransformationPlugin", "DF_OLD", "Text", "MelvaroError"):
        assert ns[name] is getattr(melvaro.plugins, name)
    assert ns["notification"] is melvaro.helper.notification
    assert ns["__builtins__"] is vars(builtins)


def test_module_attributes_come_from_the_import_spec(plugin_module):
    spec = plugin_module.__spec__
    assert plugin_module.__name__ == PLUGIN == spec.name
    assert plugin_module.__file__ == spec.origin
    assert plugin_module.__loader__ is spec.loader
    assert plugin_module.__package__ == "melvaro.transformation_plugins"
    assert plugin_module.__doc__ is None
    assert not hasattr(plugin_module, "__path__")


def test_creation_from_a_spec_with_search_locations_sets_path():
    spec = importlib.util.find_spec(PLUGIN)
    # The loader finds the init function by the last part of the name.
    odd_name = "elsewhere.pkg.korvane_write_to_database_table"
    odd = importlib.machinery.ModuleSpec(odd_name, spec.loader, origin=spec.origin,
                                         is_package=True)
    odd.submodule_search_locations = ["/nowhere"]
    module = spec.loader.create_module(odd)
    assert module.__name__ == odd_name
    assert module.__path__ == ["/nowhere"]
    assert module.__package__ == odd_name
    assert module.__file__ == spec.origin
    assert module.__loader__ is spec.loader


def test_constants_have_their_exact_values(plugin_module):
    chars = plugin_module.FORBIDDEN_CHARACTERS
    assert chars == FORBIDDEN
    assert (len(chars), len(set(chars)), chars.count("\\")) == (24, 22, 3)
    assert chars[14:16] == "/\u00a7"
    assert len(chars.encode("utf-8")) == 25
    assert not any(c.isalnum() or c == "_" for c in chars)
    assert plugin_module.OVERWRITE_TABLE_LABEL == "Overwrite table if it already exists"
    assert plugin_module.OVERWRITE_SCHEMA_LABEL == "Overwrite existing table schema"


def test_class_object(plugin_module):
    cls = plugin_module.KorvaneWriteToDatabaseTable
    assert cls.__bases__ == (melvaro.plugins.TransformationPlugin,)
    assert type(cls) is type(melvaro.plugins.TransformationPlugin)
    assert cls.__name__ == cls.__qualname__ == "KorvaneWriteToDatabaseTable"
    assert cls.__module__ == PLUGIN
    assert cls.__doc__ is None
    assert cls.name == "Korvane: write to database table"
    assert cls.description == "Export your table to a Korvane database table"
    assert [k for k in vars(cls) if not k.startswith("__") or k == "__init__"] == [
        "name", "description", "__init__", "is_valid_transformation", "get_exception_message",
        "render", "get_code"]
    assert melvaro.plugins.registered_plugins()[PLUGIN + ".KorvaneWriteToDatabaseTable"] is cls


class RecordingMeta(type):
    """Records the class-creation protocol as the module drives it."""
    events = []

    @classmethod
    def __prepare__(mcs, *args, **kwargs):
        mcs.events.append(("__prepare__", args, kwargs))
        return RecordingNamespace()

    def __new__(mcs, *args, **kwargs):
        mcs.events.append(("__new__", len(args), kwargs))
        return super().__new__(mcs, args[0], args[1], dict(args[2]))


class RecordingNamespace(dict):
    def __setitem__(self, key, value):
        RecordingMeta.events.append(("setitem", key))
        super().__setitem__(key, value)


def test_class_creation_protocol():
    RecordingMeta.events = []
    base = RecordingMeta("Base", (), {})
    RecordingMeta.events = []
    events = []
    host = recording_host(events)
    host["melvaro.plugins"].TransformationPlugin = base
    with swapped_modules(host):
        module = import_fresh()
    cls = module.KorvaneWriteToDatabaseTable
    assert type(cls) is RecordingMeta
    assert RecordingMeta.events == [
        ("__prepare__", ("KorvaneWriteToDatabaseTable", (base,)), {}),
        ("setitem", "__module__"), ("setitem", "__qualname__"), ("setitem", "name"),
        ("setitem", "description"), ("setitem", "__init__"),
        ("setitem", "is_valid_transformation"), ("setitem", "get_exception_message"),
        ("setitem", "render"), ("setitem", "get_code"),
        ("__new__", 3, {}),
    ]


def test_subclass_hook_runs_once_per_successful_import():
    events = []
    with swapped_modules(recording_host(events)):
        import_fresh()
        import_fresh()
    assert events == [("__init_subclass__", "KorvaneWriteToDatabaseTable")] * 2


class Exploding:
    """A host module attribute whose lookup fails with something other than AttributeError."""

    def __init__(self, module_name):
        self.__name__ = module_name

    def __getattr__(self, name):
        if name == "Text":
            raise KeyError("boom")
        raise AttributeError(name)


PLUGINS_NAMES = ["re", "widgets", "TransformationPlugin", "DF_OLD", "Text", "MelvaroError"]


@pytest.mark.parametrize("host_change, error, message, bound", [
    (lambda h: delattr(h["melvaro.plugins"], "Text"), ImportError, "cannot import name Text",
     PLUGINS_NAMES[:4]),
    (lambda h: delattr(h["melvaro.plugins"], "TransformationPlugin"), ImportError,
     "cannot import name TransformationPlugin", PLUGINS_NAMES[:2]),
    (lambda h: delattr(h["melvaro.helper"], "notification"), ImportError,
     "cannot import name notification", PLUGINS_NAMES),
    (lambda h: h.update({"melvaro.helper": None}), ModuleNotFoundError, "melvaro.helper",
     PLUGINS_NAMES),
    (lambda h: h.update({"ipywidgets": None}), ModuleNotFoundError, "ipywidgets", ["re"]),
], ids=["no Text", "no TransformationPlugin", "no notification", "no melvaro.helper",
        "no ipywidgets"])
def test_import_failures_stop_the_body_at_the_failing_step(host_change, error, message, bound):
    events = []
    host = recording_host(events)
    host_change(host)
    blocker = Blocker("melvaro.helper", "ipywidgets")
    sys.meta_path.insert(0, blocker)
    try:
        with swapped_modules(host):
            module, raised = exec_fresh()
            with pytest.raises(error):
                import_fresh()
            assert PLUGIN not in sys.modules
    finally:
        sys.meta_path.remove(blocker)
    assert type(raised) is error
    if error is ImportError:
        assert str(raised) == message
    else:
        assert message in str(raised)
    assert [n for n in vars(module) if n not in STANDARD] == bound
    assert not any(e[0] == "__init_subclass__" for e in events)


def test_names_fetched_before_a_missing_one_are_bound():
    """The module namespace at the moment of failure, seen through a metaclass-free probe."""
    events = []
    host = recording_host(events)
    plugins = host["melvaro.plugins"]
    fetched = []

    class Probe(type(plugins)):
        def __getattribute__(self, name):
            if name in ("TransformationPlugin", "DF_OLD", "Text", "MelvaroError"):
                fetched.append(name)
            return super().__getattribute__(name)

    plugins.__class__ = Probe
    del plugins.Text
    with swapped_modules(host):
        with pytest.raises(ImportError):
            import_fresh()
    assert fetched == ["TransformationPlugin", "DF_OLD", "Text"]


def test_other_errors_from_fetching_a_name_propagate_unchanged():
    events = []
    host = recording_host(events)
    exploding = Exploding("melvaro.plugins")
    for name in ("TransformationPlugin", "DF_OLD"):
        setattr(exploding, name, getattr(host["melvaro.plugins"], name))
    host["melvaro.plugins"] = exploding
    host["melvaro"].plugins = exploding
    with swapped_modules(host):
        with pytest.raises(KeyError, match="boom"):
            import_fresh()


@pytest.mark.parametrize("where", ["__prepare__", "__init_subclass__", "metaclass"])
def test_errors_in_class_creation_propagate_and_bind_no_class(where):
    class Boom(Exception):
        pass

    armed = []

    class Meta(type):
        @classmethod
        def __prepare__(mcs, name, bases):
            if armed and where == "__prepare__":
                raise Boom(where)
            return {}

        def __new__(mcs, name, bases, ns):
            if armed and where == "metaclass":
                raise Boom(where)
            return super().__new__(mcs, name, bases, ns)

    class Base(metaclass=Meta):
        def __init_subclass__(cls):
            if where == "__init_subclass__":
                raise Boom(where)

    armed.append(True)

    events = []
    host = recording_host(events)
    host["melvaro.plugins"].TransformationPlugin = Base
    with swapped_modules(host):
        with pytest.raises(Boom, match=where):
            import_fresh()
        assert PLUGIN not in sys.modules


def test_prepare_must_return_a_mapping():
    class Meta(type):
        @classmethod
        def __prepare__(mcs, name, bases):
            return 42

    events = []
    host = recording_host(events)
    host["melvaro.plugins"].TransformationPlugin = Meta("Base", (), {})
    with swapped_modules(host):
        with pytest.raises(TypeError, match="must return a mapping"):
            import_fresh()


def test_a_failed_import_does_not_stop_a_later_one():
    events = []
    broken = recording_host(events)
    del broken["melvaro.plugins"].Text
    with swapped_modules(broken):
        with pytest.raises(ImportError):
            import_fresh()
    with swapped_modules({}):
        module = import_fresh()
        assert list(vars(module))[-1] == "KorvaneWriteToDatabaseTable"
        instance = module.KorvaneWriteToDatabaseTable()
        instance.table.value = "t"
        assert instance.is_valid_transformation() is True


def test_import_goes_through_the_namespaces_import_hook(monkeypatch):
    import builtins
    calls = []
    real_import = builtins.__import__

    def hook(name, globals=None, locals=None, fromlist=(), level=0):
        if globals is not None and globals.get("__name__") == PLUGIN:
            calls.append((name, fromlist, level, globals is locals))
        return real_import(name, globals, locals, fromlist, level)

    monkeypatch.setattr(builtins, "__import__", hook)
    with swapped_modules({}):
        import_fresh()
    assert calls == [
        ("re", None, 0, True), ("ipywidgets", None, 0, True),
        ("melvaro.plugins", ("TransformationPlugin", "DF_OLD", "Text", "MelvaroError"), 0, True),
        ("melvaro.helper", ("notification",), 0, True),
    ]
