"""Sums up a valgrind memcheck XML file: errors and definite leaks, split by whether a frame
of the plug-in's module is on the stack.

Usage: python -m reliability.vgreport FILE.xml [--junit FILE]
Exits non-zero when any error or definite leak involves the module.
"""
import argparse
import collections
import sys
import xml.etree.ElementTree as ET

OURS = "korvane_write_to_database_table"


def summarise(path):
    root = ET.parse(path).getroot()
    counts = collections.Counter()
    ours = []
    for error in root.findall("error"):
        kind = error.findtext("kind")
        frames = error.find("stack").findall("frame")
        mine = any(OURS in (f.findtext("obj") or "") for f in frames)
        counts[(kind, mine)] += 1
        if mine:
            top = " < ".join((f.findtext("fn") or "?") for f in frames[:6])
            ours.append("%s: %s" % (kind, top))
    return counts, ours


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("xml")
    parser.add_argument("--junit")
    args = parser.parse_args(argv)
    counts, ours = summarise(args.xml)
    total = sum(counts.values())
    print("valgrind: %d error records in all, %d with the module on the stack" % (total, len(ours)))
    for (kind, mine), n in sorted(counts.items()):
        print("  %-28s %-22s %d" % (kind, "module" if mine else "interpreter/libraries", n))
    for line in ours:
        print("  MODULE " + line)
    if args.junit:
        from reliability import junit

        junit.write(args.junit, "valgrind", [("memcheck: no error or definite leak in the module",
                                              "; ".join(ours) or None)])
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main())
