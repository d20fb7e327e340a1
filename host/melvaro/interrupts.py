"""The kernel's Interrupt for the form runs in progress, whichever thread handled their click.

The kernel is interrupted by SIGINT. Python runs the handler on the main thread, and only the main
thread may install one; an idle kernel ignores SIGINT, and while it handles a message on the main
thread it puts its own handler in place and back. A kernel with subshells (ipykernel 7, as
JupyterLab uses it) handles a widget's click on a thread of its own, where no handler can be
installed: so the handler is installed from the main thread's event loop, once the kernel has put
its own back, and checked again while runs are in progress, because every message that the main
thread handles meanwhile may put back the handler it found.

While runs are in progress an interrupt that comes while no cell executes stops them all (as Stop
does); otherwise it goes to the handler that was there before, so that a handler of this module
that the kernel puts back late changes nothing. A cell's interrupt stays the cell's.
"""
import asyncio
import logging
import signal
import sys
import threading

# While runs are in progress, how often the main thread's loop checks that the handler is still
# in place.
WATCH_EVERY_S = 0.5

_log = logging.getLogger("melvaro.runner")

_lock = threading.Lock()
# (key, stop) of each run in progress; a tuple replaced as a whole, so that the handler reads it
# without the lock (it runs on the main thread, which may hold the lock when the signal comes).
_runs = ()
_main_loop = None
_watched = None


def notice_main_loop():
    """Remembers the main thread's event loop, when called on that thread with one running."""
    global _main_loop
    if threading.current_thread() is not threading.main_thread():
        return
    try:
        _main_loop = asyncio.get_running_loop()
    except RuntimeError:
        pass


def _in_kernel():
    kernelbase = sys.modules.get("ipykernel.kernelbase")
    return kernelbase is not None and kernelbase.Kernel.initialized()


def _kernel_loop():
    # The kernel's own main loop, for a form made off the main thread (a subshell's console).
    kernelbase = sys.modules.get("ipykernel.kernelbase")
    if kernelbase is None or not kernelbase.Kernel.initialized():
        return None
    io_loop = getattr(kernelbase.Kernel.instance(), "io_loop", None)
    return getattr(io_loop, "asyncio_loop", None)


def main_loop():
    loop = _main_loop
    if loop is None or loop.is_closed():
        loop = _kernel_loop()
    if loop is None or loop.is_closed():
        return None
    return loop


def hear(key, stop):
    """Until ``forget(key)``, an interrupt calls ``stop()`` (on the main thread, in the signal's
    handler: it must only ask, never wait). Call it from the thread whose loop handles the
    message that started the run: on the main thread the handler follows that message. False
    when no loop of the main thread is known, so that no interrupt can reach the run."""
    global _runs
    loop = None
    if threading.current_thread() is threading.main_thread():
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            pass
    loop = loop or main_loop()
    if loop is None:
        return False
    with _lock:
        _runs = _runs + ((key, stop),)
    if _post(loop, _watch, loop):
        return True
    forget(key)
    return False


def forget(key):
    """The run ``key`` has ended; after the last one the previous handler is put back."""
    global _runs
    with _lock:
        _runs = tuple(run for run in _runs if run[0] is not key)
        last = not _runs
    if not last:
        return
    if threading.current_thread() is threading.main_thread():
        _put_back()
    else:
        loop = main_loop()
        if loop is not None:
            _post(loop, _put_back)


def _post(loop, callback, *args):
    try:
        loop.call_soon_threadsafe(callback, *args)
    except RuntimeError:  # the loop has closed
        return False
    return True


def _watch(loop, tick=False):
    # On the main thread: installs the handler, and again every WATCH_EVERY_S while runs go on
    # (one chain of checks per loop).
    global _watched
    if not _runs:
        if _watched is loop:
            _watched = None
        return
    if tick and _watched is not loop:
        return
    _install(again=tick)
    if tick or _watched is None or _watched.is_closed():
        _watched = loop
        loop.call_later(WATCH_EVERY_S, _watch, loop, True)


def _install(again):
    current = signal.getsignal(signal.SIGINT)
    if getattr(current, "melvaro_relay", False):
        return
    # default_int_handler in a kernel: it runs a cell on the main thread, whose interrupt it is
    # (outside a kernel it is Python's own, which the run takes over as before). Later on, only
    # the idle kernel's handler is replaced, which a message handled on the main thread puts
    # back: any other is a cell's (one waiting in ``await``), until it ends.
    if (current is signal.default_int_handler and _in_kernel()) or (
            again and current not in (signal.SIG_IGN, signal.SIG_DFL)):
        return
    try:
        signal.signal(signal.SIGINT, _relay(current))
    except (ValueError, OSError):
        pass


def _relay(previous):
    """A handler in place of ``previous``, which it keeps for itself: the kernel may put back one
    that it saved before a message while another one is in place."""

    def on_interrupt(signum, frame):
        runs = _runs
        if not runs:
            if callable(previous):
                previous(signum, frame)
            return
        for _key, stop in runs:
            try:
                stop()
            except Exception:  # raised here, it would land in whatever the main thread ran
                _log.exception("a run could not be asked to stop")

    on_interrupt.melvaro_relay = True
    on_interrupt.previous = previous
    return on_interrupt


def _put_back():
    if _runs:
        return
    current = signal.getsignal(signal.SIGINT)
    if getattr(current, "melvaro_relay", False):
        try:
            signal.signal(signal.SIGINT, current.previous)
        except (ValueError, OSError):
            pass
