"""Benchmark driver: the C++ module against the plain-Python class and its Cython build.

    bash scripts/bench.sh [--quick] [--no-callgrind] [--record NAME] [--report-only]

For each interpreter (.venv, and .venvs/bench-MINOR for each minor version given with
--interpreters, when present) it builds the Cython baseline, then runs, each in fresh
processes: per-call timings and instruction counts (callgrind) with the stand-in host and with
the real one, and load times.  It writes docs/performance.md
and bench/_results/latest.json.  Whatever docs/performance.md holds between the lines
WRITE_TABLES_START and WRITE_TABLES_END (the platform's part, bench/platform_tables.py) is kept as
it is.
"""
import argparse
import concurrent.futures
import datetime
import glob
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import cases as C  # noqa: E402
import cgcalls  # noqa: E402
import impls  # noqa: E402

WORKER = os.path.join(HERE, "worker.py")
MAIN_PYTHON = os.path.join(ROOT, ".venv", "bin", "python")
WRITE_TABLES_START = "<!-- write-tables:start -->"
WRITE_TABLES_END = "<!-- write-tables:end -->"

def interpreters(minors):
    """The main virtualenv first, then one benchmark virtualenv per other minor version."""
    out = [(".venv", MAIN_PYTHON)]
    main = subprocess.run([MAIN_PYTHON, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                          stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout.strip()
    for minor in minors:
        if minor != main:
            out.append((".venvs/bench-" + minor, os.path.join(ROOT, ".venvs", "bench-" + minor, "bin",
                                                              "python")))
    return out
METHOD_ORDER = ["__init__", "render", "is_valid_transformation", "get_code", "get_exception_message"]


def log(msg):
    print("bench: " + msg, file=sys.stderr, flush=True)


def run_json(cmd, env=None, cwd=None, stderr=None):
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, env=env, cwd=cwd, stderr=stderr).stdout
    return json.loads(out)


def probe(py):
    code = ("import sys, json, importlib.metadata as md\n"
            "def v(n):\n"
            "    try:\n        return md.version(n)\n"
            "    except Exception:\n        return None\n"
            "print(json.dumps({'version': sys.version.split()[0], 'tag': sys.implementation.cache_tag,"
            " 'executable': sys.executable, 'cython': v('cython'), 'ipywidgets': v('ipywidgets')}))\n")
    return run_json([py, "-c", code], stderr=subprocess.DEVNULL)


def interpreter_info(py):
    try:
        return probe(py)
    except subprocess.CalledProcessError:
        # importlib.metadata arrived in 3.8; ask pip on older interpreters.
        info = run_json([py, "-c", "import sys, json; print(json.dumps({'version': sys.version.split()[0],"
                                   " 'tag': sys.implementation.cache_tag, 'executable': sys.executable}))"])
        listing = subprocess.run([py, "-m", "pip", "list", "--format=json"], stdout=subprocess.PIPE,
                                 check=True).stdout
        pkgs = {p["name"].lower(): p["version"] for p in json.loads(listing)}
        info["cython"] = pkgs.get("cython")
        info["ipywidgets"] = pkgs.get("ipywidgets")
        return info


def timing(py, mode, repeats, target_ms):
    log("%s: per-call timings, %s host, %d rounds" % (py, mode, repeats))
    return run_json([py, WORKER, mode, "timing", "--repeats", str(repeats), "--target-ms", str(target_ms)])["data"]


def imports(py, mode, processes):
    log("%s: load times, %s host, %d processes" % (py, mode, processes))
    samples = {impl: [] for impl in impls.IMPLS}
    # The plain-Python module is compared as a user loads it, from its cached .pyc: byte code is
    # written (the warm-up process writes it) even where the environment says otherwise.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}
    for k in range(processes + 1):
        order = list(impls.IMPLS[k % 3:] + impls.IMPLS[:k % 3])
        got = run_json([py, WORKER, mode, "import", "--impls", ",".join(order)], env=env)
        if k == 0:
            continue  # the first process also warms the file cache and writes the .pyc
        for impl, ns in got.items():
            samples[impl].append(ns)
    return samples


def callgrind(py, calls, mode):
    log("%s: instruction counts under callgrind, %s host, %d calls per loop" % (py, mode, calls))
    tmp = tempfile.mkdtemp(prefix="kwdt-callgrind-")
    try:
        out = os.path.join(tmp, "cg.out")
        env = dict(os.environ, PYTHONHASHSEED="0")
        proc = subprocess.run(["valgrind", "--tool=callgrind", "--dump-before=getppid", "--compress-strings=no",
                               "--callgrind-out-file=" + out, py, WORKER, mode, "callgrind", "--calls",
                               str(calls)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, check=False)
        if proc.returncode != 0:
            sys.stderr.write(proc.stderr.decode(errors="replace")[-3000:])
            raise SystemExit("callgrind run failed")
        order = json.loads(proc.stdout)["data"]
        paths = run_json([py, "-c", "import sys, json; sys.path.insert(0, %r); import impls; "
                                    "print(json.dumps(impls.locate(('cpp', 'cython'))))" % HERE])
        # Two marks per loop: the dump taken at mark 2k + 2 holds exactly the k-th measured loop.
        counted, own, crossing = {}, {}, {}
        for k, (cid, impl) in enumerate(order):
            total, mine, made = cgcalls.object_profile("%s.%d" % (out, 2 * k + 2),
                                                       paths.get(impl, paths["cpp"]))
            counted[(cid, impl)] = total
            if impl in paths and cid in C.CASE_IDS:
                own.setdefault(cid, {})[impl] = mine / calls
                crossing.setdefault(cid, {})[impl] = {name: [n / calls, ir / calls]
                                                      for name, (n, ir) in made.items()}
        empty = counted.pop(("empty", "loop"))
        floor_ir = {name: (counted.pop(("floor", name)) - empty) / calls for name, _s in C.FLOOR_LOOPS}
        floor = {"read_python": floor_ir["read_python"],
                 "read_c": floor_ir["read_c"] - floor_ir["c_call_base"],
                 "call_python": floor_ir["call_python"],
                 "call_c": floor_ir["call_c"] - floor_ir["partial_base"] + floor_ir["c_call_base"]}
        result = {cid: {} for cid in C.CASE_IDS}
        for (cid, impl), ir in counted.items():
            result[cid][impl] = (ir - empty) / calls
        return {"per_call": result, "cpp_own": {cid: o["cpp"] for cid, o in own.items()}, "own": own,
                "calls": crossing, "empty_loop_per_iteration": empty / calls, "floor": floor}
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def machine():
    cpu = platform.processor() or "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = ""
    try:
        with open("/proc/meminfo") as f:
            kb = int(f.readline().split()[1])
            mem = "%.0f GiB" % (kb / 2 ** 20)
    except (OSError, ValueError, IndexError):
        pass
    cc = subprocess.run(["cc", "--version"], stdout=subprocess.PIPE, universal_newlines=True).stdout.splitlines()
    vg = subprocess.run(["valgrind", "--version"], stdout=subprocess.PIPE, universal_newlines=True).stdout.strip() \
        if shutil.which("valgrind") else "not installed"
    return {"cpu": cpu, "cores": os.cpu_count(), "memory": mem, "kernel": platform.release(),
            "compiler": cc[0] if cc else "unknown", "valgrind": vg, "load": os.getloadavg()[0]}


def git_head():
    try:
        return subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%h"], stdout=subprocess.PIPE,
                              universal_newlines=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


# ---------------------------------------------------------------------------------------------
# Report


def fmt_ratio(r, limit=None):
    s = "%.2f" % r
    return "**%s**" % s if limit is not None and r > limit else s


def case_rows():
    return [(cid, method, label) for cid, method, label, *_ in C.CASES]


def medians(samples):
    return {impl: statistics.median(v) for impl, v in samples.items()}


# C++ ÷ Cython above this misses the goal.
CYTHON_GOAL = 1.05
MEASURES = [("time, stand-in host", "timing", "standin"), ("time, real host", "timing", "real"),
            ("instructions, stand-in host", "callgrind", "standin"),
            ("instructions, real host", "callgrind", "real")]


def per_call(run, kind, mode):
    """{case: {impl: figure}}: median ns, or instructions per call; None when not measured."""
    if kind == "timing":
        data = run["timing"].get(mode)
        return None if data is None else {cid: medians(data["ns"][cid]) for cid in C.CASE_IDS}
    data = run.get("callgrind", {}).get(mode)
    return None if data is None else data["per_call"]


def version_key(run):
    return tuple(int(x) for x in run["info"]["version"].split(".")[:2])


def label(run):
    return run["info"]["version"]


def goal_table(runs):
    out = ["| interpreter | " + " | ".join(m for m, _k, _m in MEASURES) + " |",
           "|---|" + "---|" * len(MEASURES)]
    for run in runs:
        cells = [label(run)]
        for _name, kind, mode in MEASURES:
            figures = per_call(run, kind, mode)
            if figures is None:
                cells.append("-")
                continue
            worst = max(C.CASE_IDS, key=lambda c: figures[c]["cpp"] / figures[c]["cython"])
            r = figures[worst]["cpp"] / figures[worst]["cython"]
            cells.append("%s (%s)" % (fmt_ratio(r, CYTHON_GOAL), worst))
        out.append("| " + " | ".join(cells) + " |")
    return out


def case_table(runs, kind, mode):
    out = ["| method | case | " + " | ".join(label(r) for r in runs) + " |",
           "|---|---|" + "---|" * len(runs)]
    for cid, method, text in case_rows():
        cells = ["`%s`" % method, text or "-"]
        for run in runs:
            figures = per_call(run, kind, mode)
            if figures is None:
                cells.append("-")
                continue
            f = figures[cid]
            cells.append("%s / %s" % (fmt_ratio(f["cpp"] / f["python"]),
                                      fmt_ratio(f["cpp"] / f["cython"], CYTHON_GOAL)))
        out.append("| " + " | ".join(cells) + " |")
    return out


def floor_table(runs):
    out = ["| interpreter | read, byte code | read, C API | call into host code, byte code "
           "| call into host code, from C |", "|---|---|---|---|---|"]
    for run in runs:
        floor = run.get("callgrind", {}).get("standin", {}).get("floor")
        if floor:
            out.append("| %s | %.0f | %.0f | %.0f | %.0f |" % (
                label(run), floor["read_python"], floor["read_c"], floor["call_python"], floor["call_c"]))
    return out


def slower_table(runs):
    """Every case slower than plain Python in instructions (stand-in host), with what the module's
    own code adds: the rest is the interpreter's work at the boundary."""
    out = ["| interpreter | case | C++÷Python | C++÷Python without the module's own instructions |",
           "|---|---|---|---|"]
    for run in runs:
        cg = run.get("callgrind", {}).get("standin")
        if not cg:
            continue
        for cid in C.CASE_IDS:
            r = cg["per_call"][cid]
            if r["cpp"] > r["python"]:
                own = cg["cpp_own"].get(cid, 0.0)
                out.append("| %s | %s | %.2f | %.2f |" % (label(run), cid, r["cpp"] / r["python"],
                                                          (r["cpp"] - own) / r["python"]))
    return out if len(out) > 2 else ["No case is slower than plain Python in instructions."]


def over_goal(run):
    """The cases whose C++ ÷ Cython is above the goal in any measure of `run`, in case order."""
    over = set()
    for _name, kind, mode in MEASURES:
        figures = per_call(run, kind, mode)
        if figures is not None:
            over.update(c for c in C.CASE_IDS if figures[c]["cpp"] > CYTHON_GOAL * figures[c]["cython"])
    return [c for c in C.CASE_IDS if c in over]


def call_cell(name, cpp, cython):
    def one(entry):
        return "%g×%.0f" % (round(entry[0], 2), entry[1]) if entry else "-"
    return "`%s` %s / %s" % (name, one(cpp), one(cython))


def differ_table(runs, top=4):
    """For every case above the goal: the stand-in host's instructions, the module's own share,
    and the calls out of the module that differ most between C++ and Cython."""
    out = ["| interpreter | case | instructions | own code | calls out of the module, all "
           "| those that differ most |", "|---|---|---|---|---|---|"]
    for run in runs:
        cg = run.get("callgrind", {}).get("standin")
        if not cg or "calls" not in cg:
            continue
        for cid in over_goal(run):
            made = cg["calls"][cid]
            cpp, cython = made.get("cpp", {}), made.get("cython", {})
            gap = []
            for name in set(cpp) | set(cython):
                a, b = cpp.get(name), cython.get(name)
                d = (a[1] if a else 0.0) - (b[1] if b else 0.0)
                if abs(d) >= 1 or (a and b and a[0] != b[0]):
                    gap.append((-abs(d), name, a, b))
            gap.sort()
            cells = "; ".join(call_cell(name, a, b) for _d, name, a, b in gap[:top]) or "the same calls"
            r, o = cg["per_call"][cid], cg["own"][cid]
            sums = ["%g×%.0f" % (round(sum(e[0] for e in side.values()), 2), sum(e[1] for e in side.values()))
                    for side in (cpp, cython)]
            out.append("| %s | %s | %.0f / %.0f | %.0f / %.0f | %s / %s | %s |" % (
                label(run), cid, r["cpp"], r["cython"], o["cpp"], o["cython"], sums[0], sums[1], cells))
    return out if len(out) > 2 else ["No case is above the goal."]


def import_table(runs):
    out = ["| interpreter | host | C++ µs | Cython µs | Python (.pyc) µs |", "|---|---|---|---|---|"]
    for run in runs:
        for mode, samples in run["imports"].items():
            m = medians(samples)
            out.append("| %s | %s | %.0f | %.0f | %.0f |" % (
                label(run), {"standin": "stand-in", "real": "real"}[mode], m["cpp"] / 1e3,
                m["cython"] / 1e3, m["python"] / 1e3))
    return out


def report(results, command):
    m = results["machine"]
    st = results["settings"]
    runs = sorted(results["runs"].values(), key=version_key)
    out = ["# Performance", "",
           "What the platform's writes cost (the next section, made by `bench/platform_tables.py`), "
           "then the plug-in module's own calls against plain Python and Cython 3 (made by `bash "
           "scripts/bench.sh`). Every table is generated by the command named above it; earlier "
           "figures: `git log -p docs/performance.md`.", "",
           WRITE_TABLES_START, WRITE_TABLES_END, "",
           "## The plug-in module against plain Python and Cython 3", "",
           "The C++ module against the same class in plain Python (`bench/baseline/`, the reference "
           "of the tests too) and that source compiled with Cython 3. Generated by `%s` on commit %s "
           "(%s); do not edit by hand." % (command, results["commit"], results["date"]), "",
           "### Method", "",
           "- Each measurement runs in a fresh process that loads the three implementations side by "
           "side and first checks that they give the same result in every case.",
           "- Per call: one call run `n` times in a Python loop (`o.method()`, `cls()` for "
           "`__init__`), `n` chosen for about %.0f ms; the implementations take turns, %d rounds, "
           "garbage collector off; the median. `render` runs on the class's first instance, as a "
           "host has it." % (st["target_ms"], st["repeats"]),
           "- Hosts: the *stand-in* (`bench/standin.py`, small Python classes that only store what "
           "they get, so the figures are mostly the plug-in's own) and the *real* substitute host "
           "with ipywidgets.",
           "- Instructions: `valgrind --tool=callgrind`, %d calls per loop between two dumps, an "
           "empty loop's count subtracted." % st["calls"],
           "- Goal: C++ ÷ Cython at most %.2f in every case, interpreter, host and measure; a figure "
           "above it is in bold." % CYTHON_GOAL, "",
           "### Machine", "",
           "%s, %s cores, %s; Linux %s; load average %.2f at the start; %s; %s." % (
               m["cpu"], m["cores"], m["memory"], m["kernel"], m["load"], m["compiler"], m["valgrind"]),
           "Interpreters: " + ", ".join("CPython %s (Cython %s, ipywidgets %s)" % (
               r["info"]["version"], r["info"]["cython"], r["info"]["ipywidgets"]) for r in runs) + ".",
           "", "### Against Cython 3: the worst case", "",
           "C++ ÷ Cython of the worst case per interpreter and measure (the case in brackets).", ""]
    out += goal_table(runs)
    for name, kind, mode in MEASURES:
        out += ["", "### Per case, %s" % name, "",
                "C++ ÷ plain Python / C++ ÷ Cython; below 1 the C++ module is faster.", ""]
        out += case_table(runs, kind, mode)
    out += ["", "### The floor: the C-API boundary", "",
            "Instructions of one attribute read and one call into host code (stand-in host's "
            "`set_title`), from Python byte code and through the C API (`bench/cases.py`, "
            "`FLOOR_LOOPS`). The module reads and calls only through the C API (on 3.7 and 3.8 "
            "partly its private or provisional calls: README, \"The C API on each interpreter\"), "
            "so a case made of "
            "little else than reads and calls cannot be cheaper than plain Python where the byte "
            "code's figures are lower.", ""]
    out += floor_table(runs)
    out += ["", "Cases slower than plain Python in instructions (stand-in host): the last column "
            "counts only what the interpreter does for the module (reads, calls, str work), the "
            "floor of that case.", ""]
    out += slower_table(runs)
    out += ["", "### Against Cython 3: where the cases above the goal differ", "",
            "Every case above the goal in some measure, with the stand-in host's figures per call, "
            "C++ / Cython: all instructions, those run in the module's own code, and the calls out "
            "of the module (into the interpreter and libc) as count × inclusive instructions: all of "
            "them, and those whose instructions differ most (`-`: not made). Calls the module makes into itself count as "
            "its own code. The same work can enter the interpreter at different functions (a method "
            "call through `PyObject_VectorcallMethod` on one side, a bound method through "
            "`PyObject_Vectorcall` on the other): compare the sums, not single names.", ""]
    out += differ_table(runs)
    out += ["", "### Load time", "",
            "Median of %d fresh processes with the host already imported: finding, loading and "
            "running the module; the plain-Python module from its cached `.pyc`." % st["import_processes"], ""]
    out += import_table(runs)
    out += ["", "### Command", "", "```sh", "bash scripts/bench.sh          # about 15 minutes",
            "bash scripts/bench.sh --quick  # a smoke run; prints the report", "```", ""]
    return "\n".join(out)


def keep_write_tables(old, new):
    """`new` with the write-tables section of `old` in its place (or appended), unchanged."""
    if WRITE_TABLES_START not in old or WRITE_TABLES_END not in old:
        return new
    start = old.index(WRITE_TABLES_START)
    end = old.index(WRITE_TABLES_END) + len(WRITE_TABLES_END)
    section = old[start:end]
    if WRITE_TABLES_START in new and WRITE_TABLES_END in new:
        return new[:new.index(WRITE_TABLES_START)] + section + new[new.index(WRITE_TABLES_END)
                                                                    + len(WRITE_TABLES_END):]
    return new.rstrip("\n") + "\n\n" + section + "\n"


def write_report(text):
    path = os.path.join(ROOT, "docs", "performance.md")
    old = ""
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            old = f.read()
    with open(path, "w", encoding="utf-8") as f:
        f.write(keep_write_tables(old, text))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="fewer rounds, for a smoke run (report not written)")
    ap.add_argument("--no-callgrind", action="store_true", help="skip the instruction counts")
    ap.add_argument("--record", metavar="NAME", help="also keep the results as bench/recorded/NAME.json")
    ap.add_argument("--report-only", action="store_true",
                    help="rewrite docs/performance.md from bench/_results/latest.json without measuring")
    ap.add_argument("--command", default="bash scripts/bench.sh", help=argparse.SUPPRESS)
    ap.add_argument("--jobs", type=int, default=1, help="interpreters measured at the same time")
    ap.add_argument("--interpreters", default="3.7 3.8 3.9 3.10 3.11 3.12 3.13",
                    help="minor versions measured besides the main virtualenv's, space-separated")
    args = ap.parse_args()
    if args.report_only:
        with open(os.path.join(HERE, "_results", "latest.json")) as f:
            results = json.load(f)
        write_report(report(results, results.get("command", args.command)))
        log("wrote docs/performance.md from bench/_results/latest.json")
        return
    settings = {"repeats": 5 if args.quick else 25, "target_ms": 1.0 if args.quick else 3.0,
                "import_processes": 3 if args.quick else 12, "calls": 100 if args.quick else 400}
    results = {"machine": machine(), "commit": git_head(), "command": args.command,
               "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
               "settings": settings, "runs": {}}
    if not shutil.which("valgrind"):
        log("valgrind is not installed: no instruction counts")
        args.no_callgrind = True
    def measure(tag, py):
        info = interpreter_info(py)
        subprocess.run([py, os.path.join(HERE, "build_cython.py")], check=True)
        info["venv"] = tag
        run = {"info": info, "timing": {}, "imports": {}}
        for mode in ("standin", "real"):
            run["timing"][mode] = timing(py, mode, settings["repeats"], settings["target_ms"])
        for mode in ("standin", "real"):
            run["imports"][mode] = imports(py, mode, settings["import_processes"])
        if not args.no_callgrind:
            run["callgrind"] = {mode: callgrind(py, settings["calls"], mode) for mode in ("standin", "real")}
        return run

    found = []
    for tag, py in interpreters(args.interpreters.split()):
        if os.path.exists(py):
            found.append((tag, py))
        else:
            log("%s not found, skipped" % py)
    # Each interpreter in processes of its own; the three implementations of one interpreter are
    # always measured in the same process, taking turns, so that their ratios stay fair.
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for run in pool.map(lambda found_one: measure(*found_one), found):
            results["runs"]["Python " + run["info"]["version"]] = run
    if not results["runs"]:
        raise SystemExit("no interpreter found; run bash scripts/bootstrap.sh first")
    os.makedirs(os.path.join(HERE, "_results"), exist_ok=True)
    with open(os.path.join(HERE, "_results", "quick.json" if args.quick else "latest.json"), "w") as f:
        json.dump(results, f, indent=1)
    if args.record:
        os.makedirs(os.path.join(HERE, "recorded"), exist_ok=True)
        with open(os.path.join(HERE, "recorded", args.record + ".json"), "w") as f:
            json.dump(results, f, indent=1)
    text = report(results, args.command)
    if args.quick:
        print(text)
    else:
        write_report(text)
        log("wrote docs/performance.md")


if __name__ == "__main__":
    main()
