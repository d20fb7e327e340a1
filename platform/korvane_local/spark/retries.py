"""The platform's retry policy for Spark Connect clients: retry only while the server still listens.

pyspark's default policy retries a call that found no server for some ten minutes, and its exit
handler makes one more such call. A server on this machine that is not listening any more has
ended (killed, out of heap, stopped): each call then fails at once. The policy is set on a session
before its first call, as each call that finds the server gone waits out the policy it was made
under.
"""
import logging
import socket

from . import pyspark_internals

_log = logging.getLogger("korvane_local.retries")
# The longest wait between two tries on the warehouse's engine (pyspark's: 60 s): an engine on
# this machine that answers "unavailable" while it listens is busy for seconds, not minutes, and
# a client asleep in a long backoff leaves the engine idle after it is free again. With pyspark's
# number of tries, a call gives up after about a minute of them.
ENGINE_MAX_BACKOFF_MS = 5000

# Retry settings of pyspark's DefaultPolicy: its parameters, kept as attributes of the same names.
_POLICY_SETTINGS = ("max_retries", "backoff_multiplier", "initial_backoff", "max_backoff", "jitter",
                    "min_jitter_threshold", "recognize_server_retry_delay", "max_server_retry_delay")
_policy = []


def listening(host, port, timeout=2):
    """Whether something accepts connections on ``host:port``."""
    try:
        with socket.create_connection((host.strip("[]"), port), timeout=timeout):
            return True
    except OSError:
        return False


def policy_class():
    """pyspark's DefaultPolicy, retrying only while ``alive()`` says the server still listens
    (defined on first use: importing Connect's client is not free)."""
    if not _policy:
        from pyspark.sql.connect.client.retries import DefaultPolicy

        class WhileEngineListens(DefaultPolicy):
            def __init__(self, alive, **settings):
                super().__init__(**settings)
                self.alive = alive

            def can_retry(self, error):
                if not (super().can_retry(error) and self.alive()):
                    return False
                # Each try shows in the session's log: a slow call says why it was slow.
                _log.info("a call to the Spark Connect server is tried again after: %s",
                          (str(error).splitlines() or [type(error).__name__])[0][:300])
                return True

        _policy.append(WhileEngineListens)
    return _policy[0]


def keep_short(spark, alive=None, max_backoff_ms=None):
    """Make a Connect session's calls retry only while its server listens; returns the session.

    ``alive()`` tells that (by default: its port accepts a connection); ``max_backoff_ms``, when
    given, bounds each wait between tries. A session set up so already keeps its policy."""
    from pyspark.sql.connect.client.retries import DefaultPolicy

    client = spark.client
    if alive is None:
        host, port = client.host, int(pyspark_internals.connect_port(client))

        def alive():
            return listening(host, port)

    def short(policy):
        settings = {name: getattr(policy, name) for name in _POLICY_SETTINGS}
        if max_backoff_ms is not None:
            settings["max_backoff"] = min(settings["max_backoff"] or max_backoff_ms, max_backoff_ms)
        return policy_class()(alive, **settings)

    client.set_retry_policies([short(policy) if type(policy) is DefaultPolicy else policy
                               for policy in client.get_retry_policies()])
    return spark
