"""Lightweight stand-ins for the host framework and ipywidgets.

They do the least that the plug-in needs (store values, return objects), so that a
timing with them is mostly the plug-in's own work.  install() puts them into
sys.modules under the real names before any implementation is loaded.
"""
import collections
import itertools
import sys
import types


class Checkbox:
    def __init__(self, value=False, description=""):
        self.value = value
        self.description = description
        self.css = None

    def add_class(self, name):
        self.css = name


class Text:
    def __init__(self, description="", placeholder="", value="", focus_after_init=False, width=None,
                 execute=None):
        self.value = value
        self.description = description
        self.execute = execute


class MelvaroError(Exception):
    pass


class Notification:
    __slots__ = ("message", "type")

    def __init__(self, message, type):
        self.message = message
        self.type = type


def notification(message, type="info"):
    return Notification(message, type)


SPACER = object()


class TransformationPlugin:
    name = "Transformation"
    description = ""

    def __init__(self, **kwargs):
        self.spacer = SPACER

    def set_title(self, title):
        self.title = title

    def set_content(self, *content):
        self.content = content


# The "native" stand-ins: the same names, but every call the plug-in makes on them runs C code
# of the interpreter and no Python frame, so what remains of a timing is the plug-in itself.
# They keep only what the plug-in reads back: the widgets' attributes; titles, content and CSS
# classes go into bounded C containers, and a notification is its message.


class NativeText(types.SimpleNamespace):
    pass


class NativeCheckbox(types.SimpleNamespace):
    add_class = staticmethod(collections.deque(maxlen=1).append)


class NativeTransformationPlugin:
    name = "Transformation"
    description = ""
    spacer = SPACER
    set_title = staticmethod(collections.deque(maxlen=1).append)
    set_content = staticmethod(itertools.chain)  # takes any number of objects and only keeps them


class NativeMelvaroError(Exception):
    pass


native_notification = "{}".format  # notification(message, type="error") -> message


def install(kind="python"):
    """Bind the stand-ins as ``melvaro``, ``melvaro.plugins``, ``melvaro.helper`` and ``ipywidgets``.

    kind "python": small Python classes; "native": the C-backed ones above."""
    native = kind == "native"
    melvaro = types.ModuleType("melvaro")
    melvaro.__path__ = []
    plugins = types.ModuleType("melvaro.plugins")
    plugins.TransformationPlugin = NativeTransformationPlugin if native else TransformationPlugin
    plugins.DF_OLD = "df"
    plugins.Text = NativeText if native else Text
    plugins.MelvaroError = NativeMelvaroError if native else MelvaroError
    helper = types.ModuleType("melvaro.helper")
    helper.notification = native_notification if native else notification
    ipywidgets = types.ModuleType("ipywidgets")
    ipywidgets.Checkbox = NativeCheckbox if native else Checkbox
    melvaro.plugins = plugins
    melvaro.helper = helper
    sys.modules.update({"melvaro": melvaro, "melvaro.plugins": plugins, "melvaro.helper": helper,
                        "ipywidgets": ipywidgets})
