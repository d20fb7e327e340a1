"""A local Spark Connect server with the platform's settings, in a JVM of its own.

The server is the JVM of an embedded session with the Connect service on top: the same Delta
settings, jars, warehouse and metastore as ``start_session``, started with pyspark's own
``spark-submit`` (the server class is in pyspark's jars; nothing is downloaded). It listens on
127.0.0.1 only, on a port it picks itself unless one is given, and takes only clients that send
its token, made at each start (``base.access``): ``server.remote`` is the URL that holds it,
``server.url`` the address to show.
"""
import atexit
import ctypes
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import uuid
from pathlib import Path

from ..base import access
from ..base import settings as platform_settings
from ..system import jvm_temp
from ..system.lock import WarehouseLock
from . import jvm_death
from .settings import session_conf

SERVER_CLASS = "org.apache.spark.sql.connect.service.SparkConnectServer"
HOST = "127.0.0.1"
START_TIMEOUT_S = 180
# The server's log is moved to <log>.1 once it holds this much: what others make it write (a
# line per refused connection) stays bounded.
LOG_BYTES = 8 << 20
STOP_TIMEOUT_S = 30
# The server's own line once its service is bound; with port 0 it is the only place the port shows.
_STARTED = re.compile(r"Spark Connect server started at: (\S+):(\d+)")

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent(parent_pid, signum=signal.SIGTERM):
    """For the child between fork and exec: receive ``signum`` when the launching thread ends.

    The kernel keeps the setting across exec (the JVM that spark-submit becomes) and sends it when
    the launcher dies by any means, SIGKILL included; SIGTERM lets the JVM stop Spark and release
    the metastore on its way out.
    """
    def arm():
        _libc.prctl(_PR_SET_PDEATHSIG, int(signum), 0, 0, 0)
        if os.getppid() != parent_pid:  # the launcher died before the setting took hold
            os._exit(1)
    return arm


class _Launcher:
    """One thread for the life of the process that starts every server.

    The parent-death signal fires when the *thread* that forked the child ends; a server started
    from a short-lived thread (a notebook's worker) would die with that thread.
    """

    def __init__(self):
        self._jobs = queue.Queue()
        self._thread = None
        self._guard = threading.Lock()

    def _run(self):
        while True:
            job, done, result = self._jobs.get()
            try:
                result.append((True, job()))
            except BaseException as error:
                result.append((False, error))
            done.set()

    def popen(self, *args, **kwargs):
        with self._guard:
            if self._thread is None:
                self._thread = threading.Thread(target=self._run, name="korvane-launcher",
                                                daemon=True)
                self._thread.start()
        done, result = threading.Event(), []
        self._jobs.put((lambda: subprocess.Popen(*args, **kwargs), done, result))
        done.wait()
        ok, value = result[0]
        if not ok:
            raise value
        return value


_launcher = _Launcher()


def popen_tied(*args, **kwargs):
    """``subprocess.Popen`` of a child that ends when this process ends, however it ends."""
    return _launcher.popen(*args, preexec_fn=_die_with_parent(os.getpid()), **kwargs)


def server_command(conf, port=0):
    """The spark-submit command line of a server with the settings ``conf`` (of
    :func:`session_conf`), as a list."""
    import pyspark

    spark_home = Path(pyspark.__file__).resolve().parent
    conf = dict(conf)
    command = [str(spark_home / "bin" / "spark-submit"), "--class", SERVER_CLASS,
               "--master", conf.pop("spark.master"), "--name", "korvane-local Connect server"]
    conf.update({
        "spark.connect.grpc.binding.address": HOST,
        "spark.connect.grpc.binding.port": str(port),
    })
    for key, value in conf.items():
        command += ["--conf", "%s=%s" % (key, value)]
    # The primary resource of a class that ships with Spark itself.
    command.append("spark-internal")
    return command


class ConnectServer:
    """One Spark Connect server process; ``start()`` returns once it answers, ``stop()`` ends it.

    ``conf``, when given, is the whole list of settings (the engine builds it once); otherwise it
    is made from ``master``, ``jars_dir``, ``extra`` and ``driver_memory``, which take precedence
    over ``settings`` (the environment's when none are given)."""

    def __init__(self, home=None, master=None, jars_dir=None, extra=None, port=0, log_path=None,
                 lock=None, driver_memory=None, token=None, conf=None, settings=None):
        self.settings = platform_settings.from_arguments(settings, home=home)
        self.warehouse = self.settings.warehouse
        self.home = self.warehouse.home
        # What a client must send; the JVM gets it in its environment, never on its command line.
        self.token = token or access.new_token()
        if conf is None:
            conf = session_conf(self.warehouse, master, jars_dir, extra, driver_memory,
                                settings=self.settings)
        self.command = server_command(conf, port)
        # The warehouse's metastore lock: taken by start() unless the caller holds it already.
        self.lock = lock
        self._own_lock = False
        self.log_path = Path(log_path) if log_path else self.home / "connect-server.log"
        self.port = None
        self.version = None
        self.process = None
        self._started = threading.Event()
        self._pump = None
        self._log = None

    @property
    def url(self):
        """The server's address, to show: a client also needs the token (``remote``)."""
        return "sc://%s:%d" % (HOST, self.port) if self.port else None

    @property
    def remote(self):
        """The URL a Spark Connect client connects with; it holds the token: never print it."""
        return access.client_url(self.port, self.token) if self.port else None

    def start(self, timeout=START_TIMEOUT_S):
        access.private_dir(self.home)
        access.private_dir(self.log_path.parent)
        if self.lock is None:
            self.lock = WarehouseLock(self.home).acquire("connect")
            self._own_lock = True
        try:
            jvm_temp.fresh(self.warehouse)
        except BaseException:  # a temporary folder another user made: refused, lock released
            self._release_lock()
            raise
        import pyspark

        env = self.settings.child_environment(
            SPARK_HOME=str(Path(pyspark.__file__).resolve().parent), SPARK_LOCAL_IP=HOST,
            PYSPARK_PYTHON=sys.executable, **{access.TOKEN_ENV: self.token})
        self._log = os.fdopen(access.open_private(self.log_path), "w", encoding="utf-8")
        # Its own session: a Ctrl-C in the notebook's terminal is not meant for the server. It
        # shares the lock's open file, so the warehouse stays locked until the JVM has ended.
        try:
            self.process = popen_tied(self.command, env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      text=True, encoding="utf-8", errors="replace",
                                      start_new_session=True, pass_fds=(self.lock.fd,),
                                      umask=access.UMASK)
        except BaseException:
            self._release_lock()
            raise
        atexit.register(self.stop)
        # What the JVM spawned dies with it, so that nothing keeps its port or the warehouse.
        jvm_death.watch(self.process)
        self._pump = threading.Thread(target=self._copy_output, name="connect-server-log",
                                      daemon=True)
        self._pump.start()
        try:
            if not self._started.wait(timeout):
                raise TimeoutError("the Spark Connect server did not start within %d s; its log: %s"
                                   % (timeout, self.log_path))
            if self.port is None:
                raise RuntimeError("the Spark Connect server ended before it was ready (exit status "
                                   "%s); the end of its log %s:\n%s"
                                   % (self.process.wait(), self.log_path, self.log_tail()))
            self.version = self._ping(timeout)
        except BaseException:
            self.stop()
            raise
        return self

    def _copy_output(self):
        # Draining the pipe to its end also keeps the server from blocking on a full pipe.
        written = 0
        for line in self.process.stdout:
            try:
                if written >= LOG_BYTES:
                    written = 0
                    self._log.close()
                    os.replace(str(self.log_path), "%s.1" % self.log_path)
                    self._log = os.fdopen(access.open_private(self.log_path), "w",
                                          encoding="utf-8")
                self._log.write(line)
                self._log.flush()
                written += len(line)
            except (OSError, ValueError):  # a full disk: the pipe must still be drained
                pass
            if self.port is None:
                found = _STARTED.search(line)
                if found:
                    self.port = int(found.group(2))
                    self._started.set()
        self._started.set()  # the server ended: nobody waits any longer

    def _ping(self, timeout):
        """Connect to the port and ask the service for the Spark version: the server answers."""
        import grpc

        from pyspark.sql.connect.proto import base_pb2, base_pb2_grpc

        with grpc.insecure_channel("%s:%d" % (HOST, self.port)) as channel:
            grpc.channel_ready_future(channel).result(timeout=timeout)
            stub = base_pb2_grpc.SparkConnectServiceStub(channel)
            request = base_pb2.AnalyzePlanRequest(
                session_id=str(uuid.uuid4()), user_context=base_pb2.UserContext(user_id="korvane"),
                spark_version=base_pb2.AnalyzePlanRequest.SparkVersion())
            return stub.AnalyzePlan(request, timeout=timeout,
                                    metadata=[("authorization", "Bearer " + self.token)]
                                    ).spark_version.version

    def log_tail(self, lines=40):
        try:
            text = self.log_path.read_text(encoding="utf-8", errors="replace")
        except OSError:
            return ""
        return "\n".join(text.splitlines()[-lines:])

    def _release_lock(self):
        if self._own_lock:
            self.lock.release()
            self.lock, self._own_lock = None, False

    def stop(self, timeout=STOP_TIMEOUT_S):
        """SIGTERM (Spark stops its context and releases the metastore), SIGKILL after ``timeout``."""
        process, self.process = self.process, None
        if process is None:
            self._release_lock()
            return None
        atexit.unregister(self.stop)
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if self._pump is not None:
            self._pump.join(timeout=10)
        process.stdout.close()
        self._log.close()
        jvm_temp.remove(self.warehouse)  # still under the lock: no other JVM uses the folder yet
        self._release_lock()
        return process.returncode

    def __enter__(self):
        return self.start() if self.process is None else self

    def __exit__(self, *exc):
        self.stop()


def start_connect_server(home=None, master=None, jars_dir=None, extra=None, port=0, log_path=None,
                         timeout=START_TIMEOUT_S, settings=None):
    """Start a server with the platform's settings and return it, ready; ``.url`` is its address."""
    return ConnectServer(home, master, jars_dir, extra, port, log_path,
                         settings=settings).start(timeout)
