"""Lifetime: collectable instances and class, repeated re-imports, clean shutdown, threads."""
import gc
import os
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

from reliability import fakehost, oracle, paths

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def collect():
    for _ in range(3):
        gc.collect()


@pytest.fixture
def no_garbage():
    collect()
    gc.garbage.clear()
    yield
    collect()
    assert gc.garbage == []


def test_instances_are_collected(no_garbage, fake):
    plugin = fake.mod.KorvaneWriteToDatabaseTable(option=1)
    plugin.render()
    plugin.self_cycle = plugin
    refs = [weakref.ref(plugin), weakref.ref(plugin.database)]
    del plugin
    collect()
    assert [r() for r in refs] == [None, None]


def test_real_host_instance_is_collected_once_its_widgets_are_closed(no_garbage, real):
    # The text fields hold the plug-in (execute=self), and ipywidgets holds every open widget.
    plugin = real.KorvaneWriteToDatabaseTable()
    plugin.render()
    ref = weakref.ref(plugin)
    del plugin
    paths.widget_cleanup()
    collect()
    assert ref() is None


def test_module_class_and_methods_are_collected_after_removal(no_garbage):
    mod, _ = fakehost.import_with_fake_host()
    cls = mod.KorvaneWriteToDatabaseTable
    plugin = cls()
    refs = [weakref.ref(o) for o in (mod, cls, plugin)]
    method = cls.__dict__["get_code"]
    try:
        refs.append(weakref.ref(method))
    except TypeError:
        pass  # a function object without weak-reference support is still checked through cls
    del mod, cls, plugin, method
    collect()
    assert [r() for r in refs] == [None] * len(refs)


REIMPORT = textwrap.dedent("""
    import gc, sys, weakref, tracemalloc
    sys.path.insert(0, %(root)r)
    from reliability import fakehost, oracle, paths
    import melvaro.plugins
    N = %(n)d
    alive = weakref.WeakSet()  # forgets each module as it dies, so it does not grow itself
    tracemalloc.start()
    for i in range(N):
        mod = fakehost.fresh_import()
        cls = mod.KorvaneWriteToDatabaseTable
        p = cls()
        p.render()
        p.database.value, p.table.value = "db", "t_%%d" %% i
        assert p.is_valid_transformation() is True
        assert p.get_code() == oracle.code_for("db", "t_%%d" %% i)
        n = p.get_exception_message(NameError("name 'spark' is not defined"))
        assert n.message == oracle.MESSAGE_NO_SPARK, n.message
        alive.add(mod)
        del mod, cls, p, n
        # The host keeps the last class of a name; every widget is closed.
        paths.widget_cleanup()
        # Caches of the import system and of traitlets fill during the first few hundred.
        if i == 2 * N // 5:
            gc.collect()
            base = tracemalloc.get_traced_memory()[0]
    getattr(melvaro.plugins, "_registry", {}).clear()
    gc.collect()
    grown = tracemalloc.get_traced_memory()[0] - base
    print("alive", len(alive), "grown", grown)
    assert len(alive) == 0, len(alive)
    assert grown < 64 * 1024, grown
""")


def run_python(code, *args, env=None):
    return subprocess.run([sys.executable, *args, "-c", code], capture_output=True, text=True,
                          timeout=600, cwd=ROOT, env=env)


def test_thousand_reimports_leave_nothing_behind():
    result = run_python(REIMPORT % {"root": ROOT, "n": 1000})
    assert result.returncode == 0, result.stdout + result.stderr
    assert "alive 0" in result.stdout


SHUTDOWN = textwrap.dedent("""
    import sys
    sys.path.insert(0, %(root)r)
    from reliability import fakehost
    entries, _ = fakehost.make_host(omit=("Text",))
    try:
        fakehost.fresh_import(entries)
    except ImportError:
        pass
    import melvaro.transformation_plugins.korvane_write_to_database_table as m
    p = m.KorvaneWriteToDatabaseTable(x=1)
    p.render()
    p.table.value = "t"
    p.is_valid_transformation()
    p.get_code()
    note = p.get_exception_message(Exception("A schema mismatch detected when writing to the Delta table <&>"))
    keep = [p, note, m.KorvaneWriteToDatabaseTable]
    keep.append(keep)  # a cycle that only the final collection breaks
    print("done")
""")


def test_clean_shutdown_under_dev_mode():
    result = run_python(SHUTDOWN % {"root": ROOT}, "-X", "dev", "-W", "error")
    assert (result.returncode, result.stdout, result.stderr) == (0, "done\n", "")


def test_eight_threads_at_once(fake):
    mod = fake.mod
    shared = fakehost.bare_instance(mod, "db", "t", True, True)
    want_shared = oracle.code_for("db", "t", True, True)
    texts = [
        "name 'spark' is not defined", "Database x not found", "Table t already exists",
        "Found invalid character in the column names", "A schema mismatch detected when writing to the Delta table <&>",
        "nothing",
    ]
    errors = []
    barrier = threading.Barrier(8)

    def work(n):
        try:
            barrier.wait()
            own = fakehost.bare_instance(mod)
            for i in range(3000):
                name = "t%d_%d" % (n, i) if i % 3 else "t %d" % n
                own.table.value = name
                got = own.is_valid_transformation() if i % 3 else None
                if i % 3 == 0:
                    try:
                        own.is_valid_transformation()
                    except fakehost.FakeMelvaroError as exc:
                        got = exc.args[0]
                assert got == (True if i % 3 else oracle.check_names("", name)), got
                assert own.get_code() == oracle.code_for("", name)
                assert shared.get_code() == want_shared
                text = texts[(n + i) % len(texts)]
                note = own.get_exception_message(Exception(text))
                assert (None if note is None else note.message) == oracle.translate_text(text)
                if i % 100 == 0:
                    mod.KorvaneWriteToDatabaseTable().render()
        except BaseException as exc:  # reported by the main thread
            errors.append((n, exc))

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    assert errors == []
