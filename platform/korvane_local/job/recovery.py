"""What earlier writes left behind, mended before the job's write: the data files of writes whose
JVM ended before they could remove them, and a first write of the table stopped before its
catalog entry. Each one found is said in one line."""
from ..base.units import format_bytes, plural
from ..spark import own_files
from .terminal import progress


def recover_earlier_writes(spark, home, args):
    """Files of writes whose JVM ended before they could remove them, and a first write of this
    table stopped before its catalog entry: each found is mended and said in one line."""
    count, size = own_files.sweep(home)
    if count:
        progress("3/4", "Removed %s (%s) left by earlier writes that stopped before they could "
                        "remove them" % (plural(count, "file"), format_bytes(size)))
    try:
        line = own_files.recover_first_write(spark, home, args.database, args.table)
    except Exception as error:
        # A missing database: the write itself says so, in the plug-in's words.
        if "SCHEMA_NOT_FOUND" in str(error) or "NoSuchDatabase" in type(error).__name__:
            return
        raise
    if line:
        progress("3/4", line[0].upper() + line[1:])


def say_removed(count, size):
    """The line for the files a failed write of this job removed (``runs.spark_runs``)."""
    progress("3/4", "Removed the %s (%s) that this write had created" % (
        plural(count, "file"), format_bytes(size)))
