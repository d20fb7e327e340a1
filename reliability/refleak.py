"""Reference-leak hunt in the manner of CPython's ``regrtest -R``, on a debug interpreter.

Each path runs LOOPS times per round; after WARMUP rounds, MEASURED rounds are measured by
the change of ``sys.gettotalrefcount()`` and ``sys.getallocatedblocks()`` across the round.
A path leaks references when any measured round changes the total refcount, and memory
blocks when every measured round grows them (single rounds may move with the allocator).

Usage: python -m reliability.refleak [--warmup N] [--rounds N] [--loops N] [--json FILE]
       [--junit FILE] [-k TEXT]
"""
import argparse
import gc
import json
import os
import sys

MODULE = "melvaro.transformation_plugins.korvane_write_to_database_table"


def check_debug_build():
    if not hasattr(sys, "gettotalrefcount"):
        sys.exit("refleak: this interpreter is not a debug build (no sys.gettotalrefcount)")
    import importlib.util

    origin = importlib.util.find_spec(MODULE).origin
    # A release-built module would load here too (the debug interpreter accepts the plain
    # suffix) but would not count its references: the totals would be meaningless.
    if not origin.endswith(".cpython-%d%dd-x86_64-linux-gnu.so" % sys.version_info[:2]):
        sys.exit("refleak: %s is not built against this debug interpreter" % origin)
    # The debug suffix alone is not enough: compiled with the release pyconfig.h (as GCC does
    # for Debian's symlinked debug headers when they come through -isystem) the module's own
    # Py_INCREF/Py_DECREF would not be counted. Counted ones refer to _Py_RefTotal.
    with open(origin, "rb") as f:
        if b"_Py_RefTotal" not in f.read():
            sys.exit("refleak: %s was compiled without Py_REF_DEBUG" % origin)
    return origin


# One int object per value, made before any measurement, so that storing a delta adds no
# references of its own.
_pool = {n: n for n in range(-5000, 5001)}


def pooled(n):
    return _pool.get(n, n)


def cleanup():
    sys._clear_type_cache()
    gc.collect()


def hunt(fn, warmup, rounds, loops):
    ref_deltas = [0] * rounds
    block_deltas = [0] * rounds
    rc_before = blocks_before = 0
    for i in range(warmup + rounds):
        for _ in range(loops):
            fn()
        cleanup()
        blocks_after = sys.getallocatedblocks() - sys._getquickenedcount()
        rc_after = sys.gettotalrefcount()
        if i >= warmup:
            ref_deltas[i - warmup] = pooled(rc_after - rc_before)
            block_deltas[i - warmup] = pooled(blocks_after - blocks_before)
        rc_before = rc_after
        blocks_before = blocks_after
    return ref_deltas, block_deltas


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--warmup", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--loops", type=int, default=20)
    parser.add_argument("--json")
    parser.add_argument("--junit")
    parser.add_argument("-k", default="")
    args = parser.parse_args(argv)

    origin = check_debug_build()
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from reliability import junit, paths as pathmod

    print("refleak: %s" % origin)
    print("refleak: %d warm-up + %d measured rounds, %d calls per round"
          % (args.warmup, args.rounds, args.loops))
    results = []
    failed = 0
    for name, fn in pathmod.all_paths():
        if args.k not in name:
            continue
        try:
            refs, blocks = hunt(fn, args.warmup, args.rounds, args.loops)
        except Exception as exc:  # a path that fails its own check is a failure too
            print("FAIL %-55s %s: %s" % (name, type(exc).__name__, exc))
            results.append({"path": name, "error": repr(exc)})
            failed += 1
            continue
        ref_leak = any(refs)
        block_leak = all(b > 0 for b in blocks)
        status = "LEAK" if ref_leak or block_leak else "ok"
        failed += status != "ok"
        print("%-4s %-55s refs %s blocks %s" % (status, name, refs, blocks))
        results.append({"path": name, "refs": list(refs), "blocks": list(blocks), "status": status})
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"warmup": args.warmup, "rounds": args.rounds, "loops": args.loops,
                       "results": results}, f, indent=1)
    if args.junit:
        junit.write(args.junit, "refleak", [
            (r["path"], r.get("error") or (None if r["status"] == "ok" else
                                           "refs %s blocks %s" % (r["refs"], r["blocks"])))
            for r in results])
    print("refleak: %d paths, %d failed" % (len(results), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
