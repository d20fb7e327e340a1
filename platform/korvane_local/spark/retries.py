"""The platform's retry policy for Spark Connect clients: retry only while the server still listens.

pyspark's default policy retries a call that found no server for some ten minutes, and its exit
handler makes one more such call. A server on this machine that is not listening any more has
ended (killed, out of heap, stopped): each call then fails at once. The policy is set on a session
before its first call, as each call that finds the server gone waits out the policy it was made
under.
"""
import socket

from . import pyspark_internals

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
                return super().can_retry(error) and self.alive()

        _policy.append(WhileEngineListens)
    return _policy[0]


def keep_short(spark, alive=None):
    """Make a Connect session's calls retry only while its server listens; returns the session.

    ``alive()`` tells that (by default: its port accepts a connection). A session set up so
    already keeps its policy."""
    from pyspark.sql.connect.client.retries import DefaultPolicy

    client = spark.client
    if alive is None:
        host, port = client.host, int(pyspark_internals.connect_port(client))

        def alive():
            return listening(host, port)

    client.set_retry_policies([
        policy_class()(alive, **{name: getattr(policy, name) for name in _POLICY_SETTINGS})
        if type(policy) is DefaultPolicy else policy for policy in client.get_retry_policies()])
    return spark
