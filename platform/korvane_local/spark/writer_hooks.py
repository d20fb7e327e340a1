"""Calls around pyspark's writes: one wrapper per method of a writer class (``save``,
``saveAsTable``, ``insertInto``), put on the class once per process, runs the hooks added for it.

A hook is ``hook(writer, write)``: ``write()`` runs the hooks inside it and then the write itself.
Every write of every session goes through the wrapper, so a hook acts only for the sessions and
frames the platform set up and otherwise just returns ``write()``.
"""
import functools
import threading

METHODS = ("saveAsTable", "save", "insertInto")
# Ranks: the lower runs further out. The scratch files of a frame go once the write has failed
# and the inner hooks have cleaned up on the engine.
SCRATCH_FILES = 0
OWN_FILES = 10
DEAD_DRIVER = 20

_hooks = {}  # writer class -> [(rank, hook)], outermost first
_lock = threading.Lock()


def add(writer_class, rank, hook):
    """Run ``hook`` around every write of ``writer_class``; adding the same hook again does nothing."""
    with _lock:
        hooks = _hooks.get(writer_class)
        if hooks is None:
            hooks = _hooks[writer_class] = []
            for name in METHODS:
                setattr(writer_class, name, _wrapped(writer_class, getattr(writer_class, name)))
        if all(added is not hook for _, added in hooks):
            # A new list: writes running meanwhile keep the one they took.
            _hooks[writer_class] = sorted(hooks + [(rank, hook)], key=lambda entry: entry[0])


def _wrapped(writer_class, method):
    @functools.wraps(method)
    def write(self, *args, **kwargs):
        call = functools.partial(method, self, *args, **kwargs)
        for _, hook in reversed(_hooks[writer_class]):
            call = functools.partial(hook, self, call)
        return call()

    return write
