"""A Connect session made and warmed by the engine before a process asks for one.

Each Connect session gets class loaders of its own, and Spark keeps generated code per class
loader: a new session compiles again the thirty-odd classes of Delta's log replay and commit on
its first overwrite (some 0.4 s of the engine's time). The supervisor keeps one session that has
overwritten a Delta table at a path of the engine's own, so those classes are compiled for it;
the next process that attaches claims it and uses it as its own session. Claiming is removing
the spare's file: one process wins, the others make new sessions as before. The warm-up leaves
nothing a user sees in the session: no table in the catalog, no setting, no view.
"""
import json
import os
import shutil
import threading
import time
import uuid

from ...base import access
from ...base import settings as platform_settings
from .. import pyspark_internals
from .state import engine_dir

# Off: no spare session (each process's session is made at attach, cold).
SPARE_ENV = platform_settings.env_of("engine_spare")
# A spare older than this is replaced: Connect drops a session after an hour without calls.
MAX_AGE_S = 20 * 60
# After a claim, the next spare waits this long: its warm-up would share the engine with the
# claimant's first write.
PAUSE_S = 3.0


def enabled(settings=None):
    return (settings or platform_settings.load()).engine_spare


def spare_dir(home):
    return engine_dir(home) / "spare"


def user_id(settings=None):
    """The user a Connect client names by default (pyspark's own rule)."""
    return (settings or platform_settings.load()).spark_user


def claim(home, state, settings=None):
    """(URL, the engine's own id of the session) of a warm session of the engine of ``state``, for
    this process alone; None when there is none."""
    folder = spare_dir(home)
    try:
        names = sorted(os.listdir(folder))
    except OSError:
        return None
    for name in names:
        if name.startswith("."):
            continue
        path = folder / name
        try:
            with open(path, encoding="utf-8") as handle:
                spare = json.load(handle)
        except (OSError, ValueError):
            continue
        # Another engine's (one that crashed) or another user's: not this process's to take.
        if (spare.get("jvm_pid") != state.get("jvm_pid") or spare.get("port") != state.get("port")
                or spare.get("user_id") != user_id(settings) or spare.get("session_id") != name):
            continue
        try:
            os.unlink(path)  # the claim: only one process removes it
        except OSError:
            continue
        return "%s;session_id=%s" % (state["remote"], name), spare.get("server_session")
    return None


def clear(home):
    for path in spare_dir(home).glob("*"):
        path.unlink(missing_ok=True)


def _warm(spark, folder):
    # A path of the engine's own: nothing in the catalog. An overwrite of an existing Delta
    # table replays its log, which is what a session's first overwrite compiles.
    if not os.path.isdir(os.path.join(folder, "_delta_log")):
        spark.range(3).write.format("delta").mode("overwrite").save(folder)
    spark.range(3).write.format("delta").mode("overwrite").save(folder)


class Spares:
    """Keeps one warm spare session of the engine whose state is ``state`` until ``cancel()``.

    ``say(text)`` writes a line to the engine's log; ``warm(spark, folder)``, for tests, replaces
    the warm-up.
    """

    def __init__(self, home, state, say, warm=None, max_age=MAX_AGE_S, pause=PAUSE_S,
                 settings=None):
        self.home = home
        self.user_id = user_id(settings)
        self.state = state
        self.folder = engine_dir(home) / "spare-warm-up"
        self._say = say
        self._warm = warm or _warm
        self._max_age = max_age
        self._pause = pause
        self._cancelled = threading.Event()
        self._thread = None

    def start(self, after=None):
        """Starts keeping a spare, once ``after()`` has returned (the engine's warm-up)."""
        access.private_dir(spare_dir(self.home))
        clear(self.home)  # a crashed engine's
        # Each spare adds a commit and a file to the warm-up's table: it starts anew with the engine.
        shutil.rmtree(self.folder, ignore_errors=True)
        self._thread = threading.Thread(target=self._run, args=(after,),
                                        name="korvane-spare-session", daemon=True)
        self._thread.start()

    def cancel(self):
        self._cancelled.set()

    def join(self, timeout=None):
        if self._thread is not None:
            self._thread.join(timeout)

    def _connect(self, session_id):
        from pyspark.sql.connect.session import SparkSession

        # The user is left to pyspark's default, as in the claimant: Connect keys sessions by it.
        spark = SparkSession.builder.remote("%s;session_id=%s" % (
            self.state["remote"], session_id)).create()
        spark.client.set_retry_policies([])  # a stopping JVM fails at once
        return spark

    def _make(self):
        session_id = str(uuid.uuid4())
        spark = self._connect(session_id)
        try:
            self._warm(spark, str(self.folder))
        except Exception:
            spark.stop()  # released: nobody gets a half-warmed session
            raise
        # The engine's id of the session, which the claimant checks: a session the engine
        # dropped and made again under the same id has another.
        server_session = pyspark_internals.server_session_id(spark)
        # Closed on this side only: the session stays on the engine for its claimant.
        spark.release_session_on_close = False
        spark.stop()
        access.private_dir(spare_dir(self.home))
        path = spare_dir(self.home) / session_id
        tmp = spare_dir(self.home) / (".%s.new" % session_id)
        with os.fdopen(access.open_private(tmp), "w", encoding="utf-8") as out:
            json.dump({"session_id": session_id, "server_session": server_session,
                       "user_id": self.user_id, "made": time.time(),
                       "jvm_pid": self.state["jvm_pid"], "port": self.state["port"]}, out)
        os.replace(tmp, path)  # visible whole
        return path

    def _release(self, path):
        """Take back a spare nobody claimed, and end its session on the engine."""
        try:
            os.unlink(path)
        except OSError:
            return  # claimed meanwhile
        spark = self._connect(path.name)
        spark.stop()

    def _run(self, after):
        if after is not None:
            after()
        path, made, failures = None, 0.0, 0
        while not self._cancelled.is_set():
            try:
                if path is not None and path.exists() and time.time() - made > self._max_age:
                    self._release(path)
                    path = None
                if path is None or not path.exists():
                    if path is not None:  # claimed: leave the engine to the claimant a moment
                        path = None
                        if self._cancelled.wait(self._pause):
                            return
                    path, made = self._make(), time.time()
                    failures = 0
            except Exception as error:
                if self._cancelled.is_set():
                    return
                failures += 1
                self._say("spare session failed: %s"
                          % (str(error).splitlines() or [type(error).__name__])[0])
                path = None
                if failures >= 3:
                    return  # sessions are made as before, at attach
                self._cancelled.wait(30.0)
            self._cancelled.wait(0.5)
