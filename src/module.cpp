// Module definition and the module body: imports, constants and the plug-in class, in that
// order, each step binding its names before the next begins.
#include "calls.hpp"
#include "function.hpp"
#include "methods.hpp"
#include "names.hpp"

namespace korvane {

namespace {

// `import <name>` or `from <name> import <fromlist>` at module level: through the namespace's
// __import__, with the namespace as globals and locals, level 0.
Ref import_module(PyObject* globals, PyObject* name, PyObject* fromlist) {
    // Owned: reading __import__ may run host code that rebinds __builtins__.
    Ref builtins = Ref::borrow(PyDict_GetItemWithError(globals, names.__builtins__));
    if (!builtins) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        return {};
    }
    Ref import = PyModule_Check(builtins.get())
                     ? get_attr(builtins.get(), names.__import__)
                     : Ref::steal(PyObject_GetItem(builtins.get(), names.__import__));
    if (!import) {
        if (PyErr_ExceptionMatches(PyExc_KeyError) ||
            PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_SetString(PyExc_ImportError, "__import__ not found");
        }
        return {};
    }
    Ref level = Ref::steal(PyLong_FromLong(0));
    if (!level) return {};
    return call(import.get(), {name, globals, globals, fromlist, level.get()});
}

// `import <module> as <bound>`
int import_as(PyObject* globals, PyObject* module, PyObject* bound) {
    Ref imported = import_module(globals, module, Py_None);
    return imported ? PyDict_SetItem(globals, bound, imported.get()) : -1;
}

// `from <module> import <names...>`: each name is fetched and bound before the next; only an
// AttributeError becomes "cannot import name".
int import_from(PyObject* globals, PyObject* module, std::initializer_list<PyObject*> fetched) {
    Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(fetched.size())));
    if (!fromlist) return -1;
    Py_ssize_t i = 0;
    for (PyObject* name : fetched)
        PyTuple_SET_ITEM(fromlist.get(), i++, new_ref(name));
    Ref imported = import_module(globals, module, fromlist.get());
    if (!imported) return -1;
    for (PyObject* name : fetched) {
        Ref value = get_attr(imported.get(), name);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
            PyErr_Clear();
            Ref message = Ref::steal(PyUnicode_FromFormat("cannot import name %U", name));
            if (!message) return -1;
            PyErr_SetImportError(message.get(), module, nullptr);
            return -1;
        }
        if (PyDict_SetItem(globals, name, value.get()) < 0) return -1;
    }
    return 0;
}

// The class statement: bases, metaclass, __prepare__, the namespace in order, the metaclass
// call, and the tie that zero-argument super() in __init__ needs.
int create_class(PyObject* globals) {
    // Methods are made first; a failure here leaves nothing half-built behind.
    const MethodSpec* specs[] = {&init_spec, &is_valid_transformation_spec,
                                 &get_exception_message_spec, &render_spec, &get_code_spec};
    Ref methods[5];
    for (int i = 0; i < 5; ++i) {
        methods[i] = Ref::steal(new_function(specs[i], globals));
        if (!methods[i]) return -1;
    }

    // Found as the class statement finds it: the namespace, then the built-ins, which every
    // method carries.
    Ref base_ref =
        lookup_global(reinterpret_cast<Function*>(methods[0].get()), names.TransformationPlugin);
    if (!base_ref) return -1;
    PyObject* base = base_ref.get();
    Ref bases = Ref::steal(PyTuple_Pack(1, base));
    if (!bases) return -1;
    // Owned, as the class statement owns it: __prepare__ and the namespace run host code, which
    // may give the base another class and free this one.
    Ref metaclass_ref = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(base)));
    PyObject* metaclass = metaclass_ref.get();

    Ref ns;
    Ref prepare = get_attr(metaclass, names.__prepare__);
    if (prepare) {
        ns = call(prepare.get(), {names.class_name, bases.get()});
        if (!ns) return -1;
        if (!PyMapping_Check(ns.get())) {
            PyErr_Format(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
                         PyType_Check(metaclass)
                             ? reinterpret_cast<PyTypeObject*>(metaclass)->tp_name
                             : "<metaclass>",
                         Py_TYPE(ns.get())->tp_name);
            return -1;
        }
    } else {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        ns = Ref::steal(PyDict_New());
        if (!ns) return -1;
    }

    const std::pair<PyObject*, PyObject*> items[] = {
        {names.__module__, names.full_module_name},
        {names.__qualname__, names.class_name},
        {names.name, names.plugin_name},
        {names.description, names.plugin_description},
    };
    for (const auto& item : items)
        if (PyObject_SetItem(ns.get(), item.first, item.second) < 0) return -1;
    for (const Ref& method : methods) {
        // The key is the name the method was made with; host code in an earlier assignment may
        // have renamed the function (and freed its old name) since.
        Ref key = Ref::steal(
            PyUnicode_InternFromString(reinterpret_cast<Function*>(method.get())->spec->name));
        if (!key || PyObject_SetItem(ns.get(), key.get(), method.get()) < 0) return -1;
    }

    Ref klass = call(metaclass, {names.class_name, bases.get(), ns.get()});
    if (!klass) return -1;
    tie_function(methods[0].get(), klass.get());
    return PyDict_SetItem(globals, names.KorvaneWriteToDatabaseTable, klass.get());
}

int module_exec(PyObject* module) {
    if (init_names() < 0 || ready_function_type() < 0) return -1;
    Ref globals_ref = Ref::borrow(PyModule_GetDict(module));
    if (!globals_ref) return -1;
    PyObject* globals = globals_ref.get();

    // A Python module's namespace carries the built-ins its code sees; an extension's does not
    // by itself.
    Ref builtins = Ref::borrow(PyEval_GetBuiltins());
    if (!builtins) return -1;
    if (PyDict_SetItem(globals, names.__builtins__, builtins.get()) < 0) return -1;

    if (import_as(globals, names.re, names.re) < 0 ||
        import_as(globals, names.ipywidgets, names.widgets) < 0)
        return -1;
    if (import_from(globals, names.melvaro_plugins,
                    {names.TransformationPlugin, names.DF_OLD, names.Text, names.MelvaroError}) <
            0 ||
        import_from(globals, names.melvaro_helper, {names.notification}) < 0)
        return -1;

    if (PyDict_SetItem(globals, names.FORBIDDEN_CHARACTERS, names.forbidden_characters) < 0 ||
        PyDict_SetItem(globals, names.OVERWRITE_TABLE_LABEL, names.overwrite_table_label) < 0 ||
        PyDict_SetItem(globals, names.OVERWRITE_SCHEMA_LABEL, names.overwrite_schema_label) < 0)
        return -1;

    return create_class(globals);
}

// The module object comes from the import spec: name, loader, file, package and, for a
// package, its search path.
PyObject* module_create(PyObject* spec, PyModuleDef*) {
    if (init_names() < 0) return nullptr;
    Ref name = get_attr(spec, names.name);
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    const std::pair<PyObject*, PyObject*> attributes[] = {
        {names.loader, names.__loader__},
        {names.origin, names.__file__},
        {names.parent, names.__package__},
    };
    for (const auto& attribute : attributes) {
        Ref value = get_attr(spec, attribute.first);
        if (!value || set_attr(module.get(), attribute.second, value.get()) < 0) return nullptr;
    }
    Ref search_locations = get_attr(spec, names.submodule_search_locations);
    if (!search_locations) return nullptr;
    if (search_locations.get() != Py_None &&
        set_attr(module.get(), names.__path__, search_locations.get()) < 0)
        return nullptr;
    return module.release();
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // The type and the shared strings are process-wide, so one interpreter only.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "korvane_write_to_database_table",
    nullptr, // no docstring
    0,       // no per-module state
    nullptr, // no module-level functions
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

} // namespace korvane

// The build hides every symbol; PyMODINIT_FUNC exports this one only from 3.9 on.
#pragma GCC visibility push(default)
PyMODINIT_FUNC PyInit_korvane_write_to_database_table(void) {
    return PyModuleDef_Init(&korvane::module_def);
}
#pragma GCC visibility pop
