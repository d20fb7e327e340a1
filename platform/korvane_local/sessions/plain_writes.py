"""A write typed in a notebook line on the warehouse engine removes, when it fails, the data files
its own tasks created: a write that lost to another session's commit leaves none behind.

The form's runs and the main job keep a list of their own files (``own_files``); a line such as
``df.write.saveAsTable("t")`` typed by the user has neither. Each call of the Connect writer's
``saveAsTable``, ``save`` and ``insertInto`` on a session of the platform's gets a job tag and a
list of its own for its duration. Inside a form run or the main job their list already holds the
call's files, and nothing is added.
"""
import uuid

from ..spark import own_files, pyspark_internals, writer_hooks

CALL_TAG_PREFIX = "korvane-write-"
# Tags of the form's runs (runs.TAG_PREFIX), whose own list covers their lines.
_RUN_TAG_PREFIX = "korvane-run-"


def install():
    """Puts the own-files list around the Connect writer's writes, once per process; it acts only
    for sessions that ``file_route.install`` has set up with a local warehouse."""
    from pyspark.sql.connect.readwriter import DataFrameWriter

    writer_hooks.add(DataFrameWriter, writer_hooks.OWN_FILES, _with_own_files)


def _listed_already(spark):
    if any(tag.startswith(_RUN_TAG_PREFIX) for tag in spark.getTags()):
        return True
    return spark.conf.get(own_files.SETTING, None) is not None


def _start(spark):
    """The call's list and tag, or (None, None) where none can be kept."""
    route = getattr(spark, "_korvane_file_route", None)
    home = getattr(route, "home", None)
    settings = getattr(spark, "_korvane_settings", None)
    if home is None or own_files.jar(settings) is None:
        return None, None
    try:
        if _listed_already(spark):
            return None, None
        tag = CALL_TAG_PREFIX + uuid.uuid4().hex
        own = own_files.OwnFilesList(spark, home, tag=tag, settings=settings).start()
    except Exception:  # no list: the write itself says what is wrong with the session
        return None, None
    if own.path is None:
        return None, None
    spark.addTag(tag)
    return own, tag


def _with_own_files(writer, write):
    spark = pyspark_internals.writer_session(writer)
    own, tag = _start(spark)
    if own is None:
        return write()
    try:
        result = write()
    except BaseException:
        try:
            if own.listed():
                # What the call left running on the engine ends before its files go.
                spark.interruptTag(tag)
                own.undo()
            else:
                own.done()
        except Exception:  # an engine gone with the error: the error is what counts
            pass
        finally:
            spark.removeTag(tag)
        raise
    spark.removeTag(tag)
    own.done()
    return result
