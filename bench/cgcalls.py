"""What one callgrind dump says about one object file: its own instructions, and the calls it
makes into other objects (the interpreter, libc), with their counts and inclusive instructions.

Read from dumps written with --compress-strings=no. A call line belongs to the object of the
function it follows (``ob=``); its callee is in the object named by the ``cob=`` line before it,
or in the caller's own object when there is none. The cost line after a ``calls=`` line is the
call's inclusive cost, not the caller's own.
"""
import os
import re


def object_profile(path, module):
    """(total, own, calls) for the object file `module` in the dump at `path`: all instructions of
    the dump, those executed in `module` itself, and {callee: [count, inclusive instructions]}
    for the calls from `module` into other objects (callgrind's recursion levels, ``name'2``,
    counted as the one function)."""
    module = os.path.realpath(module)
    total = own = 0
    calls = {}
    inside = False
    callee_ob = callee = None
    after_call = False  # the next cost line is a call's inclusive cost
    entry = None  # and it goes to this [count, cost] entry
    seen = {}

    def is_module(name):
        if name not in seen:
            seen[name] = os.path.realpath(name) == module
        return seen[name]

    with open(path) as f:
        for line in f:
            if line.startswith("totals:"):
                total = int(line.split()[1])
            elif line.startswith("ob="):
                inside = is_module(line[3:].strip())
            elif line.startswith("cob="):
                callee_ob = line[4:].strip()
            elif line.startswith("cfn="):
                callee = re.sub(r"'\d+$", "", line[4:].strip())  # recursion depth: one name
            elif line.startswith("calls="):
                after_call = True
                entry = None
                if inside and callee_ob is not None and not is_module(callee_ob):
                    entry = calls.setdefault(callee, [0, 0])
                    entry[0] += int(line[6:].split()[0])
                callee_ob = None
            elif line[:1].isdigit() or line[:1] in "+-*":
                cost = int(line.split()[-1])
                if after_call:
                    after_call = False
                    if entry is not None:
                        entry[1] += cost
                elif inside:
                    own += cost
    return total, own, calls
