"""The main job (``python -m korvane_local.demo``) as a subprocess, and a bounded wait.

One way to start the job for every test that runs it, so that a change of how it is started
(an interpreter option, an environment) is made once; one wait for what happens by itself (a
process ending, a file appearing), which turns a hang into a failure that says what it waited for.
"""
import subprocess
import sys
import time


def demo_command(*args, prefix=()):
    """The command line of the main job with ``args``; ``prefix`` runs it under another program."""
    return [*prefix, sys.executable, "-m", "korvane_local.demo", *(str(arg) for arg in args)]


def run_demo(*args, timeout, prefix=(), **options):
    """The main job run to its end: its CompletedProcess, output as text."""
    return subprocess.run(demo_command(*args, prefix=prefix), capture_output=True, text=True,
                          timeout=timeout, **options)


def start_demo(*args, prefix=(), **options):
    """The main job started, its stdout and stderr as text pipes."""
    return subprocess.Popen(demo_command(*args, prefix=prefix), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **options)


def wait_until(condition, what, seconds, interval=0.1):
    """Returns once ``condition()`` is true; fails the test after ``seconds``."""
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "still not %s after %g s" % (what, seconds)
        time.sleep(interval)
