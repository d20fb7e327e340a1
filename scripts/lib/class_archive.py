"""Makes the Spark JVM's class archive (korvane_local.spark.class_archive) ahead of the first use.

An engine started on a throw-away warehouse writes a small Delta table through Spark Connect and
stops; its JVM writes the archive on the way out. Without this, every JVM that starts before the
first engine of a fresh checkout stops loads all of Spark's classes from the jars. A failure here
only costs time, so it is said and the set-up goes on.
"""
import shutil
import sys
import tempfile
import time


def main():
    from korvane_local.spark import class_archive
    archive = class_archive.archive_path()
    if archive is None:
        print("    class archive: off (KORVANE_CDS=0)")
        return 0
    if class_archive.fits(archive):
        print("    class archive: already made (%s)" % archive)
        return 0
    import pandas
    from korvane_local import start_session
    from korvane_local.spark import engine

    started = time.monotonic()
    home = tempfile.mkdtemp(prefix="korvane-class-archive-")
    try:
        spark = start_session(home=home)
        frame = pandas.DataFrame({"id": [1, 2], "city": ["Porto", "Faro"]})
        spark.createDataFrame(frame).write.mode("overwrite").saveAsTable("towns")
        spark.table("towns").count()
        engine.stop(home)
    except Exception as error:  # the tests start their JVMs without it, only slower
        print("    class archive: not made: %s" % str(error).splitlines()[0])
        engine.stop(home)
        return 0
    finally:
        shutil.rmtree(home, ignore_errors=True)
    if class_archive.fits(archive):
        print("    class archive: made in %.0f s (%s, %d MB)"
              % (time.monotonic() - started, archive, archive.stat().st_size >> 20))
    else:
        print("    class archive: the engine's JVM did not write one (%s)" % archive)
    return 0


if __name__ == "__main__":
    sys.exit(main())
