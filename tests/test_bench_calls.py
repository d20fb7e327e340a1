"""The benchmark's reading of a callgrind dump: which instructions are the module's own and which
calls leave it (bench/cgcalls.py). A wrong split would blame the wrong code in the report."""
import importlib.util
import os

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location(
    "kwdt_bench_cgcalls", os.path.join(HERE, os.pardir, "bench", "cgcalls.py"))
cgcalls = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(cgcalls)

# The module's body calls into the interpreter twice (once at recursion level 2), once into its
# own helper (no cob=: the caller's object), and once through an explicit cob= naming itself; the
# interpreter calls back into the module's descriptor, whose cost is the module's own but whose
# call is not one the module made. The eval loop's call into the module is not the module's either.
DUMP = """\
# callgrind format
events: Ir
totals: 5000

ob={python}
fl=ceval.c
fn=eval
0 900
cob={module}
cfi=???
cfn=body
calls=1 0
0 2600

ob={module}
fl=???
fn=body
0 70
cob={python}
cfi=object.c
cfn=PyObject_GetAttr
calls=3 0
0 600
cob={python}
cfi=call.c
cfn=PyObject_Vectorcall'2
calls=1 0
0 1500
cfn=helper
calls=2 0
0 40
cob={module}
cfn=helper
calls=1 0
0 20
+2 5

fn=helper
0 60

fn=descr_get
0 25

ob={python}
fl=object.c
fn=PyObject_GetAttr
0 575
cob={module}
cfn=descr_get
calls=1 0
0 25
cob={python}
cfn=PyObject_GetAttr
calls=2 0
0 400
"""


@pytest.mark.parametrize("named", ["as loaded", "through a link"])
def test_own_instructions_and_calls_out_of_the_module(tmp_path, named):
    module = tmp_path / "module.so"
    module.write_bytes(b"")
    python = tmp_path / "libpython.so"
    in_dump = module
    if named == "through a link":  # the dump names the file as loaded, a venv path, say
        in_dump = tmp_path / "link.so"
        in_dump.symlink_to(module)
    dump = tmp_path / "cg.out.2"
    dump.write_text(DUMP.format(module=in_dump, python=python))

    total, own, calls = cgcalls.object_profile(str(dump), str(module))

    assert total == 5000
    # body 70 + 5, helper 60, descr_get 25; no inclusive cost of any call
    assert own == 160
    assert calls == {"PyObject_GetAttr": [3, 600], "PyObject_Vectorcall": [1, 1500]}
