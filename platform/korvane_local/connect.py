"""A standalone Spark Connect server with the platform's settings, for notebooks at `sc://`.

    python -m korvane_local.connect [--warehouse DIR] [--master URL] [--port N] [--log FILE]

The server is the JVM of an embedded session with the Connect service on top: the same Delta
settings, jars, warehouse and metastore as ``start_session``, started with pyspark's own
``spark-submit`` (the server class is in pyspark's jars; nothing is downloaded). It listens on
127.0.0.1 only, on a port it picks itself unless one is given, and takes only clients that send
its token, made at each start (``korvane_local.base.access``). A notebook then connects with
``start_session(remote=server.remote)`` or ``KORVANE_SPARK_REMOTE``: that URL holds the token;
``server.url`` is the address to show.
"""
import argparse
import signal
import subprocess
import sys
import time

from .runs import faults
from .spark.connect_server import ConnectServer
from .system.lock import WarehouseInUse


def _interrupt(signum, frame):
    raise KeyboardInterrupt


def _wait_interruptibly(process, poll_s=0.5):
    # Not one blocking wait: a signal that lands just before the wait blocks is noted by the
    # interpreter but handled only when the wait returns, here when the JVM ends.
    while True:
        try:
            return process.wait(timeout=poll_s)
        except subprocess.TimeoutExpired:
            pass


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="korvane-connect",
        description="Run a Spark Connect server with the local platform's Delta settings.")
    parser.add_argument("--warehouse", metavar="DIR",
                        help="folder for warehouse and metastore (default: $KORVANE_HOME or "
                             "~/.cache/korvane-local)")
    parser.add_argument("--master", help="Spark master URL (default: $KORVANE_SPARK_MASTER or local[*], all cores)")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (default: any free one)")
    parser.add_argument("--log", metavar="FILE", help="server log (default: <warehouse>/connect-server.log)")
    args = parser.parse_args(argv)

    server = ConnectServer(args.warehouse, args.master, port=args.port, log_path=args.log)
    print("Starting the Spark Connect server (log %s)..." % server.log_path, flush=True)
    # SIGTERM and a closed terminal end the wait below the same way as Ctrl-C does; the server
    # dies with this process whatever ends it.
    signal.signal(signal.SIGTERM, _interrupt)
    signal.signal(signal.SIGHUP, _interrupt)
    started = time.monotonic()
    try:
        try:
            server.start()
        except WarehouseInUse as error:
            print("korvane-connect: %s" % error, file=sys.stderr, flush=True)
            return 1
        # The token is shown here once, to the user who started the server, as a notebook
        # server shows its own; the log has none of it.
        print("Spark %s Connect server at %s (ready after %.1f s), warehouse %s\n"
              "In a notebook: start_session(remote=%r), or KORVANE_SPARK_REMOTE='%s'\n"
              "(the URL holds the server's token: keep it to yourself)\n"
              "Ctrl-C stops it." % (server.version, server.url, time.monotonic() - started,
                                    server.home / "warehouse", server.remote, server.remote),
              flush=True)
        _wait_interruptibly(server.process)
        print("The server ended by itself (exit status %s); the end of its log:\n%s"
              % (server.process.returncode, server.log_tail()), flush=True)
        return 1
    except Exception as error:  # one line naming the cause (a port in use, say); the rest in a log
        line, _ = faults.describe(error, port=args.port or None, home=server.home,
                                  step="starting the Spark Connect server", name="korvane-connect",
                                  log_text=server.log_tail(400))
        print("korvane-connect: %s" % line, file=sys.stderr, flush=True)
        return 1
    except KeyboardInterrupt:
        print("Stopping the server...", flush=True)
        started = time.monotonic()
        status = server.stop()
        print("Stopped after %.1f s (exit status %s)" % (time.monotonic() - started, status),
              flush=True)
        return 0
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
