"""Starting the warehouse's engine in the background where the user is plainly about to write.

A notebook kernel that imports the platform is about to start a session: its engine starts then,
in a daemon thread, so that the first Run meets an engine that is up (and warming) instead of
a cold start. A script that imports the package starts nothing: it may never write, and a JVM
started unasked would be a surprise. ``$KORVANE_ENGINE_BACKGROUND=0`` turns it off.

The start is the one ``start_session()`` would make (the environment's settings, the default
warehouse), serialised with any other by the warehouse lock and ``ensure``: never a second
engine. It takes no lease, so an engine that no session ever uses stops after its idle time.
"""
import logging
import sys
import threading

from ..base import settings as platform_settings
from ..base.settings import Warehouse
from ..spark import engine
from ..spark.engine import settings as engine_settings

ENV = platform_settings.env_of("engine_background")
_log = logging.getLogger("korvane_local.background")
_starts = {}  # home -> the thread starting its engine
_started = {}  # home -> the state of the engine that such a thread started
_guard = threading.Lock()


def in_notebook():
    """True in a notebook's kernel (Jupyter's, nbclient's); False in a script or a terminal."""
    ipython = sys.modules.get("IPython")
    shell = ipython.get_ipython() if ipython is not None and hasattr(ipython, "get_ipython") \
        else None
    return getattr(shell, "kernel", None) is not None


def wanted(settings=None):
    """Whether a session here would go to the warehouse's engine and the start is not off."""
    settings = settings or platform_settings.load()
    return settings.engine_background and not settings.classic and not settings.remote


def start(home=None, settings=None):
    """Start the engine of ``home`` (else the settings') in a daemon thread unless one runs or is
    being started; returns the thread, or None. Never waits for the engine."""
    settings = platform_settings.from_arguments(settings, home=home)
    if not wanted(settings):
        return None
    home = settings.warehouse
    with _guard:
        thread = _starts.get(str(home))
        if thread is not None and thread.is_alive():
            return thread
        if engine.running(home):
            return None
        thread = threading.Thread(target=_start, args=(home, settings),
                                  name="korvane-engine-start", daemon=True)
        _starts[str(home)] = thread
        thread.start()
    return thread


def _start(home, settings):
    try:
        state, started = engine.ensure(home, settings=settings)
    except Exception as error:  # the session's own start meets it again and says it to the user
        _log.info("the engine of %s was not started in the background: %s", home, error)
        return
    if started:
        _started[str(home)] = state
        _log.info("engine of %s started in the background at %s", home, state.get("url"))


def wait(home=None):
    """Let a start in progress for ``home`` finish first: the session then attaches to that
    engine rather than racing it with a supervisor of its own."""
    thread = _starts.get(str(Warehouse.of(home)))
    if thread is not None and thread is not threading.current_thread():
        thread.join()


def give_way_to_settings(home=None, **asked):
    """Before a session attaches to ``home``'s engine: the start in progress finishes first, then
    an engine started here in the background that lacks settings the session asks for (``master``,
    ``extra``, ``driver_memory``, … as ``engine.settings.differences`` takes them), and that no
    session uses, stops, so that the session starts one with its own settings, as it would have
    without the background start."""
    wait(home)
    key = str(Warehouse.of(home))
    state = _started.get(key)
    current = engine.running(home)
    if state is None or current is None or current.get("pid") != state.get("pid"):
        return
    if engine_settings.differences(current, **asked) and not engine.attached(home):
        _started.pop(key, None)
        engine.stop(home)


def give_way(home=None):
    """Before an in-process session takes ``home``: stop the engine started here in the
    background, if no session has attached to it; the user asked for the warehouse themselves."""
    wait(home)
    state = _started.pop(str(Warehouse.of(home)), None)
    current = engine.running(home)
    if state is None or current is None or current.get("pid") != state.get("pid"):
        return
    if not engine.attached(home):
        engine.stop(home)


def on_import():
    """What importing the package does: a notebook kernel's engine starts in the background."""
    if in_notebook():
        try:
            start()
        except Exception as error:  # an import never fails for it
            _log.info("no engine started in the background: %s", error)
