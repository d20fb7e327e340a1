"""What the main job shows on the terminal: its progress lines, the plug-in's notifications as
text, the line that shows while a write runs, and one line for each failure.

Every step (starting Spark, creating the database, the write, the read-back) ends a failure in
one line that names its cause and what to do, with the full text in a log file that the line names
(``runs.faults``, whose ``first_line`` is the first useful line of any error).
"""
import contextlib
import html
import re
import sys
import threading
import time

from ..base import access
from ..base.units import plural
from ..runs import faults
from .exits import EXIT_WRITE_FAILED, PROG, Refused, usage_error

# A write shows how long it has been running once it has taken this long.
PROGRESS_AFTER_S = 1.0
# Spark's time per column grows with the number of columns, its read-back's most (one row, on a
# warm engine, bench/wide_frames.py: 10,000 columns written and read back in 22 s, 20,000 in
# 57 s, 30,000 in 129 s; 50,000 were written in 51 s, then the read-back ran a 2 GB engine out
# of heap; 100,000 took 283 s to write and more than 300 s to read back): a frame wider than
# this is warned of before the write.
WIDE_COLUMNS = 10000
# The first line names this many of the frame's columns at most.
SHOWN_COLUMNS = 20
WIDE_TEXT = ("warning: the frame has %s columns; Spark takes about a minute to write and read "
             "back 20,000 (one row), 2 minutes 30,000, more than 9 minutes 100,000: fewer "
             "columns, or rows instead of columns, write in seconds")


def notification_text(message):
    """The HTML of a notification as terminal text.

    A ``<br>`` is a line break; the line break and indentation that follow it or a tag in the
    source are layout of the HTML, not text. The engine's text keeps its own line breaks and
    indentation. More than one blank line in a row is kept as one.
    """
    tag = r"</?(?:b|code|div)\b[^>]*>"  # only the markup notifications use
    text = re.sub(r"<br\s*/?>[ \t]*\n?[ \t]*", "\n", message)
    text = re.sub(r"(%s)[ \t]*\n[ \t]*" % tag, "\\1\n", text)
    text = re.sub(tag, "", text)
    text = html.unescape(text)
    text = re.sub(r"[ \t]+\n", "\n", text)
    text = re.sub(r"\n{3,}", "\n\n", text)
    return text.strip()


def progress(step, text):
    WriteProgress.clear_shown()
    print("[%s] %s" % (step, text), flush=True)


def fail(text):
    WriteProgress.clear_shown()
    print("%s: %s" % (PROG, text), file=sys.stderr, flush=True)


def failed(error, step, home=None, folder=None, table=None):
    """The Refused of a step that raised: the one line of its cause, the full text in a log."""
    line, _ = faults.describe(error, status=faults.jvm_status(error, home=home), home=home,
                              step=step, folder=folder, name=PROG, table=table)
    return Refused(EXIT_WRITE_FAILED, line)


def start_failed(error, head, step, home):
    """A session that did not start: the line of its cause, else ``head`` and the first line."""
    if isinstance(error, access.UntrustedPath):
        raise usage_error(str(error))
    line = faults.known_line(error, home, step, str(home), name=PROG,
                             status=faults.jvm_status(error))
    if line is None:
        line = faults.first_line(error)
        # The engine's own error says already that it did not start.
        fail(line if line.startswith(head) else "%s: %s" % (head, line))
        return EXIT_WRITE_FAILED
    raise Refused(EXIT_WRITE_FAILED, line)


@contextlib.contextmanager
def handled(step, home=None, folder=None):
    """Runs one step of the job so that whatever it raises ends the job with one line."""
    try:
        yield
    except Refused:
        raise
    except Exception as error:
        raise failed(error, step, home, folder) from None


class WriteProgress:
    """While a write takes longer than a second: the rows, the time so far and the engine's
    progress, as the form shows them (``runner.progress``).

    On a terminal one line is updated in place every second; in a log a line every ten seconds.
    """

    # The one being shown: any other line printed meanwhile clears it first.
    _current = None
    _lock = threading.Lock()

    def __init__(self, rows, runner=None, stream=sys.stdout):
        self.rows = rows
        self.runner = runner
        self.stream = stream
        self.tty = stream.isatty()
        self.done = threading.Event()
        self.shown = False
        self.thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self.started = time.monotonic()
        WriteProgress._current = self
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        WriteProgress._current = None
        self._clear()

    def _clear(self):
        with self._lock:
            if self.shown and self.tty:
                self.stream.write("\r\033[K")
                self.stream.flush()
            self.shown = False

    @classmethod
    def clear_shown(cls):
        current = cls._current
        if current is not None:
            current._clear()

    def line(self, elapsed):
        progress = getattr(self.runner, "progress", None)
        return "    writing %s, %d s so far%s" % (plural(self.rows, "row"), elapsed,
                                                  "; " + progress if progress else "")

    def _run(self):
        if self.done.wait(PROGRESS_AFTER_S):
            return
        step = 1.0 if self.tty else 10.0
        while True:
            line = self.line(time.monotonic() - self.started)
            with self._lock:
                if self.tty:
                    self.stream.write("\r" + line + "\033[K")
                else:
                    self.stream.write(line + "\n")
                self.stream.flush()
                self.shown = True
            if self.done.wait(step):
                return


def interrupted_text(result):
    """The one line for a Ctrl-C during the write: whether, and how, the table changed."""
    if result is None or result.status != "stopped":
        return "interrupted"
    if result.exception is None:
        head = "interrupted after the write was done"
    else:
        head = "interrupted: the write was stopped"
    return "%s. %s" % (head, result.changes or "Whether the table changed is not known.")


def write_failed(error, home, warehouse, table=None):
    """The write raised: the line of its cause, else Spark's own first line; both name the
    log that holds the full text."""
    status = faults.jvm_status(error, home=home)
    line = faults.known_line(error, home, "the write", warehouse, table, PROG, status)
    if line is not None:
        fail(line)
        return EXIT_WRITE_FAILED
    _, log = faults.describe(error, status=status, home=home, step="the write", name=PROG)
    where = " (full text: %s)" % log if log else ""
    said = "%s: %s" % (type(error).__name__, faults.first_line(error))
    fail("the write failed, and the plug-in has no message for this error:\n%s%s"
          % (faults.shortened(said, max(120, faults.LINE_LIMIT - len(where))), where))
    return EXIT_WRITE_FAILED


def show_frame(frame, source):
    """The job's first line: the frame's size and columns; a frame wide enough to take minutes is
    warned of first."""
    columns = len(frame.columns)
    if columns > WIDE_COLUMNS:
        fail(WIDE_TEXT % format(columns, ","))
    names = ", ".join(map(str, frame.columns[:SHOWN_COLUMNS]))
    if columns > SHOWN_COLUMNS:  # a wide frame's names would fill the screen
        names += " and %s more" % format(columns - SHOWN_COLUMNS, ",")
    progress("1/4", "Data frame (%s): %s, %s %s" % (source, plural(len(frame), "row"),
                                                    "column" if columns == 1 else "columns", names))
