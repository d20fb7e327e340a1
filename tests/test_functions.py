"""The five methods pass for Python functions: binding, names, signatures, argument errors,
the super() tie and module globals looked up at call time."""
import gc
import inspect
import types
import weakref

import pytest

from hostfakes import PLUGIN, import_fresh, recording_host, swapped_modules
from reliability import oracle

METHODS = [  # name, signature, arguments a good call takes besides self
    ("__init__", "(self, **kwargs)"),
    ("is_valid_transformation", "(self)"),
    ("get_exception_message", "(self, exception)"),
    ("render", "(self)"),
    ("get_code", "(self)"),
]


@pytest.mark.parametrize("name, signature", METHODS)
def test_function_attributes_and_signature(plugin_module, name, signature):
    cls = plugin_module.KorvaneWriteToDatabaseTable
    function = vars(cls)[name]
    assert getattr(cls, name) is function
    assert function.__name__ == name
    assert function.__qualname__ == "KorvaneWriteToDatabaseTable." + name
    assert function.__module__ == PLUGIN
    assert function.__doc__ is None
    assert function.__globals__ is vars(plugin_module)
    assert function.__defaults__ is None and function.__kwdefaults__ is None
    assert str(inspect.signature(function)) == signature
    bound_signature = "(" + signature[len("(self"):].lstrip(", ")
    instance = cls()
    assert str(inspect.signature(getattr(instance, name))) == bound_signature
    assert callable(function)
    assert repr(function).startswith("<function KorvaneWriteToDatabaseTable.%s at 0x" % name)


def test_signature_parameters_are_positional_or_keyword(plugin_module):
    sig = inspect.signature(plugin_module.KorvaneWriteToDatabaseTable.get_exception_message)
    assert [(p.name, p.kind, p.default) for p in sig.parameters.values()] == [
        ("self", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty),
        ("exception", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty),
    ]
    kwargs = inspect.signature(plugin_module.KorvaneWriteToDatabaseTable.__init__).parameters
    assert kwargs["kwargs"].kind is inspect.Parameter.VAR_KEYWORD
    assert str(inspect.signature(plugin_module.KorvaneWriteToDatabaseTable)) == "(**kwargs)"


def test_binding_through_an_instance_and_the_class(plugin):
    method = plugin.get_code
    assert isinstance(method, types.MethodType)
    assert method.__self__ is plugin
    assert method.__func__ is type(plugin).__dict__["get_code"]
    assert method.__name__ == "get_code"
    function = type(plugin).__dict__["get_code"]
    assert function.__get__(None, type(plugin)) is function
    assert type(plugin).get_code(plugin) == plugin.get_code()


def test_function_attributes_can_be_set_like_on_a_python_function(plugin_module):
    function = plugin_module.KorvaneWriteToDatabaseTable.render
    function.custom = 1
    assert function.__dict__ == {"custom": 1}
    with pytest.raises(TypeError):
        function.__name__ = 5
    function.__signature__ = None
    assert function.__dict__["__signature__"] is None
    del function.__signature__
    assert str(inspect.signature(function)) == "(self)"


def test_functions_are_copied_and_pickled_by_reference(plugin_module):
    import copy
    import pickle
    function = plugin_module.KorvaneWriteToDatabaseTable.get_code
    assert copy.copy(function) is function and copy.deepcopy(function) is function
    assert pickle.loads(pickle.dumps(function)) is function


def python_twin():
    """Python functions with the same signatures, for comparing how bad calls fail."""
    class Twin:
        def __init__(self, **kwargs):
            pass

        def get_exception_message(self, exception):
            pass

        def get_code(self):
            pass
    return Twin


BAD_CALLS = [  # method, positional args (self included), keywords
    ("get_code", (), {}),
    ("get_code", ("P", 1), {}),
    ("get_code", ("P",), {"x": 1}),
    ("get_code", ("P",), {"self": 1}),
    ("get_code", (), {"x": 1}),
    ("get_exception_message", ("P",), {}),
    ("get_exception_message", (), {}),
    ("get_exception_message", ("P", 1, 2), {}),
    ("get_exception_message", ("P", 1), {"exception": 2}),
    ("get_exception_message", ("P",), {"exception": 2, "other": 3}),
    ("__init__", ("P", 1), {}),
    ("__init__", ("P",), {"self": 1}),
    ("__init__", (), {}),
]


@pytest.mark.parametrize("name, args, kwargs", BAD_CALLS)
def test_bad_calls_raise_type_error_like_a_python_function(plugin, name, args, kwargs):
    twin = python_twin()
    expected_args = tuple(twin() if a == "P" else a for a in args)
    with pytest.raises(TypeError) as expected:
        getattr(twin, name)(*expected_args, **kwargs)
    actual_args = tuple(plugin if a == "P" else a for a in args)
    with pytest.raises(TypeError) as actual:
        getattr(type(plugin), name)(*actual_args, **kwargs)
    # Same complaint; CPython before 3.10 names the function without its class.
    strip = lambda text: text.replace("KorvaneWriteToDatabaseTable.", "").replace(
        "Twin.", "").replace("python_twin.<locals>.", "")
    assert strip(str(actual.value)) == strip(str(expected.value))


NO_SPARK = NameError("name 'spark' is not defined")


def shown(result):
    return (result.type, result.message)


def rendered(plugin, result):
    return (result, plugin.title, plugin.content == (
        plugin.database, plugin.table, plugin.spacer, plugin.overwrite_existing_table,
        plugin.overwrite_schema))


# Each call by keyword does what the positional call does: the arguments reach their parameters.
@pytest.mark.parametrize("call, observe, expected", [
    (lambda cls, p: cls.get_exception_message(self=p, exception=NO_SPARK), lambda p, r: shown(r),
     ("error", oracle.MESSAGE_NO_SPARK)),
    (lambda cls, p: cls.get_exception_message(p, exception=NO_SPARK), lambda p, r: shown(r),
     ("error", oracle.MESSAGE_NO_SPARK)),
    (lambda cls, p: cls.get_code(self=p), lambda p, r: r,
     'spark.createDataFrame(df).write.mode("overwrite").saveAsTable("sales.people")'),
    (lambda cls, p: cls.render(self=p), rendered, (None, "Korvane: write to database table", True)),
], ids=["get_exception_message-both", "get_exception_message-exception", "get_code", "render"])
def test_parameters_may_be_given_by_keyword(plugin, call, observe, expected):
    plugin.database.value, plugin.table.value = "sales", "people"
    plugin.overwrite_existing_table.value = True
    assert observe(plugin, call(type(plugin), plugin)) == expected


def test_positional_argument_to_the_constructor_fails_before_the_base_init(recorded):
    module, events = recorded
    with pytest.raises(TypeError):
        module.KorvaneWriteToDatabaseTable("positional")
    assert not any(e[0] == "base __init__" for e in events)


def test_init_uses_the_class_it_is_tied_to_not_a_global(recorded):
    module, events = recorded
    cls = module.KorvaneWriteToDatabaseTable
    base = cls.__bases__[0]

    class Sub(cls):
        def __init__(self, **kwargs):
            events.append(("Sub __init__", kwargs))
            super().__init__(**kwargs)

    class Middle(base):
        def __init__(self, **kwargs):
            events.append(("Middle __init__", kwargs))
            super().__init__(**kwargs)

    class Diamond(cls, Middle):
        pass

    # Rebinding the module-level name must not change which class super() starts after.
    vars(module)["KorvaneWriteToDatabaseTable"] = None
    del events[:]
    Sub(a=1)
    assert [e for e in events if "__init__" in e[0]] == [
        ("Sub __init__", {"a": 1}), ("base __init__", {"a": 1})]
    del events[:]
    Diamond(b=2)
    assert [e for e in events if "__init__" in e[0]] == [
        ("Middle __init__", {"b": 2}), ("base __init__", {"b": 2})]


def test_init_that_was_never_tied_raises_like_an_empty_class_cell(plugin_module):
    untied = plugin_module.KorvaneWriteToDatabaseTable.__init__
    # The class statement ties __init__ after the metaclass returns; a hook that calls it
    # earlier gets the error a Python function gets from an empty __class__ cell.
    captured = {}
    events = []
    host = recording_host(events)

    class Base(host["melvaro.plugins"].TransformationPlugin):
        def __init_subclass__(cls, **kwargs):
            captured["init"] = cls.__dict__["__init__"]
            try:
                cls()
            except RuntimeError as exc:
                captured["error"] = str(exc)

    host["melvaro.plugins"].TransformationPlugin = Base
    with swapped_modules(host):
        import_fresh()
    assert captured["error"] == "super(): empty __class__ cell"
    assert captured["init"] is not untied


@pytest.mark.parametrize("global_name, replacement, call, expected", [
    ("DF_OLD", "frame", lambda p: p.get_code(), 'spark.createDataFrame(frame).write.saveAsTable("t")'),
    ("OVERWRITE_TABLE_LABEL", "LBL", lambda p: p.get_exception_message(
        Exception("Table x already exists")).message,
     "The table already exists. If you want to overwrite the existing table, please select the "
     "<b>LBL</b> option."),
    ("notification", lambda m, type: ("N", m, type),
     lambda p: p.get_exception_message(NameError("name 'spark' is not defined"))[2], "error"),
])
def test_module_globals_are_looked_up_at_each_call(plugin_module, global_name, replacement,
                                                   call, expected):
    instance = plugin_module.KorvaneWriteToDatabaseTable()
    instance.table.value = "t"
    before = call(instance) if global_name != "notification" else None
    setattr(plugin_module, global_name, replacement)
    assert call(instance) == expected
    assert before != expected


@pytest.mark.parametrize("global_name, call", [
    ("DF_OLD", lambda p: p.get_code()),
    ("Text", lambda p: type(p)()),
    ("widgets", lambda p: type(p)()),
    ("notification", lambda p: p.get_exception_message(NameError("name 'spark' is not defined"))),
    ("re", lambda p: p.get_exception_message(Exception("Table t already exists"))),
    ("MelvaroError", lambda p: p.is_valid_transformation()),
    ("FORBIDDEN_CHARACTERS", lambda p: p.is_valid_transformation()),
])
def test_a_missing_module_global_raises_name_error(plugin_module, global_name, call):
    instance = plugin_module.KorvaneWriteToDatabaseTable()
    instance.table.value = "" if global_name == "MelvaroError" else "t"
    delattr(plugin_module, global_name)
    with pytest.raises(NameError, match="name '%s' is not defined" % global_name):
        call(instance)


def test_builtins_are_the_fallback_for_module_globals(plugin_module):
    import builtins
    instance = plugin_module.KorvaneWriteToDatabaseTable()
    instance.table.value = "t"
    del plugin_module.DF_OLD
    builtins.DF_OLD = "from_builtins"
    try:
        assert instance.get_code() == 'spark.createDataFrame(from_builtins).write.saveAsTable("t")'
    finally:
        del builtins.DF_OLD


def test_module_class_and_instances_are_collectable():
    # Real ipywidgets keep every widget in a registry until closed, so a fake host is used:
    # what is measured is what the module itself keeps alive.
    events = []
    with swapped_modules(recording_host(events)):
        module = import_fresh()
        cls = module.KorvaneWriteToDatabaseTable
        instance = cls()
        instance.render()
        refs = [weakref.ref(x) for x in (module, cls, cls.__dict__["__init__"], instance)]
        del module, cls, instance
    del events[:]  # the recorded widget arguments refer to the instance
    gc.collect()
    assert [r() for r in refs] == [None] * 4
    assert gc.garbage == []
