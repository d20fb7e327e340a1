"""The temporary folder of the JVM that holds a warehouse: in the warehouse, not in /tmp.

Spark, Hive and the native libraries they unpack write to the JVM's temporary folder. In a shared
/tmp a killed JVM leaves all of it there for good, and Hive leaves a folder at every start even on a
clean stop. The holder of the warehouse's lock makes the folder afresh before its JVM starts and
removes it once that JVM has ended; one killed with its holder is cleared by the next start.
"""
import shutil

from ..base import access
from ..base.paths import jvm_temp_dir


def fresh(home):
    """An empty private folder for the JVM about to start; what an earlier JVM left goes."""
    path = jvm_temp_dir(home)
    shutil.rmtree(str(path), ignore_errors=True)
    return access.private_dir(path)


def remove(home):
    """After the JVM ended; a file it still held open is cleared by the next start."""
    shutil.rmtree(str(jvm_temp_dir(home)), ignore_errors=True)
