"""Every main path and error path of the module, as zero-argument callables.

Shared by the refleak hunt (debug interpreter), the memory-growth check and the valgrind
run. Each callable does one operation and checks its outcome, so a path that silently
stopped doing its work would fail here rather than look leak-free.
"""
import importlib
import sys

from reliability import fakehost, oracle

MODULE = fakehost.MODULE


class PathFailed(AssertionError):
    pass


def expect_raises(exc_type, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc_type:
        return
    except BaseException as exc:  # noqa: BLE001 - reported with its type
        raise PathFailed("%r raised %r, expected %s" % (fn, exc, exc_type.__name__)) from exc
    raise PathFailed("%r did not raise %s" % (fn, exc_type.__name__))


def expect_equal(got, want):
    if got != want:
        raise PathFailed("got %r, want %r" % (got, want))


class Raises:
    """A widget-like holder whose ``value`` raises, and whose text raises."""

    class Boom(Exception):
        pass

    @property
    def value(self):
        raise Raises.Boom("value")

    def __str__(self):
        raise Raises.Boom("str")

    def __format__(self, fmt):
        raise Raises.Boom("format")


class BadStr(Exception):
    def __str__(self):
        return 42


class Holder:
    def __init__(self, value):
        self.value = value


def widget_cleanup():
    """Close every real widget and drop the dummy comms that ipywidgets keeps without a kernel."""
    if "ipywidgets" not in sys.modules:
        return
    from ipywidgets import Widget

    Widget.close_all()
    try:
        import comm

        comm.get_comm_manager().comms.clear()
    except (ImportError, AttributeError):
        pass


def _translations(mod):
    schema = "A schema mismatch detected when writing to the Delta table (id: 1).\nTo enable <b> & co"
    cases = [
        ("rule 1 no spark", NameError("name 'spark' is not defined")),
        ("rule 2 no database", Exception("Database 'x' not found")),
        ("rule 3 table exists", Exception("Table default.t already exists")),
        ("rule 4 invalid columns", Exception("Found invalid character(s) among ' ,;{}()\\n\\t=' in the column names")),
        ("rule 5 schema mismatch", Exception("A schema mismatch detected when writing to the Delta table")),
        ("rule 5 escaped text", Exception(schema)),
        ("no rule (None)", ValueError("something else")),
    ]
    for extra_name, extra_text in oracle.EXTRA_TEXTS:
        cases.append((extra_name, Exception(extra_text)))
    paths = []
    for name, exc in cases:
        want = oracle.translate(exc)

        def run(exc=exc, want=want):
            got = plugin.get_exception_message(exc)
            expect_equal(None if got is None else (got.message, got.type),
                         None if want is None else (want, "error"))

        paths.append(("notification: " + name, run))
    plugin = fakehost.bare_instance(mod)
    return paths


def fake_host_paths():
    mod, calls = fakehost.import_with_fake_host()
    cls = mod.KorvaneWriteToDatabaseTable
    paths = []

    def add(name):
        def deco(fn):
            paths.append((name, fn))
            return fn
        return deco

    @add("instance creation")
    def _():
        p = cls(key="v")
        expect_equal(p.table.value, "")

    @add("render")
    def _():
        p = cls()
        p.render()
        expect_equal(len(p.content), 5)

    for db, table, outcome in (
        ("", "t", "accepted"),
        ("db", "t_1", "accepted with database"),
        ("", "", "empty table"),
        ("d.b", "t", "forbidden in database"),
        ("db", "t-1", "forbidden in table"),
        ("", "a b", "whitespace"),
    ):
        want = oracle.check_names(db, table)

        def run(db=db, table=table, want=want):
            p = fakehost.bare_instance(mod, db, table)
            if want is None:
                expect_equal(p.is_valid_transformation(), True)
            else:
                try:
                    p.is_valid_transformation()
                except fakehost.FakeMelvaroError as exc:
                    expect_equal(exc.args, (want,))
                else:
                    raise PathFailed("no MelvaroError")

        paths.append(("check: " + outcome, run))

    @add("check: value None -> TypeError")
    def _():
        p = fakehost.bare_instance(mod, None, "t")
        expect_raises(TypeError, p.is_valid_transformation)

    @add("check: value raises")
    def _():
        p = fakehost.bare_instance(mod)
        p.table = Raises()
        expect_raises(Raises.Boom, p.is_valid_transformation)

    for ow in (False, True):
        for ms in (False, True):
            for db in ("", "db"):
                want = oracle.code_for(db, "t", ow, ms)

                def run(db=db, ow=ow, ms=ms, want=want):
                    expect_equal(fakehost.bare_instance(mod, db, "t", ow, ms).get_code(), want)

                paths.append(("get_code: table=%d schema=%d database=%s" % (ow, ms, db or "''"), run))

    @add("get_code: int and None values")
    def _():
        p = fakehost.bare_instance(mod, None, 5, None, 0)
        expect_equal(p.get_code(), oracle.code_for("None", "5"))

    @add("get_code: __format__ raises")
    def _():
        p = fakehost.bare_instance(mod)
        p.table = Holder(Raises())
        expect_raises(Raises.Boom, p.get_code)

    paths.extend(_translations(mod))

    @add("notification: __str__ raises")
    def _():
        expect_raises(Raises.Boom, fakehost.bare_instance(mod).get_exception_message, Raises())

    @add("notification: __str__ returns int")
    def _():
        expect_raises(TypeError, fakehost.bare_instance(mod).get_exception_message, BadStr())

    bad_calls = [
        ("render(1)", lambda p: p.render(1)),
        ("render(x=1)", lambda p: p.render(x=1)),
        ("get_code(1)", lambda p: p.get_code(1)),
        ("is_valid_transformation(x=1)", lambda p: p.is_valid_transformation(x=1)),
        ("get_exception_message()", lambda p: p.get_exception_message()),
        ("get_exception_message(1, 2)", lambda p: p.get_exception_message(1, 2)),
        ("get_exception_message(exception=1, x=2)", lambda p: p.get_exception_message(exception=1, x=2)),
        ("get_exception_message(1, exception=1)", lambda p: p.get_exception_message(1, exception=1)),
        ("cls(1)", lambda p: cls(1)),
        ("cls.__init__()", lambda p: cls.__init__()),
        ("cls.render()", lambda p: cls.render()),
    ]
    for name, call in bad_calls:
        def run(call=call):
            expect_raises(TypeError, call, fakehost.bare_instance(mod))

        paths.append(("bad call: " + name, run))

    @add("error: DF_OLD missing -> NameError")
    def _():
        saved = mod.DF_OLD
        del mod.DF_OLD
        try:
            expect_raises(NameError, fakehost.bare_instance(mod).get_code)
        finally:
            mod.DF_OLD = saved

    return paths


def failing_host_paths():
    """Hosts that raise from Text, notification or the base class."""
    class Boom(Exception):
        pass

    def raise_boom(*args, **kwargs):
        raise Boom()

    paths = []
    mod, _ = fakehost.import_with_fake_host(text=raise_boom)
    paths.append(("error: Text raises", lambda: expect_raises(Boom, mod.KorvaneWriteToDatabaseTable)))
    mod2, _ = fakehost.import_with_fake_host(notification=raise_boom)
    exc = NameError("name 'spark' is not defined")
    paths.append(("error: notification raises", lambda: expect_raises(
        Boom, fakehost.bare_instance(mod2).get_exception_message, exc)))

    class RaisingBase:
        def __init__(self, **kwargs):
            raise Boom()

    mod3, _ = fakehost.import_with_fake_host(base=RaisingBase)
    paths.append(("error: base __init__ raises", lambda: expect_raises(Boom, mod3.KorvaneWriteToDatabaseTable)))
    return paths


def import_paths():
    class Boom(Exception):
        pass

    class HookRaises:
        def __init_subclass__(cls, **kwargs):
            raise Boom()

    class Meta(type):
        def __new__(mcls, name, bases, ns):
            if bases:
                raise Boom()
            return super().__new__(mcls, name, bases, ns)

    class MetaBase(metaclass=Meta):
        pass

    class PrepareMeta(type):
        @classmethod
        def __prepare__(mcls, name, bases):
            if bases:
                raise Boom()
            return {}

    class PrepareBase(metaclass=PrepareMeta):
        pass

    def import_real():
        mod = fakehost.fresh_import()
        expect_equal(mod.KorvaneWriteToDatabaseTable.__module__, MODULE)

    def import_fake():
        mod, _ = fakehost.import_with_fake_host()
        expect_equal(mod.KorvaneWriteToDatabaseTable.__module__, MODULE)

    def failing(exc_type, **options):
        entries, _ = fakehost.make_host(**options)
        return lambda: expect_raises(exc_type, fakehost.fresh_import, entries)

    def no_ipywidgets():
        entries, _ = fakehost.make_host()
        entries["ipywidgets"] = None
        expect_raises(ModuleNotFoundError, fakehost.fresh_import, entries)

    return [
        ("import + re-import (real host)", import_real),
        ("import + re-import (fake host)", import_fake),
        ("import failure: host without Text", failing(ImportError, omit=("Text",))),
        ("import failure: host without notification", failing(ImportError, omit=("notification",))),
        ("import failure: no melvaro.helper", failing(ModuleNotFoundError, helper=False)),
        ("import failure: no ipywidgets", no_ipywidgets),
        ("import failure: __init_subclass__ raises", failing(Boom, base=HookRaises)),
        ("import failure: metaclass raises", failing(Boom, base=MetaBase)),
        ("import failure: __prepare__ raises", failing(Boom, base=PrepareBase)),
    ]


def real_host_paths():
    mod = importlib.import_module(MODULE)
    cls = mod.KorvaneWriteToDatabaseTable

    def create():
        p = cls(key="v")
        expect_equal(p.kwargs, {"key": "v"})
        widget_cleanup()

    def render():
        p = cls()
        p.render()
        expect_equal(p.content[0], p.database)
        widget_cleanup()

    def check_and_code():
        p = cls()
        p.table.value = "t"
        p.database.value = "db"
        p.overwrite_existing_table.value = True
        expect_equal(p.is_valid_transformation(), True)
        expect_equal(p.get_code(), oracle.code_for("db", "t", True, False))
        widget_cleanup()

    def rejected():
        p = cls()
        expect_raises(mod.MelvaroError, p.is_valid_transformation)
        widget_cleanup()

    def notify():
        p = cls()
        n = p.get_exception_message(Exception("Table x already exists"))
        expect_equal(n.type, "error")
        widget_cleanup()

    return [
        ("real host: instance creation", create),
        ("real host: render", render),
        ("real host: check + get_code", check_and_code),
        ("real host: check rejected", rejected),
        ("real host: notification", notify),
    ]


def all_paths(real_host=True):
    paths = [("control: no-op", lambda: None)]
    paths += import_paths()
    paths += fake_host_paths()
    paths += failing_host_paths()
    if real_host:
        paths += real_host_paths()
    return paths
