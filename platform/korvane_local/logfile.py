"""The records of py4j's and the platform's loggers go to a file in the warehouse's logs folder.

Nothing of them reaches the terminal: with no logging set up, Python prints a logger's warnings
and errors on stderr, and py4j logs each call that lost its JVM with a traceback. py4j also logs
some of it through the root logger (``logging.exception``), which would set up the root logger
to print on stderr; those calls are sent to py4j's own logger instead. The root logger and its
handlers, the user's, are left as they are.
"""
import datetime
import logging
import os

from . import access, faults

LOGGERS = ("py4j", "korvane_local")
_state = {"handler": None, "folder": None}


class _PrivateFileHandler(logging.FileHandler):
    """A log file readable by its owner only, opened at its first record."""

    def __init__(self, path):
        super().__init__(path, encoding="utf-8", delay=True)

    def _open(self):
        fd = os.open(self.baseFilename, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        return open(fd, "a", encoding=self.encoding, errors=self.errors)

    def handleError(self, record):
        pass  # a log that cannot be written is no reason to print on the terminal


class _OwnLogging:
    """The ``logging`` module as py4j's gateway module sees it, its module-level calls on py4j's logger."""

    def __init__(self, name):
        self._logger = logging.getLogger(name)

    def __getattr__(self, name):
        if name in ("debug", "info", "warning", "warn", "error", "exception", "critical", "log"):
            return getattr(self._logger, "warning" if name == "warn" else name)
        return getattr(logging, name)


def _own_root_calls():
    try:
        from py4j import java_gateway
    except ImportError:
        return
    if not isinstance(java_gateway.logging, _OwnLogging):
        java_gateway.logging = _OwnLogging("py4j.java_gateway")


def to_file(home=None):
    """Sends the records of py4j and of the platform to ``<home>/logs/python-….log`` (0600);
    returns the file's path. Once per warehouse and process."""
    folder = faults.log_folder(home)
    if _state["folder"] == folder:
        return _state["handler"].baseFilename
    try:
        access.owned_dir(folder)  # and the warehouse folder above it, when new
    except OSError:
        pass  # the handler stays silent
    now = datetime.datetime.now(datetime.timezone.utc)
    name = "python-%s-%d.log" % (now.strftime("%Y%m%d-%H%M%S"), os.getpid())
    handler = _PrivateFileHandler(os.path.join(folder, name))
    handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(name)s: %(message)s"))
    old = _state["handler"]
    for logger_name in LOGGERS:
        logger = logging.getLogger(logger_name)
        if old is not None:
            logger.removeHandler(old)
        logger.addHandler(handler)
        logger.propagate = False
    if old is not None:
        old.close()
    _state.update(handler=handler, folder=folder)
    _own_root_calls()
    return handler.baseFilename
