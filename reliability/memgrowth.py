"""Memory growth over many calls of each method, on the normal interpreter.

For each path: WARMUP calls, then CALLS calls measured twice, once by the process's resident
set size (catches native allocations too) and once by tracemalloc (Python allocations,
precise to the byte). Runs against the fake host, whose widgets keep no global registry.

Usage: python -m reliability.memgrowth [--calls N] [--warmup N] [--json FILE] [--junit FILE]
"""
import argparse
import gc
import json
import os
import sys
import tracemalloc

RSS_LIMIT = 1 << 20  # bytes over CALLS calls; one lost 32-byte malloc chunk per call is 3 MB
TRACED_LIMIT = 64 << 10


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def run(fn, n):
    for _ in range(n):
        fn()


def measure(fn, calls, warmup):
    run(fn, warmup)
    gc.collect()
    before = rss()
    run(fn, calls)
    gc.collect()
    rss_growth = rss() - before

    tracemalloc.start()
    run(fn, warmup // 10)
    gc.collect()
    traced_before = tracemalloc.get_traced_memory()[0]
    run(fn, calls)
    gc.collect()
    traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
    tracemalloc.stop()
    return rss_growth, traced_growth


def selected_paths():
    from reliability import fakehost, paths

    mod, _ = fakehost.import_with_fake_host()
    cls = mod.KorvaneWriteToDatabaseTable
    rendered = cls()
    valid = fakehost.bare_instance(mod, "db", "table_1", True, True)
    invalid = fakehost.bare_instance(mod, "d b", "t")
    plugin = fakehost.bare_instance(mod)
    schema = Exception("A schema mismatch detected when writing to the Delta table <x> & y")
    other = Exception("no rule holds for this text")

    def rejected():
        try:
            invalid.is_valid_transformation()
        except fakehost.FakeMelvaroError:
            return
        raise paths.PathFailed("accepted")

    return [
        ("__init__", lambda: cls(option=1)),
        ("render", rendered.render),
        ("is_valid_transformation (accepted)", valid.is_valid_transformation),
        ("is_valid_transformation (rejected)", rejected),
        ("get_code", valid.get_code),
        ("get_exception_message (schema mismatch)", lambda: plugin.get_exception_message(schema)),
        ("get_exception_message (None)", lambda: plugin.get_exception_message(other)),
    ]


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("--warmup", type=int, default=10_000)
    parser.add_argument("--json")
    parser.add_argument("--junit")
    args = parser.parse_args(argv)
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

    failed = 0
    results = []
    print("memgrowth: %d calls per method after %d warm-up calls" % (args.calls, args.warmup))
    for name, fn in selected_paths():
        rss_growth, traced_growth = measure(fn, args.calls, args.warmup)
        ok = rss_growth <= RSS_LIMIT and traced_growth <= TRACED_LIMIT
        failed += not ok
        print("%-4s %-42s RSS %+8d B   tracemalloc %+7d B"
              % ("ok" if ok else "GROW", name, rss_growth, traced_growth))
        results.append({"path": name, "rss": rss_growth, "traced": traced_growth, "ok": ok})
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"calls": args.calls, "results": results}, f, indent=1)
    if args.junit:
        from reliability import junit

        junit.write(args.junit, "memgrowth", [
            (r["path"], None if r["ok"] else "RSS %+d B, tracemalloc %+d B" % (r["rss"], r["traced"]))
            for r in results])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
