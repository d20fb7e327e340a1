"""The temporary folder of the JVM that holds a warehouse: one of the user's own, per warehouse.

Spark, Hive and the native libraries they unpack write to the JVM's temporary folder. Straight in
a shared /tmp a killed JVM leaves all of it there for good, and Hive leaves a folder at every start
even on a clean stop. The holder of the warehouse's lock makes the folder afresh before its JVM
starts and removes it once that JVM has ended; one killed with its holder is cleared by the next
start on the warehouse.
"""
import shutil

from ..base import access
from ..base.paths import jvm_temp_dir


def fresh(home):
    """An empty private folder for the JVM about to start; what an earlier JVM left goes.

    PermissionError when the user's folder above it is another user's or a link: in a shared
    temporary folder anybody may have made it first.
    """
    path = jvm_temp_dir(home)
    access.owned_dir(path.parent, "the user's temporary folder")
    shutil.rmtree(str(path), ignore_errors=True)
    return access.private_dir(path, "the JVM's temporary folder")


def remove(home):
    """After the JVM ended; a file it still held open is cleared by the next start."""
    shutil.rmtree(str(jvm_temp_dir(home)), ignore_errors=True)
