"""An engine JVM that waits on memory, said in the engine's log while it lasts.

When the machine runs short of memory, the kernel takes back the pages of the JVM's mapped files
(its jars, its class archive, libjvm) and reads them in again on the next touch: every thread
then waits on the disk, and a write that takes a second takes minutes with no Spark event at all.
The JVM's major page faults tell it: none while it runs normally (its files stay in memory), many
per second then, while the machine's available memory is low (a first start after boot faults its
files in too, with memory to spare: not said). The supervisor samples both once a second.
"""
import collections

WINDOW_S = 10.0
# Major page faults within the window that mean the JVM waits on memory (0 when it does not),
# with less than this share of the machine's memory available.
FAULTS = 1000
LOW_MEMORY = 0.1


def sample(pid):
    """The JVM's major page faults so far (Linux), or None where they cannot be read."""
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii", errors="replace") as stat:
            # After the command's closing parenthesis: state, ppid, … majflt is the tenth field.
            return int(stat.read().rsplit(")", 1)[1].split()[9])
    except (OSError, IndexError, ValueError):
        return None


def available_memory():
    """(available, total) bytes of the machine's memory (MemAvailable, MemTotal), or None."""
    found = {}
    try:
        with open("/proc/meminfo", encoding="ascii") as info:
            for line in info:
                key, _, value = line.partition(":")
                if key in ("MemAvailable", "MemTotal"):
                    found[key] = int(value.split()[0]) * 1024
    except (OSError, IndexError, ValueError):
        return None
    if len(found) < 2:
        return None
    return found["MemAvailable"], found["MemTotal"]


class StallWatch:
    """Says once when the JVM starts waiting on memory, and once when it no longer does."""

    def __init__(self, say, window=WINDOW_S, faults=FAULTS):
        self._say = say
        self._window = window
        self._faults = faults
        self._samples = collections.deque()
        self._since = None

    def feed(self, now, faults, memory=None):
        """One sample: the JVM's major page faults so far, (available, total) memory or None."""
        if faults is None:
            return
        self._samples.append((now, faults))
        while now - self._samples[0][0] > self._window:
            self._samples.popleft()
        seen = faults - self._samples[0][1]
        short = memory is None or memory[0] < memory[1] * LOW_MEMORY
        if self._since is None and seen >= self._faults and short:
            self._since = now
            said = (", %d MB of the machine's %d MB available" % (memory[0] >> 20, memory[1] >> 20)
                    if memory is not None else "")
            self._say("the JVM waits on memory: %d major page faults in the last %.0f s%s; "
                      "its calls may take minutes until the machine has memory again"
                      % (seen, now - self._samples[0][0], said))
        elif self._since is not None and seen < self._faults // 10:
            self._say("the JVM no longer waits on memory (it did for %.0f s)" % (now - self._since))
            self._since = None
