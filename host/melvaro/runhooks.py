"""How a platform takes part in the runs of generated code, so that the host needs no engine.

A platform registers one hook with ``register(hook)``. For every run the runner calls
``hook.begin(code, namespace)`` on the thread that starts the run (the notebook's), before the
code runs anywhere; the hook returns a ``Run`` for that run, or None when the run is none of its
business (the code then runs as it is, and cannot be stopped).

The runner uses a ``Run`` from three threads:

- the worker thread calls ``run.call(fn)`` once, which calls ``fn()`` and returns its result or
  raises its exception. Around it the platform carries over what the engine keeps per thread
  from the thread that called ``begin`` (the notebook's job group, properties, tags) and marks
  the run's own work so that ``cancel`` can find it;
- a follower thread calls ``run.progress()`` about every second for a short text of what the
  engine has done so far (None: nothing to say), and ``run.cancel()`` once Stop is asked, again
  every half second until ``call`` has returned: work that the run starts after a cancel is
  cancelled as well. Neither may take long; both may be called before ``call`` begins;
- after a stopped run the worker thread calls ``run.changes()`` once, after ``call`` has ended:
  one sentence on what the run changed (the table's version before and after), or None when
  that is not known;
- after a run whose exception the plug-in has no notification for, the runner calls
  ``run.explain(error)`` once: one line naming the cause and what to do (a killed engine, a full
  disk), which the form shows instead of the exception, or None when the cause is not known;
- after every run the worker thread calls ``run.outcome(error)`` once (``error`` None: the code
  returned), after ``changes``: an ``Outcome`` whose lines the form shows under the run's
  notification (what the run changed) and whose ``Action``s it offers as buttons (Undo, the next
  step a failure names), or None;
- the follower calls ``run.headline()`` from the start, a few times a second until it answers:
  a short text of what the run is about to change ("Replacing …"), which the busy form shows
  before its time and progress, or None while that is not known.

An ``Action`` runs as a run does: ``action.begin()`` gives its ``Run`` (None: it cannot be
stopped), whose ``call`` the worker thread calls with ``action.perform``, which returns one line
on what it did, or raises ``Refused`` with one line on why it did not.

Nothing here needs a third-party package, so a platform can register its hook on import.
"""

_hook = None


class Run:
    """One run as the platform sees it. This base class does nothing and cannot stop the run."""

    #: Whether ``cancel`` can stop the run's work; the form offers Stop only then.
    can_stop = False

    def call(self, fn):
        return fn()

    def cancel(self):
        pass

    def progress(self):
        return None

    def changes(self):
        return None

    def explain(self, error):
        return None

    def outcome(self, error):
        return None

    def headline(self):
        return None


class Refused(Exception):
    """An action that would not act (it would undo someone else's work, say): its one line."""


class Action:
    """A next step that the form offers under a run's notification, as a button.

    ``confirm``: None, or the question the form asks before it acts, with ``confirm_label`` on
    the button that goes on; ``then_run``: the form runs the code again once the step is done.
    """

    label = ""
    confirm = None
    confirm_label = "Go on"
    then_run = False

    def begin(self):
        return None

    def perform(self):
        raise NotImplementedError


class Outcome:
    """What a run changed, as ``lines`` of text, and the ``actions`` offered after it."""

    def __init__(self, lines=(), actions=()):
        self.lines = tuple(lines)
        self.actions = tuple(actions)

    def __repr__(self):
        return "Outcome(lines=%r, actions=%r)" % (self.lines, self.actions)


class RunHook:
    """What a platform registers; ``begin`` returns a ``Run`` or None."""

    def begin(self, code, namespace):
        return None


def register(hook):
    """Make ``hook`` the platform's hook (None: none); returns the hook it replaces."""
    global _hook
    previous, _hook = _hook, hook
    return previous


def registered():
    return _hook
