"""Lightweight stand-ins for the host framework and ipywidgets.

They do the least that the plug-in needs (store values, return objects), so that a
timing with them is mostly the plug-in's own work.  install() puts them into
sys.modules under the real names before any implementation is loaded.
"""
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


def install():
    """Bind the stand-ins as ``melvaro``, ``melvaro.plugins``, ``melvaro.helper`` and ``ipywidgets``."""
    melvaro = types.ModuleType("melvaro")
    melvaro.__path__ = []
    plugins = types.ModuleType("melvaro.plugins")
    plugins.TransformationPlugin = TransformationPlugin
    plugins.DF_OLD = "df"
    plugins.Text = Text
    plugins.MelvaroError = MelvaroError
    helper = types.ModuleType("melvaro.helper")
    helper.notification = notification
    ipywidgets = types.ModuleType("ipywidgets")
    ipywidgets.Checkbox = Checkbox
    melvaro.plugins = plugins
    melvaro.helper = helper
    sys.modules.update({"melvaro": melvaro, "melvaro.plugins": plugins, "melvaro.helper": helper,
                        "ipywidgets": ipywidgets})
