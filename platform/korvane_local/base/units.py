"""Durations, sizes and switches: parsed as users write them, shown as the platform's lines say them."""
import re

_DURATION = re.compile(r"\s*(\d+(?:\.\d+)?)\s*([smh]?)\s*")
_SIZE = re.compile(r"\s*(\d+)\s*([bkmgt]?)b?\s*")
_SIZE_UNITS = {"": 1, "b": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30, "t": 1 << 40}


def parse_duration(text):
    """Seconds from '1800', '90s', '30m', '2h' or '0'."""
    found = _DURATION.fullmatch(str(text))
    if not found:
        raise ValueError("not a duration: %r (use seconds, or 90s, 30m, 2h)" % (text,))
    return float(found.group(1)) * {"": 1, "s": 1, "m": 60, "h": 3600}[found.group(2)]


def format_duration(seconds):
    """'45s', '1m30s', '30 min', '1h01m', '2h': whole units alone, else down to the next unit."""
    seconds = int(seconds)
    if seconds >= 60 and seconds % 60 == 0:
        return "%dh" % (seconds // 3600) if seconds % 3600 == 0 else "%d min" % (seconds // 60)
    if seconds >= 3600:
        return "%dh%02dm" % (seconds // 3600, seconds // 60 % 60)
    return "%dm%02ds" % (seconds // 60, seconds % 60) if seconds >= 60 else "%ds" % seconds


ON_WORDS = ("1", "true", "yes", "on")
OFF_WORDS = ("0", "false", "no", "off")


def parse_switch(text):
    """True or False from one of ON_WORDS or OFF_WORDS, in any case; ValueError otherwise."""
    word = str(text).strip().lower()
    if word in ON_WORDS:
        return True
    if word in OFF_WORDS:
        return False
    raise ValueError("not on or off: %r (use %s, or %s)" % (text, "/".join(ON_WORDS),
                                                            "/".join(OFF_WORDS)))


def parse_size(text):
    """Bytes in a JVM size such as ``4g``, ``512m`` or ``4096``; ValueError otherwise."""
    found = _SIZE.fullmatch(str(text).lower())
    if not found:
        raise ValueError("not a memory size: %r (examples: 4g, 512m)" % (text,))
    return int(found.group(1)) * _SIZE_UNITS[found.group(2)]


def format_size(size):
    """A heap size as the JVM's settings count it: '512 MiB', '1.5 GiB'."""
    if size >= 1 << 30:
        return "%.1f GiB" % (size / (1 << 30))
    return "%d MiB" % max(1, round(size / (1 << 20)))


def format_bytes(count):
    """A file or disk size as disks count it: '12 bytes', '3.4 KB', '1.5 GB'."""
    for unit, size in (("GB", 1e9), ("MB", 1e6), ("KB", 1e3)):
        if count >= size:
            return "%.1f %s" % (count / size, unit)
    return plural(count, "byte")


def plural(count, word):
    """'1 file', '12,345 rows'."""
    return "%s %s%s" % (format(count, ","), word, "" if count == 1 else "s")
