// Interpreter-version questions are decided once, here: shims over the public API only.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x03070000
#error "CPython 3.7 or newer is required"
#endif

// Vectorcall: public from 3.9, provisional (underscored names) in 3.8, absent in 3.7.
#if PY_VERSION_HEX >= 0x03090000
#define KORVANE_VECTORCALL 1
#define KORVANE_TPFLAGS_VECTORCALL Py_TPFLAGS_HAVE_VECTORCALL
#define KORVANE_CALL_KW PyObject_Vectorcall
#elif PY_VERSION_HEX >= 0x03080000
#define KORVANE_VECTORCALL 1
#define KORVANE_TPFLAGS_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
#define KORVANE_CALL_KW _PyObject_Vectorcall
#else
#define KORVANE_VECTORCALL 0
#define KORVANE_TPFLAGS_VECTORCALL 0
// 3.7's fast call with keyword names: the same calling convention, without the offset flag.
#define KORVANE_CALL_KW(callable, args, nargsf, kwnames)                                           \
    _PyObject_FastCallKeywords((callable), (args), (Py_ssize_t)(nargsf), (kwnames))
#endif

#ifdef PY_VECTORCALL_ARGUMENTS_OFFSET
#define KORVANE_ARGS_OFFSET PY_VECTORCALL_ARGUMENTS_OFFSET
#else
#define KORVANE_ARGS_OFFSET ((size_t)0)
#endif

// Lets `obj.method()` skip the bound-method object; safe because __get__ is exactly PyMethod_New.
#if PY_VERSION_HEX >= 0x03080000
#define KORVANE_TPFLAGS_METHOD_DESCRIPTOR Py_TPFLAGS_METHOD_DESCRIPTOR
#else
#define KORVANE_TPFLAGS_METHOD_DESCRIPTOR 0
#endif

namespace korvane {

// PyUnicode_READY is required before reading a str's kind and data until 3.12, deprecated after.
inline int unicode_ready(PyObject* str) {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(str);
#else
    (void)str;
    return 0;
#endif
}

} // namespace korvane
