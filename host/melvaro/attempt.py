"""One run of generated code: its worker, the follower that reports progress and repeats a Stop,
and the way it ended. Knows nothing of widgets; the runner shows what this reports."""
import logging
import threading
import time

from melvaro import runhooks

# A run shows how long it has been going once it has taken this long, then every second.
FOLLOW_AFTER_S = 1.0
FOLLOW_EVERY_S = 1.0
# After a Stop, the run's work is cancelled again this often until the code has returned: work
# that the code starts after the first cancel is stopped as well.
CANCEL_EVERY_S = 0.5
# Until the platform has said what the run is about to change, it is asked this often.
HEADLINE_EVERY_S = 0.2

_log = logging.getLogger("melvaro.runner")


def elapsed_text(seconds):
    seconds = int(seconds)
    if seconds < 60:
        return "%d s" % seconds
    return "%d min %02d s" % (seconds // 60, seconds % 60)


def follow_text(seconds, progress):
    text = "Running for %s" % elapsed_text(seconds)
    return "%s \u00b7 %s" % (text, progress) if progress else text


def stopping_text(progress):
    """After a Stop: no more "Running", but what the stop waits for, as the platform says it."""
    return "Stopping: %s" % progress if progress else "Stopping: waiting for the engine"


def status_text(headline, text):
    """What the busy form shows: what the run replaces, then its time and progress."""
    return " \u00b7 ".join(part for part in (headline, text) if part)


class Attempt:
    """The code of one run with the platform's ``Run`` for it (None: the platform has none).

    ``work()`` runs the code (on whatever thread calls it) and never raises: ``error`` holds what
    the code raised. ``stopped`` tells whether Stop was asked before the code returned, and then
    ``changes`` is the platform's sentence on what the run changed; ``outcome`` is the platform's
    ``Outcome`` of any run (None: it has none).

    ``begin``, when given, makes the run's ``Run`` instead of the platform's hook (an action's).
    """

    def __init__(self, code, run_code, namespace, begin=None):
        self.code = code
        self.started = time.monotonic()
        self.stop_asked = threading.Event()
        self.done = threading.Event()
        self._wake = threading.Event()
        self.error = None
        self.stopped = False
        self.changes = None
        self.outcome = None
        self.headline = None
        self._run_code = run_code
        self._namespace = namespace
        self.run = None
        if begin is None:
            hook = runhooks.registered()
            begin = None if hook is None else (lambda: hook.begin(code, namespace))
        if begin is not None:
            try:
                self.run = begin()
            except Exception as error:  # the run fails with it, on the form like any other
                self.error = error

    @property
    def can_stop(self):
        return self.run is not None and bool(getattr(self.run, "can_stop", False))

    def work(self, interruptible=False):
        """Runs the code; with ``interruptible`` (on the caller's own thread) an interrupt of the
        code is raised instead of kept in ``error``."""
        try:
            if self.error is None:
                if self.run is None:
                    self._run_code(self.code, self._namespace)
                else:
                    self.run.call(lambda: self._run_code(self.code, self._namespace))
        except KeyboardInterrupt as error:
            if interruptible:
                raise
            self.error = error
        except BaseException as error:
            self.error = error
        finally:
            self.stopped = self.stop_asked.is_set()
            if self.stopped and self.run is not None:
                try:
                    self.changes = self.run.changes()
                except Exception:
                    _log.warning("the platform could not tell what the stopped run changed",
                                 exc_info=True)
            if self.run is not None:
                try:
                    self.outcome = getattr(self.run, "outcome", lambda error: None)(self.error)
                except Exception:
                    _log.warning("the platform could not tell what the run changed",
                                 exc_info=True)
            self.done.set()
            self._wake.set()

    def ask_stop(self):
        """True when this asked the run to stop; False when it cannot stop or was asked before."""
        if not self.can_stop or self.done.is_set() or self.stop_asked.is_set():
            return False
        self.stop_asked.set()
        self._wake.set()
        return True

    def interrupted_by(self, error):
        """The code ran on the caller's thread and was interrupted: it ended stopped."""
        self.stop_asked.set()
        self.stopped = True
        self.error = error
        self.done.set()

    def follow(self, report):
        """Until the code returns: ``report(text, progress)`` about every second once it has run
        for one (``progress``: the platform's part of ``text``, or None); ``report(None, None)``
        when the platform has said what the run is about to change (``headline``), and, after a Stop, the platform's cancel every half second. Run on a thread of its own."""
        shown = self.started + FOLLOW_AFTER_S
        cancelled = None
        asked_headline = self.run is not None and hasattr(self.run, "headline")
        while not self.done.is_set():
            now = time.monotonic()
            waits = [shown - now]
            if asked_headline and self.headline is None:
                self.headline = self._call_run("headline")
                if self.headline is None:
                    waits.append(HEADLINE_EVERY_S)
                elif not self.done.is_set():
                    report(None, None)
            if self.stop_asked.is_set():
                if cancelled is None or now - cancelled >= CANCEL_EVERY_S:
                    cancelled = now
                    self._call_run("cancel")
                waits.append(cancelled + CANCEL_EVERY_S - time.monotonic())
            if time.monotonic() >= shown:
                progress = self._call_run("progress")
                if self.done.is_set():
                    return
                if self.stop_asked.is_set():
                    report(stopping_text(progress), progress)
                else:
                    report(follow_text(time.monotonic() - self.started, progress), progress)
                shown += FOLLOW_EVERY_S * (1 + int((time.monotonic() - shown) // FOLLOW_EVERY_S))
                waits[0] = shown - time.monotonic()
            self._wake.wait(max(0.0, min(waits)))
            self._wake.clear()

    def _call_run(self, name):
        if self.run is None:
            return None
        try:
            return getattr(self.run, name)()
        except Exception:
            _log.warning("the platform's %s failed", name, exc_info=True)
            return None
