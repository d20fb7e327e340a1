"""Benchmark driver: the C++ module against the plain-Python class and its Cython build.

    bash scripts/bench.sh [--quick] [--no-callgrind] [--record NAME] [--report-only]

For each interpreter (.venv, and .venvs/bench-MINOR for each minor version given with
--interpreters, when present) it builds the Cython baseline, then runs, each in fresh
processes: per-call timings with the stand-in host and with the real one, load times, and
instruction counts under callgrind with the stand-in host.  It writes docs/performance.md
and bench/_results/latest.json.  Whatever docs/performance.md holds between the lines
WRITE_TABLES_START and WRITE_TABLES_END (written by another benchmark) is kept as it is.
"""
import argparse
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
import impls  # noqa: E402

WORKER = os.path.join(HERE, "worker.py")
MAIN_PYTHON = os.path.join(ROOT, ".venv", "bin", "python")
WRITE_TABLES_START = "<!-- write-tables:start -->"
WRITE_TABLES_END = "<!-- write-tables:end -->"

# Goals of instructions ÷ plain Python with the stand-in host: (label, cases, goal on 3.8 and
# later, goal on 3.7). The error-class cases are held to the goal of rules 3, 4 and none.
TARGETS = [
    ("name check", ["valid_table", "valid_both", "empty_table", "bad_database", "bad_table",
                    "space_table"], 0.25, 0.25),
    ("`get_code`", ["code_nodb", "code_nodb_sc", "code_nodb_ow", "code_nodb_ow_sc", "code_db",
                    "code_db_sc", "code_db_ow", "code_db_ow_sc"], 0.40, 0.45),
    ("rules 2 and 5", ["exc_database", "exc_schema", "exc_schema_escaped"], 0.60, 0.45),
    ("rule 1", ["exc_spark"], 0.75, 0.60),
    ("rules 3, 4, none, error classes", ["exc_table", "exc_columns", "exc_no_match",
                                         "exc_schema_not_found", "exc_table_or_view_exists"],
     0.85, 0.60),
    ("`render`", ["render"], 0.90, 0.80),
    ("`__init__`", ["init"], 1.00, 0.90),
]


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


def callgrind(py, calls):
    log("%s: instruction counts under callgrind, stand-in host, %d calls per loop" % (py, calls))
    tmp = tempfile.mkdtemp(prefix="kwdt-callgrind-")
    try:
        out = os.path.join(tmp, "cg.out")
        env = dict(os.environ, PYTHONHASHSEED="0")
        proc = subprocess.run(["valgrind", "--tool=callgrind", "--dump-before=getppid", "--compress-strings=no",
                               "--callgrind-out-file=" + out, py, WORKER, "standin", "callgrind", "--calls",
                               str(calls)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, check=False)
        if proc.returncode != 0:
            sys.stderr.write(proc.stderr.decode(errors="replace")[-3000:])
            raise SystemExit("callgrind run failed")
        order = json.loads(proc.stdout)["data"]
        module = os.path.realpath(run_json([py, "-c", "import sys, json; sys.path.insert(0, %r); import impls; "
                                                   "print(json.dumps(impls.cpp_path()))" % HERE]))
        # Two marks per loop: the dump taken at mark 2k + 2 holds exactly the k-th measured loop.
        counted, in_module = {}, {}
        for k, (cid, impl) in enumerate(order):
            counted[(cid, impl)], in_module[(cid, impl)] = part_counts("%s.%d" % (out, 2 * k + 2), module)
        empty = counted.pop(("empty", "loop"))
        result = {cid: {} for cid in C.CASE_IDS}
        own = {}
        for (cid, impl), ir in counted.items():
            result[cid][impl] = (ir - empty) / calls
            if impl == "cpp":
                own[cid] = in_module[(cid, impl)] / calls
        return {"per_call": result, "cpp_own": own, "empty_loop_per_iteration": empty / calls}
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def part_counts(path, module):
    """Total instructions of one callgrind dump, and those executed in the object file `module`.

    Cost lines are attributed to the object of the function they follow; the line after a
    ``calls=`` line is the inclusive cost of that call and is skipped."""
    total = mine = 0
    inside = skip = False
    seen = {}
    with open(path) as f:
        for line in f:
            if line.startswith("totals:"):
                total = int(line.split()[1])
            elif line.startswith("ob="):
                name = line[3:].strip()
                if name not in seen:
                    seen[name] = os.path.realpath(name) == module
                inside = seen[name]
            elif line.startswith("calls="):
                skip = True
            elif line[:1].isdigit() or line[:1] in "+-*":
                if skip:
                    skip = False
                elif inside:
                    mine += int(line.split()[-1])
    return total, mine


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
        return subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%h %s"], stdout=subprocess.PIPE,
                              universal_newlines=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


# ---------------------------------------------------------------------------------------------
# Report


def fmt_ns(x):
    return "%.0f" % x if x >= 100 else "%.1f" % x


def fmt_ratio(r, limit=None):
    s = "%.2f" % r
    return "**%s**" % s if limit is not None and r > limit else s


def case_rows():
    return [(cid, method, label) for cid, method, label, *_ in C.CASES]


def ratio_stats(samples):
    py, cy, cpp = samples["python"], samples["cython"], samples["cpp"]
    return {"min_py": min(cpp) / min(py), "med_py": statistics.median(cpp) / statistics.median(py),
            "min_cy": min(cpp) / min(cy), "med_cy": statistics.median(cpp) / statistics.median(cy)}


def goal_met(st):
    return st["med_py"] <= 1.0 and st["med_cy"] <= 1.0


def timing_table(data, with_goal):
    head = ("| method | case | C++ min / median ns | Cython min / median ns | Python min / median ns "
            "| C++÷Python min | C++÷Python median | C++÷Cython min | C++÷Cython median |")
    sep = "|---|---|---|---|---|---|---|---|---|"
    if with_goal:
        head += " goal |"
        sep += "---|"
    lines = [head, sep]
    misses = []
    for cid, method, label in case_rows():
        s = data["ns"][cid]
        st = ratio_stats(s)
        cells = ["`%s`" % method, label or "-"]
        for impl in ("cpp", "cython", "python"):
            cells.append("%s / %s" % (fmt_ns(min(s[impl])), fmt_ns(statistics.median(s[impl]))))
        lim_py, lim_cy = (1.0, 1.0) if with_goal else (None, None)
        cells += [fmt_ratio(st["min_py"], lim_py), fmt_ratio(st["med_py"], lim_py),
                  fmt_ratio(st["min_cy"], lim_cy), fmt_ratio(st["med_cy"], lim_cy)]
        if with_goal:
            ok = goal_met(st)
            cells.append("met" if ok else "missed")
            if not ok:
                misses.append(cid)
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines), misses


def import_table(samples_by_mode):
    lines = ["| host | C++ min / median µs | Cython min / median µs | Python (.pyc) min / median µs "
             "| C++÷Python median | C++÷Cython median |", "|---|---|---|---|---|---|"]
    for mode, samples in samples_by_mode.items():
        cells = [mode]
        for impl in ("cpp", "cython", "python"):
            cells.append("%.0f / %.0f" % (min(samples[impl]) / 1e3, statistics.median(samples[impl]) / 1e3))
        cells.append("%.2f" % (statistics.median(samples["cpp"]) / statistics.median(samples["python"])))
        cells.append("%.2f" % (statistics.median(samples["cpp"]) / statistics.median(samples["cython"])))
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def callgrind_table(cg):
    lines = ["| method | case | C++ | Cython | Python | C++÷Python | C++÷Cython | in the C++ module's own code "
             "| C++÷Python if that were free |", "|---|---|---|---|---|---|---|---|---|"]
    for cid, method, label in case_rows():
        r = cg["per_call"][cid]
        own = cg.get("cpp_own", {}).get(cid)
        lines.append("| `%s` | %s | %.0f | %.0f | %.0f | %s | %s | %s | %s |" % (
            method, label or "-", r["cpp"], r["cython"], r["python"], fmt_ratio(r["cpp"] / r["python"], 1.0),
            fmt_ratio(r["cpp"] / r["cython"], 1.0), "-" if own is None else "%.0f" % own,
            "-" if own is None else "%.2f" % ((r["cpp"] - own) / r["python"])))
    return "\n".join(lines)


def version_key(run):
    return tuple(int(x) for x in run["info"]["version"].split(".")[:2])


def targets_section(results):
    """The goals against this run's instruction counts, and every case slower than plain Python
    or Cython, per interpreter."""
    runs = sorted(results["runs"].values(), key=version_key)
    with_cg = [r for r in runs if "callgrind" in r]
    out = []
    if with_cg:
        out += ["## Goals", "",
                "Instructions per call, C++ ÷ plain Python, stand-in host, the worst case of each group "
                "(callgrind, below). Goal from 3.8 on, in brackets on 3.7; a figure above its goal is in "
                "bold.", "",
                "| group | goal | " + " | ".join("Python %s" % r["info"]["version"] for r in with_cg) + " |",
                "|---|---|" + "---|" * len(with_cg)]
        for label, cids, goal, goal37 in TARGETS:
            cells = [label, "%.2f (%.2f)" % (goal, goal37)]
            for r in with_cg:
                limit = goal37 if version_key(r) < (3, 8) else goal
                worst = max(r["callgrind"]["per_call"][c]["cpp"] / r["callgrind"]["per_call"][c]["python"]
                            for c in cids)
                cells.append(fmt_ratio(worst, limit))
            out.append("| " + " | ".join(cells) + " |")
        out.append("")
    out += ["## Cases slower than plain Python or Cython", "",
            "Per interpreter: the cases whose C++ figure is above plain Python's or Cython's (time: medians; "
            "instructions: callgrind).", "",
            "| interpreter | measure | slower than plain Python | slower than Cython |", "|---|---|---|---|"]

    def slower(pairs):
        return ", ".join(cid for cid, r in pairs if r > 1.0) or "none"

    for r in runs:
        v = "Python %s" % r["info"]["version"]
        for mode in ("standin", "native", "real"):
            if mode not in r["timing"]:
                continue
            st = {cid: ratio_stats(r["timing"][mode]["ns"][cid]) for cid in C.CASE_IDS}
            out.append("| %s | time, %s host | %s | %s |" % (
                v, {"standin": "stand-in", "native": "C-only stand-in", "real": "real"}[mode],
                slower((c, st[c]["med_py"]) for c in C.CASE_IDS), slower((c, st[c]["med_cy"]) for c in C.CASE_IDS)))
        if "callgrind" in r:
            pc = r["callgrind"]["per_call"]
            out.append("| %s | instructions, stand-in host | %s | %s |" % (
                v, slower((c, pc[c]["cpp"] / pc[c]["python"]) for c in C.CASE_IDS),
                slower((c, pc[c]["cpp"] / pc[c]["cython"]) for c in C.CASE_IDS)))
        imp = r["imports"]
        for mode, samples in imp.items():
            ratio = statistics.median(samples["cpp"]) / statistics.median(samples["python"])
            ratio_cy = statistics.median(samples["cpp"]) / statistics.median(samples["cython"])
            out.append("| %s | load time, %s host | %s | %s |" % (
                v, mode, "load" if ratio > 1 else "none", "load" if ratio_cy > 1 else "none"))
    out.append("")
    return out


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


def before_after(old, new):
    """Per interpreter: the medians' ratios and the instruction-count ratios, before and now."""
    out = []
    for tag, run in new["runs"].items():
        before = old["runs"].get(tag)
        if before is None:
            continue
        out += ["### %s" % tag, "",
                "| method | case | time C++÷Python before → now | time C++÷Cython before → now "
                "| instructions C++÷Python before → now | instructions C++÷Cython before → now |",
                "|---|---|---|---|---|---|"]
        for cid, method, label in case_rows():
            cells = ["`%s`" % method, label or "-"]
            b_ns = before["timing"]["standin"]["ns"].get(cid)
            n_ns = run["timing"]["standin"]["ns"][cid]
            for key in ("med_py", "med_cy"):
                if b_ns is None:
                    cells.append("- → %.2f" % ratio_stats(n_ns)[key])
                else:
                    cells.append("%.2f → %.2f" % (ratio_stats(b_ns)[key], ratio_stats(n_ns)[key]))
            for other in ("python", "cython"):
                b_cg = before.get("callgrind", {}).get("per_call", {}).get(cid)
                n_cg = run.get("callgrind", {}).get("per_call", {}).get(cid)
                if b_cg is None or n_cg is None:
                    cells.append("-")
                else:
                    cells.append("%.2f → %.2f" % (b_cg["cpp"] / b_cg[other], n_cg["cpp"] / n_cg[other]))
            out.append("| " + " | ".join(cells) + " |")
        b_imp = before["imports"]["standin"]
        n_imp = run["imports"]["standin"]
        out += ["", "Load time, stand-in host, median: C++ %.0f → %.0f µs (Cython %.0f → %.0f µs, Python "
                "%.0f → %.0f µs)." % tuple(statistics.median(x[impl]) / 1e3 for impl in ("cpp", "cython", "python")
                                             for x in (b_imp, n_imp)), ""]
    return "\n".join(out)


def report(results, command):
    m = results["machine"]
    out = ["# Performance", "",
           "The C++ module against the same class written in plain Python and that Python source "
           "compiled with Cython 3 (`bench/baseline/`). Generated by `%s`; do not edit by hand "
           "(the notes come from `bench/notes.md`)." % command, "",
           "## How it is measured", "",
           "- Every timing runs in a fresh process that loads all three implementations side by side, each under "
           "its own module name, and first checks that they give the same results for every case.",
           "- A measurement runs one call `n` times in a plain Python loop (`o.method()`, so attribute lookup and "
           "method binding are included; `cls()` for `__init__`) and divides by `n`; `n` is chosen so that "
           "one measurement takes about %.0f ms. The three implementations take turns measurement by measurement "
           "and the order rotates every round; %d rounds, garbage collector off while measuring. Figures are "
           "nanoseconds per call, min and median over the rounds; ratios below 1 mean the C++ module is faster."
           % (results["settings"]["target_ms"], results["settings"]["repeats"]),
           "- *Stand-in host*: `bench/standin.py` replaces ipywidgets and the host with small Python classes that "
           "only store their arguments, so the figures are mostly the plug-in's own cost; a second set of "
           "stand-ins runs only C code (below). *Real host*: the substitute host (`host/melvaro`) with ipywidgets, "
           "what a user gets.",
           "- Load time: one fresh process per sample with `re`, ipywidgets and the host already imported, so only "
           "the plug-in module itself is timed (finding the file, loading it, running its body). %d processes "
           "after one warm-up process, order rotated; the warm-up process writes the plain-Python module's "
           "`.pyc` (`PYTHONDONTWRITEBYTECODE` is dropped for these processes), so the Python figure is the "
           "load of that cached byte code, not a compilation." % results["settings"]["import_processes"],
           "- Instruction counts: `valgrind --tool=callgrind`, stand-in host, `PYTHONHASHSEED=0`; each loop of "
           "%d calls is bracketed by dumps (`--dump-before=getppid`, the worker calls `os.getppid()` as a mark) "
           "and the count of an empty loop is subtracted, so the figure is instructions per call."
           % results["settings"]["calls"],
           "- Goal in time (stand-in host): never slower than plain Python or Cython, C++÷Python ≤ 1.00 and "
           "C++÷Cython ≤ 1.00, judged on the medians; ratios that miss it are in bold. The goals in "
           "instructions are in the next section.", "",
           "## Machine", "",
           "- CPU: %s, %s cores; memory %s; Linux %s; load average %.2f at the start" % (
               m["cpu"], m["cores"], m["memory"], m["kernel"], m["load"]),
           "- Compiler: %s; %s" % (m["compiler"], m["valgrind"]),
           "- Commit: %s; run at %s" % (results["commit"], results["date"])]
    for tag, run in results["runs"].items():
        i = run["info"]
        out.append("- Python %s (`%s`), Cython %s, ipywidgets %s" % (
            i["version"], i["executable"], i["cython"], i["ipywidgets"]))
    out.append("- Command: `%s`" % command)
    out.append("")
    out += targets_section(results)
    for tag, run in results["runs"].items():
        i = run["info"]
        out += ["## Python %s (`%s`)" % (i["version"], i.get("venv", tag)), ""]
        table, misses = timing_table(run["timing"]["standin"], True)
        out += ["### Per call, stand-in host", "", table, ""]
        out.append("Goal met on %d of %d cases%s." % (
            len(C.CASES) - len(misses), len(C.CASES), "; missed: " + ", ".join(misses) if misses else ""))
        out.append("")
        if "callgrind" in run:
            out += ["### Instructions per call, stand-in host (callgrind)", "", callgrind_table(run["callgrind"]), "",
                    "The loop itself costs %.0f instructions per iteration (subtracted above). *In the C++ "
                    "module's own code*: instructions executed inside the module's shared object; the rest of the "
                    "C++ column is the interpreter's own work that the module asks for (attribute reads, calls "
                    "into the host, str operations, `re`), which no implementation avoids. The last column is the "
                    "best C++÷Python this leaves: the remaining work divided by plain Python's total."
                    % run["callgrind"]["empty_loop_per_iteration"], ""]
        if "native" in run["timing"]:
            table, misses = timing_table(run["timing"]["native"], True)
            out += ["### Per call, stand-ins that run only C code", "",
                    "The same calls with `bench/standin.py`'s native stand-ins: the widgets are "
                    "`types.SimpleNamespace` subclasses and every host call lands in a C function, so no "
                    "Python frame of the host runs and what is left is the plug-in's own work and the "
                    "interpreter's object operations.", "", table, "",
                    "Goal met on %d of %d cases with these stand-ins." % (len(C.CASES) - len(misses), len(C.CASES)),
                    ""]
        table, _ = timing_table(run["timing"]["real"], False)
        out += ["### Per call, real host and ipywidgets", "", table, ""]
        out += ["### Load time", "", import_table(run["imports"]), ""]
    before = os.path.join(HERE, "recorded", "before.json")
    if os.path.exists(before):
        with open(before) as f:
            old = json.load(f)
        out += ["## Before and after", "",
                "Stand-in host. Before: the module as first delivered (commit %s, measured %s, kept in "
                "`bench/recorded/before.json`); now: this run." % (old["commit"], old["date"]), "",
                before_after(old, results), ""]
    notes = os.path.join(HERE, "notes.md")
    if os.path.exists(notes):
        with open(notes, encoding="utf-8") as f:
            out += [f.read().rstrip(), ""]
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="fewer rounds, for a smoke run (report not written)")
    ap.add_argument("--no-callgrind", action="store_true", help="skip the instruction counts")
    ap.add_argument("--record", metavar="NAME", help="also keep the results as bench/recorded/NAME.json")
    ap.add_argument("--report-only", action="store_true",
                    help="rewrite docs/performance.md from bench/_results/latest.json without measuring")
    ap.add_argument("--command", default="bash scripts/bench.sh", help=argparse.SUPPRESS)
    ap.add_argument("--interpreters", default="3.7 3.13",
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
    for tag, py in interpreters(args.interpreters.split()):
        if not os.path.exists(py):
            log("%s not found, skipped" % py)
            continue
        info = interpreter_info(py)
        subprocess.run([py, os.path.join(HERE, "build_cython.py")], check=True)
        info["venv"] = tag
        run = {"info": info, "timing": {}, "imports": {}}
        for mode in ("standin", "native", "real"):
            run["timing"][mode] = timing(py, mode, settings["repeats"], settings["target_ms"])
        for mode in ("standin", "real"):
            run["imports"][mode] = imports(py, mode, settings["import_processes"])
        if not args.no_callgrind:
            run["callgrind"] = callgrind(py, settings["calls"])
        results["runs"]["Python " + info["version"]] = run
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
