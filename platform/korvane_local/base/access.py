"""Who may use a warehouse's engine: its owner, the user who started it, alone.

The Connect port takes Spark's pre-shared token: a secret made at every start, handed to the JVM
in its environment (a command line is readable by every user in /proc) and to clients through the
state file, which only the owner can read. The driver's own ports (RPC, block manager) take Spark's
``spark.authenticate``: with a local master the JVM makes that secret itself and keeps it in memory.
What the platform creates is private to its owner: folders 0700, files 0600; a folder that already
exists keeps its mode.
"""
import os
import re
import secrets
import stat

TOKEN_ENV = "SPARK_CONNECT_AUTHENTICATE_TOKEN"
# Files the platform's processes create: for the owner only.
UMASK = 0o077
# pyspark's client sends a token without TLS only to the host "localhost" (for 127.0.0.1 it asks
# for TLS, which the server does not speak); the server itself listens on 127.0.0.1.
CLIENT_HOST = "localhost"
_LOCAL_MASTER = re.compile(r"local(\[(\*|\d+)(,\s*\d+)?\])?$")
_TOKEN_PARAM = re.compile(r";token=[^;]*")


def new_token():
    return secrets.token_urlsafe(32)


def client_url(port, token):
    """The URL a Connect client of the local server connects with (it holds the token)."""
    return "sc://%s:%d/;token=%s" % (CLIENT_HOST, port, token)


def shown(url):
    """``url`` as it may be printed or logged: without its token."""
    return _TOKEN_PARAM.sub(";token=...", url) if url else url


def auth_conf(master):
    """Spark settings that make the driver's RPC and block manager ports ask for the secret.

    Only with a local master: there Spark makes the secret itself. A cluster's master and workers
    would need it too, which is the cluster's own set-up.
    """
    return [("spark.authenticate", "true")] if _LOCAL_MASTER.match(master.strip()) else []


def private_dir(path):
    """Create ``path`` and the folders above it that are missing, each 0700; existing ones keep
    their mode. Returns ``path``."""
    path = target = os.path.abspath(str(path))
    missing = []
    while not os.path.isdir(path):
        missing.append(path)
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent
    for folder in reversed(missing):
        try:
            os.mkdir(folder, 0o700)
        except FileExistsError:
            continue
        os.chmod(folder, 0o700)  # whatever the umask took away
    return target


def open_private(path, flags=os.O_WRONLY | os.O_CREAT | os.O_TRUNC):
    """A file descriptor of ``path``, a file that is 0600 (one made before keeps no wider mode)."""
    fd = os.open(str(path), flags | os.O_CLOEXEC, 0o600)
    try:
        os.fchmod(fd, 0o600)
    except OSError:
        os.close(fd)
        raise
    return fd


def owned_dir(path):
    """``private_dir(path)``, refused (PermissionError) unless the folder is a folder of this
    user's own and no symbolic link: in a shared folder such as /tmp another user may have made
    it first."""
    private_dir(path)
    found = os.lstat(str(path))
    if not stat.S_ISDIR(found.st_mode) or found.st_uid != os.getuid():
        raise PermissionError("%s is not a folder of this user's own" % path)
    return str(path)
