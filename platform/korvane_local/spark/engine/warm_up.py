"""The engine's warm-up: the metastore's boot and Delta's first table and snapshot, in the background.

The engine reports ready as soon as its Connect server answers; this runs behind it, in two daemon
threads side by side (the metastore and a path-based Delta table need nothing of each other), so
that a stop is never held up by it and a session's first write meets a JVM that is partly warm.
"""
import threading
import time

PARTS = ("metastore", "Delta")


class WarmUp:
    """``start(remote)`` runs the warm-up; ``cancel()`` before the JVM stops makes it end quickly.

    ``say(text)`` writes one line to the engine's log. ``work``, for tests, replaces the warm-up
    of a part: ``work[name](spark, folder)``.
    """

    def __init__(self, home, say, work=None):
        self.folder = home / "engine" / "warm-up"
        self._say = say
        self._work = dict(WORK, **(work or {}))
        self._cancelled = threading.Event()
        self._threads = []
        self._guard = threading.Lock()
        self._sessions = []

    def start(self, remote):
        began = time.monotonic()
        for name in PARTS:
            thread = threading.Thread(target=self._run, args=(name, remote, began),
                                      name="korvane-warm-up-%s" % name.lower(), daemon=True)
            self._threads.append(thread)
            thread.start()

    def join(self, timeout=None):
        """True when every part has ended within ``timeout``."""
        deadline = None if timeout is None else time.monotonic() + timeout
        for thread in self._threads:
            thread.join(None if deadline is None else max(0.0, deadline - time.monotonic()))
        return not any(thread.is_alive() for thread in self._threads)

    def cancel(self):
        self._cancelled.set()

    def _session(self, remote):
        from pyspark.sql.connect.session import SparkSession

        spark = SparkSession.builder.remote(remote).create()
        # Its calls meet a stopping JVM at worst: pyspark's retries would go on for minutes there,
        # in this thread or in pyspark's exit hook, and keep the supervisor from ending.
        spark.client.set_retry_policies([])
        return spark

    def _run(self, name, remote, began):
        spark = None
        try:
            spark = self._session(remote)
            if not self._cancelled.is_set():
                self._work[name](spark, str(self.folder))
        except Exception as error:
            if not self._cancelled.is_set():  # a real problem shows again in a session's call
                self._say("warm-up (%s) failed: %s" % (name, str(error).splitlines()[0]))
            return
        finally:
            if spark is not None:
                try:
                    spark.stop()
                except Exception:  # the JVM has gone: nothing to release
                    pass
        if not self._cancelled.is_set():
            self._say("warm-up (%s) took %.1f s" % (name, time.monotonic() - began))


def _metastore(spark, folder):
    spark.sql("SHOW TABLES IN default").collect()


def _delta(spark, folder):
    # Not in the catalog: the Delta part needs no metastore and runs beside it.
    spark.range(3).write.format("delta").mode("overwrite").save(folder)
    spark.read.format("delta").load(folder).count()


WORK = {"metastore": _metastore, "Delta": _delta}
