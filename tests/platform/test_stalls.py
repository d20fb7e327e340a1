"""An engine JVM that waits on memory is said once in the engine's log, and once when it ends."""
import os

import pytest

from korvane_local.spark.engine import stalls

# (seconds, major page faults so far) once a second; what the log says, at which second.
CASES = {
    "runs normally": ([(t, 40) for t in range(30)], []),
    "a burst at start-up, then nothing": ([(0, 0), (1, 300), (2, 600)] + [(t, 600) for t in range(3, 30)], []),
    "waits on memory, then has it again": (
        [(t, 40) for t in range(5)] + [(t, 40 + 400 * (t - 4)) for t in range(5, 25)]
        + [(t, 40 + 400 * 20) for t in range(25, 45)],
        [(7, "the JVM waits on memory: 1200 major page faults in the last 7 s, 512 MB of the "
             "machine's 24576 MB available; its calls may take minutes until the machine has "
             "memory again"),
         (34, "the JVM no longer waits on memory (it did for 27 s)")]),
}


@pytest.mark.parametrize("name", CASES)
@pytest.mark.parametrize("available_mb", [512, 8192], ids=["memory short", "memory to spare"])
def test_a_jvm_waiting_on_memory_is_said_once_while_it_lasts(name, available_mb):
    """Faults with memory to spare are files read the first time (a start after boot): not said."""
    samples, want = CASES[name]
    said = []
    now = {"t": 0}
    watch = stalls.StallWatch(lambda line: said.append((now["t"], line)))
    for t, faults in samples:
        now["t"] = t
        watch.feed(float(t), faults, (available_mb << 20, 24576 << 20))
    assert said == (want if available_mb == 512 else [])


def test_this_process_page_faults_and_the_machines_memory_are_read():
    assert isinstance(stalls.sample(os.getpid()), int)
    assert stalls.sample(2 ** 22 + 12345) is None  # no such process
    available, total = stalls.available_memory()
    assert 0 < available <= total
