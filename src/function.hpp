// The plug-in's methods: C++ function objects that pass for Python functions defined in the
// class body (binding as methods, names, signature, argument errors, globals).
#pragma once

#include "compat.hpp"

namespace korvane {

struct Function;

// A method body gets its parameters by position (self first) and, when the method collects
// them, the extra keyword arguments as a new dict. Returns a new reference or NULL.
using MethodBody = PyObject* (*)(Function* fn, PyObject* const* params, PyObject* kwargs);

struct MethodSpec {
    const char* name;
    const char* qualname;
    PyObject* const* const* params; // addresses of interned names; filled before first use
    int nparams;                    // positional-or-keyword parameters, self included
    bool var_keywords;              // collects **kwargs
    MethodBody body;
};

// The most parameters a method has, self included: the argument binder keeps them on the stack.
constexpr int kMaxParams = 2;

// A spec whose parameter count is the length of `params`, so that the two cannot disagree and a
// method with more parameters than the binder holds does not compile.
template <int N>
constexpr MethodSpec method_spec(const char* name, const char* qualname,
                                 PyObject* const* const (&params)[N], bool var_keywords,
                                 MethodBody body) {
    static_assert(N >= 1 && N <= kMaxParams, "a method takes self and at most kMaxParams in all");
    return MethodSpec{name, qualname, params, N, var_keywords, body};
}

struct Function {
    PyObject_HEAD
#if KORVANE_VECTORCALL
        vectorcallfunc vectorcall;
#endif
    const MethodSpec* spec;
    PyObject* name;     // str
    PyObject* qualname; // str
    PyObject* module;   // __module__
    PyObject* doc;      // __doc__
    PyObject* globals;  // the module's namespace
    PyObject* builtins; // what the namespace's __builtins__ was when the function was made
    PyObject* klass;    // the class that zero-argument super() starts after; NULL until tied
    PyObject* dict;     // __dict__, made on demand
    PyObject* weakrefs;
};

extern PyTypeObject FunctionType;

// Readies FunctionType once per process.
int ready_function_type();

// A new function for `spec` whose globals are `globals`; NULL with an exception on failure.
PyObject* new_function(const MethodSpec* spec, PyObject* globals);

// Ties a function to the class it was defined in (for super()).
void tie_function(PyObject* function, PyObject* klass);

} // namespace korvane
