"""Recording stand-ins for the host framework and ipywidgets, and fresh imports against them.

The fakes are plain Python objects with no global registries, so that reference counts and
memory are not disturbed by the real widget library (which keeps every widget and comm it
ever made until closed).
"""
import contextlib
import importlib
import sys
import types

MODULE = "melvaro.transformation_plugins.korvane_write_to_database_table"
PARENT = "melvaro.transformation_plugins"
SWAPPED = ("ipywidgets", "melvaro.plugins", "melvaro.helper")


class Recorder:
    """Keeps a count and, if asked, the last call, so that long loops do not grow it.

    Calls that pass the plug-in itself (Text's ``execute``) are not kept: a kept call would
    keep the instance, and with it the class, alive.
    """

    def __init__(self, keep=True):
        self.count = 0
        self.last = None
        self.keep = keep

    def record(self, *args, **kwargs):
        self.count += 1
        if self.keep:
            self.last = (args, kwargs)


class FakeWidget:
    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.value = kwargs.get("value")
        self.classes = []

    def add_class(self, name):
        self.classes.append(name)
        return self


class FakeNotification:
    def __init__(self, message, type):
        self.message = message
        self.type = type


class FakeMelvaroError(Exception):
    pass


def make_host(omit=(), base=None, text=None, notification=None, helper=True):
    """Fake ``ipywidgets``, ``melvaro.plugins`` and ``melvaro.helper`` modules.

    ``omit`` names host attributes to leave out; ``base``/``text``/``notification``
    replace those objects; ``helper=False`` makes ``melvaro.helper`` unimportable.
    """
    calls = types.SimpleNamespace(
        text=Recorder(keep=False), checkbox=Recorder(), notification=Recorder(), base_init=Recorder()
    )

    ipywidgets = types.ModuleType("ipywidgets")

    class Checkbox(FakeWidget):
        def __init__(self, **kwargs):
            calls.checkbox.record(**kwargs)
            super().__init__(**kwargs)

    ipywidgets.Checkbox = Checkbox

    class TransformationPlugin:
        def __init__(self, **kwargs):
            calls.base_init.record(**kwargs)
            self.kwargs = kwargs
            self.spacer = FakeWidget()

        def set_title(self, title):
            self.title = title

        def set_content(self, *content):
            self.content = content

    def Text(**kwargs):
        calls.text.record(**kwargs)
        return FakeWidget(**kwargs)

    def notify(message, type="info"):
        calls.notification.record(message, type=type)
        return FakeNotification(message, type)

    plugins = types.ModuleType("melvaro.plugins")
    for name, value in (
        ("TransformationPlugin", base if base is not None else TransformationPlugin),
        ("DF_OLD", "df"),
        ("Text", text if text is not None else Text),
        ("MelvaroError", FakeMelvaroError),
    ):
        if name not in omit:
            setattr(plugins, name, value)
    if helper:
        helper_module = types.ModuleType("melvaro.helper")
        if "notification" not in omit:
            helper_module.notification = notification if notification is not None else notify
    else:
        helper_module = None  # a None entry makes the import fail with ModuleNotFoundError
    return {"ipywidgets": ipywidgets, "melvaro.plugins": plugins, "melvaro.helper": helper_module}, calls


_MISSING = object()


@contextlib.contextmanager
def swapped_modules(entries):
    """Put ``entries`` into sys.modules for the duration, then restore what was there."""
    saved = {name: sys.modules.get(name, _MISSING) for name in list(entries) + [MODULE]}
    parent = sys.modules.get(PARENT)
    saved_attr = getattr(parent, MODULE.rpartition(".")[2], _MISSING) if parent else _MISSING
    try:
        sys.modules.pop(MODULE, None)
        sys.modules.update(entries)
        yield
    finally:
        for name, value in saved.items():
            if value is _MISSING:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = value
        if parent is not None:
            attr = MODULE.rpartition(".")[2]
            if saved_attr is _MISSING:
                parent.__dict__.pop(attr, None)
            else:
                setattr(parent, attr, saved_attr)


def fresh_import(entries=None):
    """Import the module anew (against ``entries`` if given) and return it.

    sys.modules is left as it was before the call, so the returned module is private to
    the caller.
    """
    importlib.import_module(PARENT)
    with swapped_modules(entries or {}):
        return importlib.import_module(MODULE)


def import_with_fake_host(**options):
    entries, calls = make_host(**options)
    return fresh_import(entries), calls


def bare_instance(module, database="", table="t", overwrite_table=False, overwrite_schema=False):
    """An instance whose widgets are plain holders, without running __init__."""
    cls = module.KorvaneWriteToDatabaseTable
    plugin = cls.__new__(cls)
    plugin.database = FakeWidget(value=database)
    plugin.table = FakeWidget(value=table)
    plugin.overwrite_existing_table = FakeWidget(value=overwrite_table)
    plugin.overwrite_schema = FakeWidget(value=overwrite_schema)
    return plugin
