"""A write that lost to another writer's commit: which table, which write won, and what to do.

Delta commits optimistically: a write whose table was changed by another commit in the meantime,
in a way its own commit cannot be reconciled with, is refused with one of the exceptions of
``io.delta.exceptions``. Nothing of the losing write was committed, so running it again is safe.
They are told apart from everything else by their Java class names or Delta's error classes,
which the error's text keeps whether it came through py4j or through Spark Connect.
"""
import json
import re

_CLASSES = ("ConcurrentAppendException", "ConcurrentDeleteReadException",
            "ConcurrentDeleteDeleteException", "ConcurrentTransactionException",
            "ConcurrentWriteException", "MetadataChangedException", "ProtocolChangedException",
            "DeltaConcurrentModificationException")
_CONFLICT = re.compile(r"io\.delta\.exceptions\.(?:%s)\b|\[DELTA_(?:CONCURRENT_[A-Z_]+|"
                       r"METADATA_CHANGED|PROTOCOL_CHANGED)[\].]" % "|".join(_CLASSES))
# "a concurrent WRITE added data to table spark_catalog.default.t committed at version 3",
# "a concurrent DELETE deleted data from table x (committed at version 3)".
_CONCURRENT = re.compile(r"a concurrent (?P<operation>[A-Z][A-Z ]*?) (?:added|deleted) data "
                         r"(?:to|from) table (?P<table>\S+?) \(?committed at version "
                         r"(?P<version>\d+)")
_METADATA_TABLE = re.compile(r"The metadata of the Delta table (\S+) has been changed")
_CONFLICTING = re.compile(r"Conflicting commit: (\{.*)")
_NEW_TABLE = "multiple writers are writing to an empty directory"
# Sessions of one engine share its Delta log cache: another session's commit replaces the
# table's snapshot and drops the blocks of the old one that this write's job was reading.
_DROPPED_BLOCK = re.compile(r"Block (rdd_\d+_\d+) does not exist")


def is_conflict(text):
    return _CONFLICT.search(text) is not None or _DROPPED_BLOCK.search(text) is not None


def _winner(text):
    """(operation, version) of the commit that won, as far as Delta's message says."""
    found = _CONCURRENT.search(text)
    if found:
        return found.group("operation"), int(found.group("version"))
    found = _CONFLICTING.search(text)
    if found:
        try:
            commit = json.JSONDecoder().raw_decode(found.group(1))[0]
        except ValueError:
            commit = {}
        version = commit.get("version")
        return commit.get("operation"), version if isinstance(version, int) else None
    return None, None


def _table(text, table):
    found = _CONCURRENT.search(text)
    name = found.group("table") if found else None
    if name is None:
        found = _METADATA_TABLE.search(text)
        name = found.group(1) if found else None
    if name:
        # The session catalog's own prefix says nothing the user typed.
        return re.sub(r"^spark_catalog\.", "", name)
    return table


def describe(text, table=None):
    """The line for a write that lost to another commit, or None when ``text`` is no such error.

    ``table`` names the table the write was for, where Delta's message does not."""
    if not is_conflict(text):
        return None
    operation, version = _winner(text)
    name = _table(text, table)
    what = "the table %s" % name if name else "the table"
    dropped = _DROPPED_BLOCK.search(text)
    if dropped and not _CONFLICT.search(text):
        # Spark says nothing of when the block went: before or after this write's commit.
        return ("another write on this warehouse's engine changed %s while this one ran (the "
                "state of the table that this write read went with it: Spark's block %s); see "
                "whether this write was committed (DESCRIBE HISTORY), and run it again"
                % (what, dropped.group(1)))
    if _NEW_TABLE in text:
        head = "another write created %s while this one was creating it" % what
    else:
        head = "another write committed to %s while this one ran" % what
    other = []
    if operation:
        other.append(operation)
    if version is not None:
        other.append("Delta version %d" % version)
    if other:
        head += " (%s)" % ", ".join(other)
    return "%s; nothing of this write was committed: run it again" % head
