"""A class-data archive (AppCDS) of the Spark JVM's classes: about half of a cold start is loading them.

The engine's first JVM writes the archive when it exits (``-XX:ArchiveClassesAtExit``); later JVMs
map it (``-XX:SharedArchiveFile``). The archive is named by a hash of the JDK and of Spark's class
path, so another JDK or another pyspark gets its own. One that does not fit is never an error: a
file that fails the checks here is removed and made again by the JVM that starts next, and one the
JVM declines anyway (it then runs without) is removed once the engine sees it unmapped.
"""
import hashlib
import json
import os
import shutil
import sys
import time
import uuid
from pathlib import Path

from ..base import settings as platform_settings
from ..base.paths import CHECKOUT_OWN_FILES_JAR
from ..system import processes

DIR_ENV = platform_settings.env_of("cds_dir")
ENABLED_ENV = platform_settings.env_of("cds")
# First four bytes of a dynamic archive made by HotSpot (CDS_DYNAMIC_ARCHIVE_MAGIC).
_MAGIC = (0xF00BABA8).to_bytes(4, "little")
# The archive's own warnings (classes it skips) would land in the engine's log at every exit.
QUIET = ["-Xlog:cds=off", "-Xlog:cds+dynamic=off"]


def java_binary(settings=None):
    home = (settings or platform_settings.load()).java_home
    java = os.path.join(home, "bin", "java") if home else shutil.which("java")
    return os.path.realpath(java) if java else None


def archive_dir(settings=None):
    folder = (settings or platform_settings.load()).cds_dir
    return Path(folder) if folder else Path(sys.prefix) / "var" / "korvane-local" / "cds"


def fingerprint(java=None, settings=None):
    """A hash of the JDK (its binary and release file), of the path of the own-files jar that
    heads the JVM's class path, and of pyspark's jars (names, sizes, times).

    The JVM refuses an archive made with another class path: without the jar's path, checkouts
    that share a virtual environment would each remove and make again the other's archive. A jar
    built again at the same path is found by the JVM's own check (the archive is made again)."""
    import pyspark

    settings = settings or platform_settings.load()
    java = java or java_binary(settings)
    if not java:
        return None
    digest = hashlib.sha256()
    release = Path(java).resolve().parent.parent / "release"
    for path in (Path(java), release):
        try:
            stat = path.stat()
            digest.update(("%s %d %d\n" % (path, stat.st_size, stat.st_mtime_ns)).encode())
        except OSError:
            digest.update(("%s missing\n" % path).encode())
    own_files = Path(settings.own_files_jar or str(CHECKOUT_OWN_FILES_JAR)).resolve()
    digest.update(("class path %s\n" % own_files).encode())
    jars = Path(pyspark.__file__).resolve().parent / "jars"
    for entry in sorted(os.scandir(str(jars)), key=lambda e: e.name):
        stat = entry.stat()
        digest.update(("%s %d %d\n" % (entry.name, stat.st_size, stat.st_mtime_ns)).encode())
    return digest.hexdigest()[:16]


def archive_path(settings=None):
    """Where the archive of this JDK and class path lives, or None when archives are off."""
    settings = settings or platform_settings.load()
    if not settings.cds:
        return None
    name = fingerprint(settings=settings)
    return archive_dir(settings) / ("spark-%s.jsa" % name) if name else None


def _sidecar(archive):
    return archive.with_suffix(".json")


def fits(archive):
    """The file is a whole archive as the JVM wrote it: magic number, size and time on record."""
    try:
        stat = archive.stat()
        with open(str(archive), "rb") as stream:
            magic = stream.read(4)
        record = json.loads(_sidecar(archive).read_text())
    except (OSError, ValueError):
        return False
    return (magic == _MAGIC and record.get("size") == stat.st_size
            and record.get("mtime_ns") == stat.st_mtime_ns)


def discard(archive):
    for path in (archive, _sidecar(archive)):
        try:
            path.unlink()
        except FileNotFoundError:
            pass


class ArchiveUse:
    """The Java options for one JVM start, and what to do after it exits.

    ``state`` is "used" (the archive is mapped), "making" (the JVM writes it at exit), "did not fit"
    (a bad file was removed; this JVM makes a new one) or "off". ``options`` is a list, one option
    an item: the archive's path may hold spaces.
    """

    def __init__(self, archive=None, state="off", options=(), pending=None):
        self.archive = archive
        self.state = state
        self.options = list(options)
        self.pending = pending

    def finish(self, clean_exit=True):
        """After the JVM exited: the archive it wrote becomes the one later JVMs use.

        A JVM killed while writing leaves part of a file: that is thrown away.
        """
        pending, self.pending = self.pending, None
        if pending is None or not pending.exists():
            return False
        if not clean_exit or pending.stat().st_size == 0:
            pending.unlink()
            return False
        os.replace(str(pending), str(self.archive))
        stat = self.archive.stat()
        _sidecar(self.archive).write_text(json.dumps({"size": stat.st_size,
                                                      "mtime_ns": stat.st_mtime_ns}))
        return True

    def mapped_by(self, pid):
        """True when the process has the archive mapped (the JVM accepted it)."""
        return processes.maps_file(pid, self.archive)


# A JVM writes its archive in well under this; an older part file is one nobody will finish.
LEFTOVER_AGE_S = 15 * 60


def _remove_leftovers(archive):
    """Part files of JVMs that ended before their launcher could keep the archive."""
    now = time.time()
    for part in archive.parent.glob(archive.name + ".*.tmp"):
        try:
            if now - part.stat().st_mtime > LEFTOVER_AGE_S:
                part.unlink()
        except OSError:
            pass


def prepare(make=True, settings=None):
    """The archive's options for a JVM about to start; ``make`` lets it write one at exit."""
    try:
        archive = archive_path(settings)
    except platform_settings.SettingError:
        raise
    except Exception:  # no pyspark or no java: the JVM's own start reports that
        return ArchiveUse()
    if archive is None:
        return ArchiveUse()
    _remove_leftovers(archive)
    if archive.exists() or _sidecar(archive).exists():
        if fits(archive):
            return ArchiveUse(archive, "used", ["-XX:SharedArchiveFile=%s" % archive] + QUIET)
        discard(archive)
        state = "did not fit"
    else:
        state = "making"
    if not make:
        return ArchiveUse(archive, "off")
    try:
        archive.parent.mkdir(parents=True, exist_ok=True)
    except OSError:
        return ArchiveUse()
    if not os.access(str(archive.parent), os.W_OK):
        return ArchiveUse()
    pending = archive.parent / ("%s.%s.tmp" % (archive.name, uuid.uuid4().hex[:8]))
    return ArchiveUse(archive, state, ["-XX:ArchiveClassesAtExit=%s" % pending] + QUIET, pending)
