"""Waiting for something to become true, with a deadline."""
import time


def wait_until(check, timeout, interval=0.1, stop=None):
    """Calls ``check()`` until it returns something true or ``timeout`` seconds have passed; returns
    its last result. ``stop()`` true ends the wait early (what is waited for cannot come any more).
    ``check`` is always called at least once, and once more at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result or (stop is not None and stop()):
            return result
        left = deadline - time.monotonic()
        if left <= 0:
            return result
        time.sleep(min(interval, left))


class Deadline:
    """A point in time that several waits share: ``left()`` seconds, ``passed()``."""

    def __init__(self, timeout):
        self.at = time.monotonic() + timeout

    def left(self):
        return max(0.0, self.at - time.monotonic())

    def passed(self):
        return time.monotonic() >= self.at
