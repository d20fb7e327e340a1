"""Where one case spends its instructions, per implementation, under callgrind.

    .venv/bin/python bench/callgrind_profile.py CASE [--impls cpp,cython,python] [--calls N]
                                           [--mode standin|real] [--top K]

Runs the case's loop for each implementation between two dumps (as the benchmark does) with
--dump-instr=yes, then prints each implementation's total per call and its most expensive
functions (exclusive instructions per call). The dump files stay in the printed directory for
callgrind_annotate or KCachegrind. For symbol names inside the C++ module, point
KWDT_BENCH_CPP at a build with -g.
"""
import argparse
import gc
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def child(args):
    sys.path.insert(0, HERE)
    import worker

    worker.ACTIVE[:] = args.impls.split(",")
    prepared = worker.setup(args.mode)
    gc.disable()
    for cid, _method, loops, per_impl in prepared:
        if cid != args.case:
            continue
        for impl in worker.ACTIVE:
            loops[impl](100, *per_impl[impl])
            os.getppid()
            loops[impl](args.calls, *per_impl[impl])
            os.getppid()
        return
    raise SystemExit("no case %r" % args.case)


def exclusive(path, top):
    out = subprocess.run(["callgrind_annotate", "--threshold=100", path], stdout=subprocess.PIPE,
                         universal_newlines=True, check=True).stdout
    rows = []
    for line in out.splitlines():
        m = re.match(r"\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(.*)", line)
        if m and "PROGRAM TOTALS" not in m.group(2) and not m.group(2).startswith("=>"):
            name = re.sub(r"/\S*?/Python-3\.\d+\.\d+/(\./)?", "", m.group(2))  # interpreter sources
            name = re.sub(r"\[(\S*/)?([^/\]]+)\]$", r"[\2]", name)  # object file: base name only
            rows.append((int(m.group(1).replace(",", "")), name))
    rows.sort(reverse=True)
    # the outermost frames (main, the loop's eval) carry everything inclusively; skip above 99 %
    total = rows[0][0] if rows else 0
    return [(ir, name) for ir, name in rows if ir < 0.99 * total][:top]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("case")
    ap.add_argument("--impls", default="cpp,cython,python")
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--mode", default="standin", choices=("standin", "real"))
    ap.add_argument("--top", type=int, default=15)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child(args)
    tmp = tempfile.mkdtemp(prefix="kwdt-profile-")
    out = os.path.join(tmp, "cg.out")
    cmd = ["valgrind", "--tool=callgrind", "--dump-before=getppid", "--dump-instr=yes",
           "--callgrind-out-file=" + out, sys.executable, os.path.abspath(__file__), args.case,
           "--impls", args.impls, "--calls", str(args.calls), "--mode", args.mode, "--child"]
    subprocess.run(cmd, check=True, stderr=subprocess.DEVNULL, env=dict(os.environ, PYTHONHASHSEED="0"))
    for k, impl in enumerate(args.impls.split(",")):
        path = "%s.%d" % (out, 2 * k + 2)
        with open(path) as f:
            total = next(int(line.split()[1]) for line in f if line.startswith("totals:"))
        print("== %s: %.0f instructions per call (loop included), %s" % (impl, total / args.calls, path))
        for ir, name in exclusive(path, args.top):
            print("%10.0f  %s" % (ir / args.calls, name[:150]))
    print("dumps kept in", tmp)


if __name__ == "__main__":
    main()
