"""Runs one transformation plug-in the way the notebook host does: form, check, code, run, messages."""
import html

import ipywidgets as widgets

from melvaro.helper import notification
from melvaro import plugins
from melvaro.plugins import MelvaroError


class RunResult:
    """What one run gave: status "success", "invalid" (check failed) or "error" (the code raised)."""

    def __init__(self, status, code=None, message=None, exception=None):
        self.status = status
        self.code = code
        self.message = message
        self.exception = exception

    def __repr__(self):
        return "RunResult(status=%r, code=%r)" % (self.status, self.code)


# The host's look for what plug-ins mark with its CSS classes. ipywidgets gives a checkbox a fixed
# width that cuts longer labels off; notifications are coloured by their type.
HOST_CSS = """
.jupyter-widgets.melvaro-checkbox { width: auto; }
.melvaro-notification { padding: 4px 8px; border-left: 4px solid #888; }
.melvaro-notification-success { border-left-color: #2e7d32; background: #edf7ed; }
.melvaro-notification-error { border-left-color: #c62828; background: #fdecea; }
.melvaro-notification-warning { border-left-color: #ed6c02; background: #fff4e5; }
"""


def _host_style():
    style = widgets.HTML("<style>%s</style>" % HOST_CSS)
    style.layout.display = "none"
    return style


class PluginRunner:
    """Shows a plug-in's form and runs its code in the user's namespace.

    ``namespace`` is the user's globals (where ``spark`` lives, if anywhere); ``df`` is the data frame
    being transformed, bound under the name ``DF_OLD`` for the generated code. The code runs in a copy
    of the namespace so that binding the frame never clobbers a user variable of the same name.
    """

    def __init__(self, plugin_class, namespace, df=None, **plugin_kwargs):
        self.namespace = namespace
        self.df = df
        self.plugin = plugin_class(**plugin_kwargs)
        self.plugin.attach_executor(self.execute)
        self.plugin.render()

        title = widgets.HTML(html.escape(str(self.plugin.title or "")))
        title.add_class("melvaro-title")
        self.content = widgets.VBox(list(self.plugin.content))
        self.content.add_class("melvaro-content")
        self.run_button = widgets.Button(description="Run")
        self.run_button.add_class("melvaro-run")
        self.run_button.on_click(lambda _button: self.execute())
        self.output = widgets.VBox()
        self.output.add_class("melvaro-output")
        self.widget = widgets.VBox([title, self.content, self.run_button, self.output, _host_style()])

    def _ipython_display_(self):
        from IPython.display import display

        display(self.widget)

    def _show(self, message):
        self.output.children = (message,)

    def execute(self):
        self.output.children = ()
        try:
            self.plugin.is_valid_transformation()
        except MelvaroError as error:
            message = notification(str(error.args[0]) if error.args else "", type="error")
            self._show(message)
            return RunResult("invalid", message=message, exception=error)

        code = self.plugin.get_code()
        scope = dict(self.namespace)
        if self.df is not None:
            scope[plugins.DF_OLD] = self.df
        try:
            exec(compile(code, "<transformation>", "exec"), scope)
        except Exception as error:
            message = self.plugin.get_exception_message(error)
            if message is None:
                raise
            self._show(message)
            return RunResult("error", code=code, message=message, exception=error)

        message = notification("The transformation ran:<br><code>%s</code>" % html.escape(code),
                               type="success")
        self._show(message)
        return RunResult("success", code=code, message=message)
