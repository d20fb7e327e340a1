"""An engine JVM that waits on memory, said in the engine's log while it lasts.

When the machine runs short of memory, the kernel takes back the pages of the JVM's mapped files
(its jars, its class archive, libjvm) and reads them in again on the next touch: every thread
then waits on the disk, and a write that takes a second takes minutes with no Spark event at all.
The JVM's major page faults tell it: none while it runs normally (its files stay in memory), many
per second then, while the machine's available memory is low (a first start after boot faults its
files in too, with memory to spare: not said). A JVM in a memory group with a limit (a container,
a systemd slice) thrashes the same way with the machine's memory to spare: the group's limit, less
what it holds and cannot give back, counts as well. The supervisor samples both once a second.
"""
import collections
import os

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


CGROUP_ROOT = "/sys/fs/cgroup"


def available_memory(pid=None, root=CGROUP_ROOT, proc="/proc"):
    """(available, total, where) bytes of memory of the machine or, when it is tighter, of the
    memory group of ``pid`` (with its ancestors); None when the machine's cannot be read."""
    machine = _machine_memory()
    if machine is None:
        return None
    best = machine + ("machine",)
    groups = _read(os.path.join(proc, str(pid), "cgroup")) if pid is not None else None
    for available, limit in _group_memory(groups or "", root):
        if available * best[1] < best[0] * limit:
            best = (available, limit, "memory group")
    return best


def _machine_memory():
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


def _read(path):
    try:
        with open(path, encoding="ascii") as handle:
            return handle.read()
    except (OSError, ValueError):
        return None


def _stat(text, key):
    for line in (text or "").splitlines():
        name, _, value = line.partition(" ")
        if name == key and value.strip().isdigit():
            return int(value)
    return 0


def _group_memory(groups, root):
    """(available, limit) of each memory group with a limit that a process is in (``groups``: its
    /proc/<pid>/cgroup), its own first: the limit less what the group holds, its inactive file
    pages (which it gives back first) not counted."""
    found = []
    for line in groups.splitlines():
        _, controllers, path = line.split(":", 2) if line.count(":") >= 2 else ("", "", "")
        if controllers == "":  # the unified hierarchy (v2)
            names, base = ("memory.max", "memory.current", "inactive_file"), root
        elif "memory" in controllers.split(","):
            names = ("memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file")
            base = os.path.join(root, "memory")
        else:
            continue
        parts = [p for p in path.split("/") if p and p != ".."]
        for depth in range(len(parts), -1, -1):
            folder = os.path.join(base, *parts[:depth])
            limit = (_read(os.path.join(folder, names[0])) or "").strip()
            usage = (_read(os.path.join(folder, names[1])) or "").strip()
            if not (limit.isdigit() and usage.isdigit()):
                continue  # "max", or no such file: no limit here
            inactive = _stat(_read(os.path.join(folder, "memory.stat")), names[2])
            found.append((max(0, int(limit) - int(usage) + inactive), int(limit)))
    return found


class StallWatch:
    """Says once when the JVM starts waiting on memory, and once when it no longer does."""

    def __init__(self, say, window=WINDOW_S, faults=FAULTS):
        self._say = say
        self._window = window
        self._faults = faults
        self._samples = collections.deque()
        self._since = None
        self._text = None

    @property
    def waiting(self):
        """What the last line said while the JVM waits on memory; None when it does not."""
        return self._text

    def feed(self, now, faults, memory=None):
        """One sample: the JVM's major page faults so far, (available, total, where) memory (of
        :func:`available_memory`) or None."""
        if faults is None:
            return
        self._samples.append((now, faults))
        while now - self._samples[0][0] > self._window:
            self._samples.popleft()
        seen = faults - self._samples[0][1]
        short = memory is None or memory[0] < memory[1] * LOW_MEMORY
        if self._since is None and seen >= self._faults and short:
            self._since = now
            where = memory[2] if memory is not None else "machine"
            said = (", %d MB of the %s's %d MB available"
                    % (memory[0] >> 20, where, memory[1] >> 20) if memory is not None else "")
            self._text = "%d major page faults in the last %.0f s%s" % (
                seen, now - self._samples[0][0], said)
            self._say("the JVM waits on memory: %s; its calls may take minutes until the %s has "
                      "memory again" % (self._text, where))
        elif self._since is not None and seen < self._faults // 10:
            self._say("the JVM no longer waits on memory (it did for %.0f s)" % (now - self._since))
            self._since = None
            self._text = None
