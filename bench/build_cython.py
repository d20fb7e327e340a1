"""Compile the plain-Python baseline with Cython for the running interpreter.

The C file and the extension go to bench/_build/<cache tag>/.  Compiled with the
interpreter's own compiler and flags (as a setuptools build of the same source would
be), default Cython directives, language level 3.  Skips the work when nothing changed.
"""
import hashlib
import os
import shlex
import subprocess
import sys
import sysconfig

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import impls  # noqa: E402


def main():
    import Cython

    src = impls.python_path()
    out = impls.build_dir()
    os.makedirs(out, exist_ok=True)
    target = os.path.join(out, impls.MODULE + sysconfig.get_config_var("EXT_SUFFIX"))
    cc = shlex.split(sysconfig.get_config_var("CC"))
    cflags = shlex.split(sysconfig.get_config_var("CFLAGS")) + shlex.split(sysconfig.get_config_var("CCSHARED"))
    ldshared = shlex.split(sysconfig.get_config_var("LDSHARED"))
    with open(src, "rb") as f:
        key = hashlib.sha256(f.read()).hexdigest() + Cython.__version__ + " ".join(cc + cflags + ldshared)
    stamp = target + ".stamp"
    if os.path.exists(target) and os.path.exists(stamp):
        with open(stamp) as f:
            if f.read() == key:
                return target
    c_file = os.path.join(out, impls.MODULE + ".c")
    obj = os.path.join(out, impls.MODULE + ".o")
    subprocess.check_call([sys.executable, "-m", "cython", "-3", src, "-o", c_file])
    subprocess.check_call(cc + cflags + ["-I" + sysconfig.get_paths()["include"], "-c", c_file, "-o", obj])
    subprocess.check_call(ldshared + [obj, "-o", target])
    with open(stamp, "w") as f:
        f.write(key)
    print("built %s with Cython %s" % (target, Cython.__version__), file=sys.stderr)
    return target


if __name__ == "__main__":
    main()
