"""Who may use a warehouse's engine: its owner, the user who started it, alone.

The Connect port takes Spark's pre-shared token: a secret made at every start, handed to the JVM
in its environment (a command line is readable by every user in /proc) and to clients through the
state file, which only the owner can read. The driver's own ports (RPC, block manager) take Spark's
``spark.authenticate``: with a local master the JVM makes that secret itself and keeps it in memory.
What the platform creates is private to its owner: folders 0700, files 0600. What it finds
already there is used only when another user could neither have made it nor change it: a folder or
file of this user's own, no link, that group and others may not write (``UntrustedPath``).
"""
import os
import pwd
import re
import secrets
import shlex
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


class UntrustedPath(PermissionError):
    """A folder or file that another user made or may change; the text is one line saying which
    and what to do."""


def _user(uid):
    try:
        return "user %s (uid %d)" % (pwd.getpwuid(uid).pw_name, uid)
    except KeyError:
        return "uid %d" % uid


def check_owned(path, what="the folder", found=None):
    """Refuses (UntrustedPath) ``path`` unless it is this user's own, no symbolic link, and group
    and others may not write it; ``found`` is its lstat or fstat."""
    path = str(path)
    found = os.lstat(path) if found is None else found
    folder = stat.S_ISDIR(found.st_mode)
    if stat.S_ISLNK(found.st_mode):
        raise UntrustedPath("%s %s is a symbolic link, which another user may have planted: "
                            "remove it, or give the folder it leads to" % (what, path))
    if found.st_uid != os.geteuid():
        raise UntrustedPath("%s %s belongs to %s, not to you: another user could have made it "
                            "or may change it; %s" % (what, path, _user(found.st_uid),
                                                     "use a folder of your own" if folder
                                                     else "remove it"))
    mode = stat.S_IMODE(found.st_mode)
    if mode & 0o022:
        raise UntrustedPath("%s %s may be written by group or others (mode %04o): make it yours "
                            "alone with: chmod go-w %s" % (what, path, mode, shlex.quote(path)))
    return found


def private_dir(path, what="the folder"):
    """Create ``path`` and the folders above it that are missing, each 0700. The folder itself,
    made now or found, must be this user's own and not writable by others (``check_owned``).
    Returns ``path``."""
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
    found = check_owned(target, what)
    if not stat.S_ISDIR(found.st_mode):
        raise UntrustedPath("%s %s is not a folder" % (what, target))
    return target


def open_private(path, flags=os.O_WRONLY | os.O_CREAT | os.O_TRUNC, what="the file"):
    """A file descriptor of ``path``, a file that is 0600 (one made before keeps no wider mode).
    Never through a link; a file found there must be this user's own."""
    fd = os.open(str(path), flags | os.O_CLOEXEC | os.O_NOFOLLOW, 0o600)
    try:
        found = os.fstat(fd)
        if found.st_uid != os.geteuid():
            check_owned(path, what, found)  # refuses another user's file
        os.fchmod(fd, 0o600)
    except OSError:
        os.close(fd)
        raise
    return fd


def open_new(path):
    """A file descriptor of ``path``, a new 0600 file: refused (FileExistsError) when anything is
    there already, a link included."""
    return open_private(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL)


def read_owned(path, what="the file"):
    """The bytes of ``path``, a file of this user's own that nobody else may write;
    FileNotFoundError when it is missing, UntrustedPath when anyone else could have written it."""
    fd = os.open(str(path), os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
    try:
        check_owned(path, what, found=os.fstat(fd))
        chunks = []
        while True:
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)
    finally:
        os.close(fd)


def owned_dir(path, what="the folder"):
    """``private_dir(path)``: in a shared folder such as /tmp another user may have made it
    first, which is refused."""
    return private_dir(path, what)
