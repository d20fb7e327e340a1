"""One benchmark process: loads the three implementations side by side and measures.

Run by bench/run.py, never by hand:  worker.py MODE WHAT [options]
  MODE  standin | real            small Python stand-ins (bench/standin.py), or the substitute
                                  host with ipywidgets
  WHAT  timing             per-call wall time, interleaved, repeated; JSON to stdout
        import             load time of each implementation, once, in the given order
        callgrind          marks each measured loop with os.getppid() so that callgrind,
                           run with --dump-before=getppid, dumps one part per loop
"""
import argparse
import gc
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases as C  # noqa: E402
import impls  # noqa: E402

ACTIVE = list(impls.IMPLS)
MODE = None


def prepare_host(mode):
    """Import the dependencies first, so that only the plug-in modules themselves are timed on load."""
    import re  # noqa: F401

    if mode == "standin":
        import standin

        standin.install()
    else:
        import ipywidgets  # noqa: F401
        import melvaro.helper  # noqa: F401
        import melvaro.plugins  # noqa: F401
    return sys.modules["melvaro.plugins"].MelvaroError


def instance(module, values):
    o = module.KorvaneWriteToDatabaseTable()
    if values is not None:
        o.database.value, o.table.value, o.overwrite_existing_table.value, o.overwrite_schema.value = values
    return o


def fingerprint(result):
    """What a call gave, reduced to comparable values."""
    if result is None or isinstance(result, (str, bool)):
        return result
    return (type(result).__name__, getattr(result, "message", None), getattr(result, "type", None))


def setup(mode):
    global MODE
    MODE = mode
    E = prepare_host(mode)
    paths = impls.locate(ACTIVE)
    mods = {impl: impls.load(impl, paths[impl]) for impl in ACTIVE}
    # render runs on the first instance of its class, made before any other, as a host has it:
    # once a class has had many instances, CPython stops sharing their attribute keys and later
    # instances carry a dict of their own, which no host's single form has.
    render_values = next(values for cid, _m, _l, values, _e, _s in C.CASES if cid == "render")
    first = {impl: instance(mod, render_values) for impl, mod in mods.items()}
    prepared = []
    for cid, method, label, values, exc, stmt in C.CASES:
        e = None
        if exc is not None:
            cls_, text = C.EXCEPTIONS[exc]
            e = cls_(text)
        per_impl = {}
        loops = {}
        for impl, mod in mods.items():
            o = first[impl] if cid == "render" else instance(mod, values)
            per_impl[impl] = (o, mod.KorvaneWriteToDatabaseTable, e, E)
            # One loop per implementation: a shared one would carry the interpreter's inline
            # caches from one implementation's types to the next.
            loops[impl] = C.make_loop(stmt)
        prepared.append((cid, method, loops, per_impl))
    check(prepared, E)
    return prepared


def check(prepared, E):
    """The three implementations must give the same results, or the comparison means nothing."""
    for cid, method, _loop, per_impl in prepared:
        seen = {}
        for impl, (o, cls, e, _E) in per_impl.items():
            if method == "__init__":
                x = cls()
                got = (x.database.value, x.table.value, x.overwrite_existing_table.value, x.overwrite_schema.value)
            elif method == "get_exception_message":
                got = fingerprint(o.get_exception_message(e))
            else:
                try:
                    got = fingerprint(getattr(o, method)())
                except E as err:
                    got = ("raised", str(err))
                if method == "render":
                    got = (o.title, tuple(map(id, o.content)) == (id(o.database), id(o.table), id(o.spacer),
                                                                  id(o.overwrite_existing_table), id(o.overwrite_schema)))
            seen[impl] = got
        if len(set(map(repr, seen.values()))) != 1:
            raise SystemExit("implementations differ on %s: %r" % (cid, seen))


def calibrate(loop, args, target_ns):
    n = 1
    while True:
        t0 = time.perf_counter_ns()
        loop(n, *args)
        dt = time.perf_counter_ns() - t0
        if dt >= target_ns or n >= 1 << 22:
            return max(1, int(n * target_ns / max(dt, 1)))
        n *= 2 if dt * 8 > target_ns else 8


def timing(prepared, repeats, target_ms):
    out = {"n": {}, "ns": {cid: {impl: [] for impl in ACTIVE} for cid, *_ in prepared}}
    target = int(target_ms * 1e6)
    for cid, _m, loops, per_impl in prepared:
        for impl in ACTIVE:  # warm up caches and the specialising interpreter
            loops[impl](50, *per_impl[impl])
        out["n"][cid] = calibrate(loops["python"], per_impl["python"], target)
    gc.collect()
    gc.disable()
    try:
        for r in range(repeats):
            k = r % len(ACTIVE)
            order = ACTIVE[k:] + ACTIVE[:k]
            for cid, _m, loops, per_impl in prepared:
                n = out["n"][cid]
                for impl in order:
                    args = per_impl[impl]
                    loop = loops[impl]
                    t0 = time.perf_counter_ns()
                    loop(n, *args)
                    out["ns"][cid][impl].append((time.perf_counter_ns() - t0) / n)
            gc.enable()
            gc.collect()
            gc.disable()
    finally:
        gc.enable()
    return out


def callgrind(prepared, calls):
    """Each measured loop between two marks, warm-up outside them; the order goes to stdout."""
    order = []
    mark = os.getppid

    def measure(loop, args):
        loop(100, *args)
        mark()
        loop(calls, *args)
        mark()

    for cid, _m, loops, per_impl in prepared:
        for impl in ACTIVE:
            measure(loops[impl], per_impl[impl])
            order.append((cid, impl))
    measure(C.EMPTY_LOOP, prepared[0][3]["python"])
    order.append(("empty", "loop"))
    import functools

    args = next(per_impl["python"] for cid, _m, _l, per_impl in prepared if cid == "render")
    o = args[0]
    names = {"N": "database", "f": o.set_title, "p": functools.partial(o.set_title, "database"),
             "q": functools.partial(len, "database")}
    for name, stmt in C.FLOOR_LOOPS:
        measure(C.make_loop(stmt, names), args)
        order.append(("floor", name))
    return order


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=("standin", "real"))
    ap.add_argument("what", choices=("timing", "import", "callgrind"))
    ap.add_argument("--repeats", type=int, default=15)
    ap.add_argument("--target-ms", type=float, default=2.0)
    ap.add_argument("--calls", type=int, default=300)
    ap.add_argument("--impls", default=",".join(impls.IMPLS))
    args = ap.parse_args()
    ACTIVE[:] = args.impls.split(",")
    if args.what == "import":
        prepare_host(args.mode)
        paths = impls.locate(ACTIVE)
        result = {}
        for impl in ACTIVE:
            t0 = time.perf_counter_ns()
            impls.load(impl, paths[impl])
            result[impl] = time.perf_counter_ns() - t0
        json.dump(result, sys.stdout)
        return
    prepared = setup(args.mode)
    if args.what == "timing":
        result = timing(prepared, args.repeats, args.target_ms)
    else:
        gc.disable()
        result = callgrind(prepared, args.calls)
    result = {"data": result, "python": sys.version.split()[0], "implementation": sys.implementation.cache_tag}
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
