#include "function.hpp"

#include "names.hpp"
#include "ref.hpp"

#include <cstddef>

namespace korvane {

namespace {

// One level of the interpreter's recursion count for as long as it lives; a Python function gets
// this from the frame machinery, C code must ask. Without it a host attribute that calls back
// into a method recurses until the C stack overflows, instead of raising RecursionError.
class RecursionGuard {
  public:
    RecursionGuard() : entered_(Py_EnterRecursiveCall(" while calling a Python object") == 0) {}
    ~RecursionGuard() {
        if (entered_) Py_LeaveRecursiveCall();
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    bool entered() const { return entered_; }

  private:
    bool entered_;
};

// Matches the arguments of one call to the parameters of a method, as CPython does for a Python
// function: keywords first, then the count of positionals, then what is missing.
class Binder {
  public:
    explicit Binder(Function* fn) : fn_(fn), spec_(fn->spec) {}

    int positionals(PyObject* const* args, Py_ssize_t nargs) {
        nargs_ = nargs;
        for (Py_ssize_t i = 0; i < nargs && i < spec_->nparams; ++i)
            slots_[i] = args[i];
        return 0;
    }

    int keyword(PyObject* key, PyObject* value) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", fn_->qualname);
            return -1;
        }
        for (int i = 0; i < spec_->nparams; ++i) {
            PyObject* param = *spec_->params[i];
            if (key == param || PyUnicode_Compare(key, param) == 0) {
                if (slots_[i] != nullptr) {
                    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'",
                                 fn_->qualname, param);
                    return -1;
                }
                slots_[i] = value;
                return 0;
            }
        }
        if (!spec_->var_keywords) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                         fn_->qualname, key);
            return -1;
        }
        if (!extra_ && !(extra_ = Ref::steal(PyDict_New()))) return -1;
        return PyDict_SetItem(extra_.get(), key, value);
    }

    PyObject* finish() {
        if (nargs_ > spec_->nparams) {
            PyErr_Format(PyExc_TypeError, "%U() takes %d positional argument%s but %zd %s given",
                         fn_->qualname, spec_->nparams, spec_->nparams == 1 ? "" : "s", nargs_,
                         nargs_ == 1 ? "was" : "were");
            return nullptr;
        }
        if (missing_error() < 0) return nullptr;
        if (spec_->var_keywords && !extra_ && !(extra_ = Ref::steal(PyDict_New()))) return nullptr;
        return spec_->body(fn_, slots_, extra_.get());
    }

  private:
    int missing_error() {
        int missing = 0;
        Ref list;
        for (int i = 0; i < spec_->nparams; ++i) {
            if (slots_[i] != nullptr) continue;
            ++missing;
            Ref quoted = Ref::steal(PyUnicode_FromFormat("'%U'", *spec_->params[i]));
            if (!quoted) return -1;
            if (!list) {
                list = quoted;
            } else {
                list = Ref::steal(PyUnicode_FromFormat("%U and %U", list.get(), quoted.get()));
                if (!list) return -1;
            }
        }
        if (missing == 0) return 0;
        PyErr_Format(PyExc_TypeError, "%U() missing %d required positional argument%s: %U",
                     fn_->qualname, missing, missing == 1 ? "" : "s", list.get());
        return -1;
    }

    Function* fn_;
    const MethodSpec* spec_;
    PyObject* slots_[kMaxParams] = {};
    Py_ssize_t nargs_ = 0;
    Ref extra_;
};

PyObject* call_with_kwnames(Function* fn, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    const MethodSpec* spec = fn->spec;
    if (kwnames == nullptr && nargs == spec->nparams && !spec->var_keywords)
        return spec->body(fn, args, nullptr); // the usual call: nothing to match
    Binder binder(fn);
    binder.positionals(args, nargs);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i)
        if (binder.keyword(PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) return nullptr;
    return binder.finish();
}

#if KORVANE_VECTORCALL
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    RecursionGuard guard;
    if (!guard.entered()) return nullptr;
    return call_with_kwnames(reinterpret_cast<Function*>(self), args, PyVectorcall_NARGS(nargsf),
                             kwnames);
}
#else
// 3.7 counts the recursion itself before it calls tp_call.
PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    Function* fn = reinterpret_cast<Function*>(self);
    PyObject* const* items = &PyTuple_GET_ITEM(args, 0);
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0)
        return call_with_kwnames(fn, items, nargs, nullptr);
    // `f(**d)` hands the caller's own dict over: the bound values are kept in a copy, which host
    // code run by the body (or by a key's __hash__) cannot empty under them.
    Ref owned = Ref::steal(PyDict_Copy(kwargs));
    if (!owned) return nullptr;
    Binder binder(fn);
    binder.positionals(items, nargs);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(owned.get(), &pos, &key, &value))
        if (binder.keyword(key, value) < 0) return nullptr;
    return binder.finish();
}
#endif

// Like a Python function: the function itself through the class, a bound method through an
// instance.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return new_ref(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<Function*>(self)->qualname,
                                self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* fn = reinterpret_cast<Function*>(self);
    Py_VISIT(fn->name);
    Py_VISIT(fn->qualname);
    Py_VISIT(fn->module);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->globals);
    Py_VISIT(fn->builtins);
    Py_VISIT(fn->klass);
    Py_VISIT(fn->dict);
    return 0;
}

// Breaks cycles but leaves the function usable as an object: repr, __reduce__ and argument errors
// still read the names, so those become an exact (immutable) str instead of NULL; a str subclass
// set by the host could be part of the cycle.
int function_clear(PyObject* self) {
    Function* fn = reinterpret_cast<Function*>(self);
    Py_SETREF(fn->name, new_ref(names.empty));
    Py_SETREF(fn->qualname, new_ref(names.empty));
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->globals);
    Py_CLEAR(fn->builtins);
    Py_CLEAR(fn->klass);
    Py_CLEAR(fn->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Function* fn = reinterpret_cast<Function*>(self);
    if (fn->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    PyObject_GC_Del(self);
}

// A str-valued attribute that, as on Python functions, only accepts a str.
int set_str_field(PyObject*& field, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(field, new_ref(value));
    return 0;
}

// An object-valued attribute as Python functions keep __module__ and __doc__: any value, and
// None once deleted.
PyObject* get_object_field(PyObject* field) {
    return new_ref(field != nullptr ? field : Py_None);
}
int set_object_field(PyObject*& field, PyObject* value) {
    Py_XSETREF(field, value != nullptr ? new_ref(value) : nullptr);
    return 0;
}

PyObject* get_name(PyObject* self, void*) {
    return new_ref(reinterpret_cast<Function*>(self)->name);
}
int set_name(PyObject* self, PyObject* value, void*) {
    return set_str_field(reinterpret_cast<Function*>(self)->name, value, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) {
    return new_ref(reinterpret_cast<Function*>(self)->qualname);
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_str_field(reinterpret_cast<Function*>(self)->qualname, value, "__qualname__");
}
PyObject* get_none(PyObject*, void*) {
    Py_RETURN_NONE;
}
PyObject* get_module(PyObject* self, void*) {
    return get_object_field(reinterpret_cast<Function*>(self)->module);
}
int set_module(PyObject* self, PyObject* value, void*) {
    return set_object_field(reinterpret_cast<Function*>(self)->module, value);
}
PyObject* get_doc(PyObject* self, void*) {
    return get_object_field(reinterpret_cast<Function*>(self)->doc);
}
int set_doc(PyObject* self, PyObject* value, void*) {
    return set_object_field(reinterpret_cast<Function*>(self)->doc, value);
}
PyObject* get_globals(PyObject* self, void*) {
    return get_object_field(reinterpret_cast<Function*>(self)->globals);
}

// inspect.signature() reads __signature__ first on every supported version, and drops `self`
// from it for bound methods. A value assigned to it is kept in __dict__, as for a Python
// function.
PyObject* get_signature(PyObject* self, void*) {
    RecursionGuard guard; // it calls into inspect, which may call back
    if (!guard.entered()) return nullptr;
    Function* fn = reinterpret_cast<Function*>(self);
    // Held across the lookup: a key's __eq__ may replace __dict__ and free the old one.
    if (Ref dict = Ref::borrow(fn->dict)) {
        PyObject* stored = PyDict_GetItemWithError(dict.get(), names.__signature__);
        if (stored != nullptr) return new_ref(stored);
        if (PyErr_Occurred()) return nullptr;
    }
    Ref inspect = Ref::steal(PyImport_Import(names.inspect));
    if (!inspect) return nullptr;
    Ref parameter = Ref::steal(PyObject_GetAttr(inspect.get(), names.Parameter));
    if (!parameter) return nullptr;
    Ref positional = Ref::steal(PyObject_GetAttr(parameter.get(), names.POSITIONAL_OR_KEYWORD));
    if (!positional) return nullptr;
    const MethodSpec* spec = fn->spec;
    Ref params = Ref::steal(PyList_New(0));
    if (!params) return nullptr;
    for (int i = 0; i < spec->nparams; ++i) {
        Ref p = Ref::steal(PyObject_CallFunctionObjArgs(parameter.get(), *spec->params[i],
                                                        positional.get(), nullptr));
        if (!p || PyList_Append(params.get(), p.get()) < 0) return nullptr;
    }
    if (spec->var_keywords) {
        Ref var_keyword = Ref::steal(PyObject_GetAttr(parameter.get(), names.VAR_KEYWORD));
        if (!var_keyword) return nullptr;
        Ref p = Ref::steal(PyObject_CallFunctionObjArgs(parameter.get(), names.kwargs,
                                                        var_keyword.get(), nullptr));
        if (!p || PyList_Append(params.get(), p.get()) < 0) return nullptr;
    }
    Ref signature_type = Ref::steal(PyObject_GetAttr(inspect.get(), names.Signature));
    if (!signature_type) return nullptr;
    return PyObject_CallFunctionObjArgs(signature_type.get(), params.get(), nullptr);
}

int set_signature(PyObject* self, PyObject* value, void*) {
    Function* fn = reinterpret_cast<Function*>(self);
    if (fn->dict == nullptr && !(fn->dict = PyDict_New())) return -1;
    Ref dict = Ref::borrow(fn->dict); // as in the getter
    if (value != nullptr) return PyDict_SetItem(dict.get(), names.__signature__, value);
    if (PyDict_DelItem(dict.get(), names.__signature__) == 0) return 0;
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_SetString(PyExc_AttributeError, "__signature__");
    }
    return -1;
}

// Pickled and copied by reference, as a Python function is: the qualified name is looked up again
// in the module.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return new_ref(reinterpret_cast<Function*>(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {const_cast<char*>("__name__"), get_name, set_name, nullptr, nullptr},
    {const_cast<char*>("__qualname__"), get_qualname, set_qualname, nullptr, nullptr},
    {const_cast<char*>("__defaults__"), get_none, nullptr, nullptr, nullptr},
    {const_cast<char*>("__kwdefaults__"), get_none, nullptr, nullptr, nullptr},
    {const_cast<char*>("__signature__"), get_signature, set_signature, nullptr, nullptr},
    {const_cast<char*>("__module__"), get_module, set_module, nullptr, nullptr},
    {const_cast<char*>("__doc__"), get_doc, set_doc, nullptr, nullptr},
    {const_cast<char*>("__globals__"), get_globals, nullptr, nullptr, nullptr},
    {const_cast<char*>("__dict__"), PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

// Only the header is static; ready_function_type() fills the slots by name.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

int ready_function_type() {
    PyTypeObject& t = FunctionType;
    if (t.tp_flags & Py_TPFLAGS_READY) return 0;
    t.tp_name = "melvaro.transformation_plugins.korvane_write_to_database_table.function";
    t.tp_basicsize = sizeof(Function);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | KORVANE_TPFLAGS_METHOD_DESCRIPTOR |
                 KORVANE_TPFLAGS_VECTORCALL;
#if KORVANE_VECTORCALL
    t.tp_vectorcall_offset = offsetof(Function, vectorcall);
    t.tp_call = PyVectorcall_Call;
#else
    t.tp_call = function_call;
#endif
    t.tp_dealloc = function_dealloc;
    t.tp_repr = function_repr;
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_descr_get = function_descr_get;
    t.tp_methods = function_methods;
    t.tp_getset = function_getset;
    t.tp_dictoffset = offsetof(Function, dict);
    t.tp_weaklistoffset = offsetof(Function, weakrefs);
    return PyType_Ready(&t);
}

PyObject* new_function(const MethodSpec* spec, PyObject* globals) {
    // Owned before the allocation below: it may collect garbage, and with it run host code that
    // rebinds __name__ or __builtins__ in the namespace.
    Ref module = Ref::borrow(PyDict_GetItemWithError(globals, names.__name__));
    if (!module && PyErr_Occurred()) return nullptr;
    Ref builtins = Ref::borrow(PyDict_GetItemWithError(globals, names.__builtins__));
    if (!builtins && PyErr_Occurred()) return nullptr;
    if (!builtins)
        builtins = Ref::borrow(PyEval_GetBuiltins());
    else if (PyModule_Check(builtins.get()))
        builtins = Ref::borrow(PyModule_GetDict(builtins.get()));
    if (!builtins) return nullptr;
    Ref name = Ref::steal(PyUnicode_InternFromString(spec->name));
    Ref qualname = Ref::steal(PyUnicode_FromString(spec->qualname));
    if (!name || !qualname) return nullptr;

    Function* fn = PyObject_GC_New(Function, &FunctionType);
    if (fn == nullptr) return nullptr;
#if KORVANE_VECTORCALL
    fn->vectorcall = function_vectorcall;
#endif
    fn->spec = spec;
    fn->name = name.release();
    fn->qualname = qualname.release();
    fn->module = module ? module.release() : new_ref(Py_None);
    fn->doc = new_ref(Py_None);
    fn->globals = new_ref(globals);
    fn->builtins = builtins.release();
    fn->klass = nullptr;
    fn->dict = nullptr;
    fn->weakrefs = nullptr;
    PyObject_GC_Track(fn);
    return reinterpret_cast<PyObject*>(fn);
}

void tie_function(PyObject* function, PyObject* klass) {
    Function* fn = reinterpret_cast<Function*>(function);
    Py_XSETREF(fn->klass, new_ref(klass));
}

} // namespace korvane
