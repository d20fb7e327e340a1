"""The base class of transformation plug-ins and the names they import."""
import ipywidgets as widgets

# The generated code refers to the input data frame by this name; the runner binds the frame to it.
DF_OLD = "df"

# Width size names that plug-ins pass to Text.
WIDTHS = {"xs": "120px", "sm": "200px", "md": "300px", "lg": "400px", "xl": "500px"}

_registry = {}


def registered_plugins():
    """The plug-in classes created so far, by qualified name (a re-import replaces the entry)."""
    return dict(_registry)


class MelvaroError(Exception):
    """A problem the user can mend; its message is HTML."""


class TransformationPlugin:
    name = "Transformation"
    description = ""

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        _registry[cls.__module__ + "." + cls.__qualname__] = cls

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.spacer = widgets.HTML("<div class='melvaro-spacer'></div>")
        self.title = None
        self.content = ()
        self._executor = None

    def set_title(self, title):
        self.title = title

    def set_content(self, *content):
        self.content = content

    def attach_executor(self, executor):
        """Called by the runner: ``executor()`` runs this plug-in."""
        self._executor = executor

    def execute(self):
        if self._executor is None:
            raise RuntimeError("this plug-in is not attached to a runner")
        return self._executor()


class Text(widgets.Text):
    """A text field; pressing Enter in it runs the plug-in given as ``execute``."""

    def __init__(self, description="", placeholder="", value="", focus_after_init=False,
                 width=None, execute=None):
        super().__init__(value=value, placeholder=placeholder, description=description,
                         style={"description_width": "initial"})
        if width is not None:
            if width not in WIDTHS:
                raise ValueError("unknown width: %r" % (width,))
            self.layout.width = WIDTHS[width]
        self.focus_after_init = focus_after_init
        self.execute = execute
        self.on_msg(self._handle_submit)
        if focus_after_init:
            # A focus request reaches only views that exist, so ask for it when the page has
            # drawn the first one: from 0 on, the front end reports its number of views.
            self._view_count = 0
            self.observe(self._focus_first_view, names="_view_count")

    def _focus_first_view(self, change):
        if not change["old"] and change["new"]:
            self.focus()

    def _handle_submit(self, _widget, content, _buffers):
        if content.get("event") == "submit" and self.execute is not None:
            self.execute.execute()
