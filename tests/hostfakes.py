"""Fresh imports of the plug-in, with the real substitute host or with recording fake host modules."""
import contextlib
import importlib
import importlib.util
import sys
import types

PLUGIN = "melvaro.transformation_plugins.korvane_write_to_database_table"
_SPEC = importlib.util.find_spec(PLUGIN)
assert _SPEC is not None, "the plug-in is not installed: run scripts/bootstrap.sh"
PLUGIN_DIRS = list(importlib.util.find_spec("melvaro.transformation_plugins").submodule_search_locations)

# Modules that a fresh import replaces; restored after each use.
_TOUCHED = ("ipywidgets", "melvaro", "melvaro.plugins", "melvaro.helper",
            "melvaro.transformation_plugins", PLUGIN)


@contextlib.contextmanager
def swapped_modules(replacements):
    """Puts `replacements` (name -> module, or None for "absent") into sys.modules for a while."""
    saved = {name: sys.modules.get(name) for name in set(_TOUCHED) | set(replacements)}
    sys.modules.pop(PLUGIN, None)
    for name, module in replacements.items():
        if module is None:
            sys.modules.pop(name, None)
        else:
            sys.modules[name] = module
    try:
        yield
    finally:
        for name, module in saved.items():
            if module is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = module


def import_fresh():
    """Runs the module body again and returns the new module."""
    sys.modules.pop(PLUGIN, None)
    return importlib.import_module(PLUGIN)


class Blocker:
    """A meta path finder that makes the named modules impossible to find."""

    def __init__(self, *names):
        self.names = set(names)

    def find_spec(self, name, path=None, target=None):
        if name in self.names:
            raise ModuleNotFoundError("No module named %r" % name, name=name)
        return None


def fake_package(name, path=None):
    module = types.ModuleType(name)
    if path is not None:
        module.__path__ = list(path)
    return module


def fake_host(events, *, plugins_attrs=None, helper_attrs=None, widgets_attrs=None):
    """Fake melvaro and ipywidgets modules that record what the plug-in does with them.

    Returns the replacements for `swapped_modules`. Missing names are left out by passing
    the attribute dict without them.
    """
    melvaro = fake_package("melvaro", [])
    transformation_plugins = fake_package("melvaro.transformation_plugins", PLUGIN_DIRS)
    melvaro.transformation_plugins = transformation_plugins
    plugins = fake_package("melvaro.plugins")
    helper = fake_package("melvaro.helper")
    widgets = fake_package("ipywidgets")
    for module, attrs in ((plugins, plugins_attrs), (helper, helper_attrs), (widgets, widgets_attrs)):
        for key, value in (attrs or {}).items():
            setattr(module, key, value)
    return {"melvaro": melvaro, "melvaro.transformation_plugins": transformation_plugins,
            "melvaro.plugins": plugins, "melvaro.helper": helper, "ipywidgets": widgets}


class FakeWidget:
    """Records its construction and add_class calls."""

    def __init__(self, events, kind, kwargs):
        self.events = events
        self.kind = kind
        self.kwargs = kwargs
        self.value = kwargs.get("value")
        self.classes = []
        events.append((kind, tuple(kwargs.items())))

    def add_class(self, name):
        self.events.append(("add_class", self.kind, name))
        self.classes.append(name)


def recording_host(events):
    """A complete fake host whose every call lands in `events`."""

    class TransformationPlugin:
        def __init_subclass__(cls, **kwargs):
            events.append(("__init_subclass__", cls.__name__))

        def __init__(self, **kwargs):
            events.append(("base __init__", kwargs))
            self.spacer = "SPACER"

        def set_title(self, *args, **kwargs):
            events.append(("set_title", args, kwargs))

        def set_content(self, *args, **kwargs):
            events.append(("set_content", args, kwargs))

    class MelvaroError(Exception):
        pass

    def Text(**kwargs):
        return FakeWidget(events, "Text", kwargs)

    def Checkbox(**kwargs):
        return FakeWidget(events, "Checkbox", kwargs)

    def notification(*args, **kwargs):
        events.append(("notification", args, kwargs))
        return ("NOTIFICATION", args, kwargs)

    return fake_host(
        events,
        plugins_attrs={"TransformationPlugin": TransformationPlugin, "DF_OLD": "DF_OLD_TEXT",
                       "Text": Text, "MelvaroError": MelvaroError},
        helper_attrs={"notification": notification},
        widgets_attrs={"Checkbox": Checkbox},
    )


def exec_fresh():
    """Creates and runs the module as the import system does, keeping the module object even
    when its body fails. Returns (module, exception or None)."""
    spec = importlib.util.find_spec(PLUGIN)
    module = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(module)
    except Exception as exc:  # the caller inspects it
        return module, exc
    return module, None
