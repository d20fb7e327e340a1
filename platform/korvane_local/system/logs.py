"""The platform's log files: private to their owner, in the warehouse's logs folder, pruned.

Nothing of the platform's records reaches the terminal: with no logging set up, Python prints a
logger's warnings and errors on stderr. ``to_file`` sends the records of the named loggers to one
file per process; ``write_log`` keeps the full text of one failure, whose line names the file.
Each adds to a folder that nobody cleans, so both prune what is old or beyond a count first; a log
that grows for an engine's whole life (``rotate``) is moved aside when it is large.
"""
import datetime
import itertools
import logging
import os
import re
import time

from ..base import access
from ..base.paths import log_folder

LOGGERS = ("py4j", "korvane_local")
# Per kind of log (the name before its time stamp): the newest files kept, and the age after
# which any goes; a failure's log stays long enough to be read and sent on.
KEEP_FILES = 100
KEEP_DAYS = 14
ROTATE_BYTES = 8 << 20
_state = {"handler": None, "folder": None}
_written = itertools.count(1)


class _PrivateFileHandler(logging.FileHandler):
    """A log file readable by its owner only, opened at its first record."""

    def __init__(self, path):
        super().__init__(path, encoding="utf-8", delay=True)
        self._made = False

    def _open(self):
        # Made new (no file or link of anyone else's there), then only added to.
        flags = os.O_WRONLY | os.O_APPEND | (os.O_CREAT if self._made else os.O_CREAT | os.O_EXCL)
        fd = access.open_private(self.baseFilename, flags, what="the log file")
        self._made = True
        return open(fd, "a", encoding=self.encoding, errors=self.errors)

    def handleError(self, record):
        pass  # a log that cannot be written is no reason to print on the terminal


def _stamp():
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y%m%d-%H%M%S-") + "%03d" % (now.microsecond // 1000)


def prune(folder, kind, keep=KEEP_FILES, days=KEEP_DAYS, now=None):
    """Removes ``<kind>-<date>-….log`` files of ``folder`` beyond the ``keep`` newest or older than
    ``days``; returns how many went. Files of other names, and folders, stay."""
    now = time.time() if now is None else now
    try:
        # The kind is all before the time stamp: "korvane" is not "korvane-run".
        named = re.compile(r"%s-\d{8}-.*\.log$" % re.escape(kind))
        entries = [entry for entry in os.scandir(folder)
                   if named.match(entry.name) and entry.is_file(follow_symlinks=False)]
    except OSError:
        return 0
    dated = []
    for entry in entries:
        try:
            dated.append((entry.stat(follow_symlinks=False).st_mtime, entry.path))
        except OSError:
            continue
    dated.sort(reverse=True)
    removed = 0
    for index, (mtime, path) in enumerate(dated):
        if index >= keep or now - mtime > days * 86400:
            try:
                os.unlink(path)
                removed += 1
            except OSError:
                pass
    return removed


def rotate(path, limit=ROTATE_BYTES):
    """Moves ``path`` to ``path.1`` (replacing an older one) once it holds ``limit`` bytes."""
    try:
        if os.path.getsize(path) >= limit:
            os.replace(path, "%s.1" % path)
            return True
    except OSError:
        pass
    return False


def to_file(home=None, loggers=LOGGERS):
    """Sends the records of ``loggers`` to ``<home>/logs/python-….log`` (0600), without passing
    them on to the root logger (the user's); returns the file's path. Once per warehouse and
    process. A log folder that another user could have made (one in the shared temporary
    folder, with no warehouse) is refused: access.UntrustedPath."""
    folder = log_folder(home)
    if _state["folder"] == folder:
        return _state["handler"].baseFilename
    try:
        access.owned_dir(folder, "the log folder")  # and the warehouse folder above it, when new
    except access.UntrustedPath:
        raise
    except OSError:
        pass  # a folder that cannot be made: the handler stays silent
    prune(folder, "python")
    name = "python-%s-%d.log" % (_stamp(), os.getpid())
    handler = _PrivateFileHandler(os.path.join(folder, name))
    handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(name)s: %(message)s"))
    old = _state["handler"]
    for logger_name in loggers:
        logger = logging.getLogger(logger_name)
        if old is not None:
            logger.removeHandler(old)
        logger.addHandler(handler)
        logger.propagate = False
    if old is not None:
        old.close()
    _state.update(handler=handler, folder=folder)
    return handler.baseFilename


def write_log(text, home=None, name="korvane"):
    """Writes ``text`` to a new log file and returns its path; a full disk moves it to /tmp."""
    # The count: two failures within a millisecond keep a log each.
    file_name = "%s-%s-%d-%d.log" % (name, _stamp(), os.getpid(), next(_written))
    for folder in dict.fromkeys([log_folder(home), log_folder(None)]):
        path = os.path.join(folder, file_name)
        try:
            access.owned_dir(folder, "the log folder")
            prune(folder, name, keep=KEEP_FILES - 1)
            with os.fdopen(access.open_new(path), "w", encoding="utf-8") as stream:
                stream.write(text)
            return path
        except OSError:
            try:
                os.unlink(path)
            except OSError:
                pass
            continue
    return None
