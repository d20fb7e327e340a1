#include "calls.hpp"

#include "function.hpp"
#include "names.hpp"

#include <cstring>

namespace korvane {

Ref lookup_global(const Function* fn, PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(fn->globals, name);
    if (found != nullptr) return Ref::borrow(found);
    if (PyErr_Occurred()) return {};
    if (PyDict_CheckExact(fn->builtins)) {
        found = PyDict_GetItemWithError(fn->builtins, name);
        if (found != nullptr) return Ref::borrow(found);
        if (PyErr_Occurred()) return {};
    } else {
        Ref value = Ref::steal(PyObject_GetItem(fn->builtins, name));
        if (value || !PyErr_ExceptionMatches(PyExc_KeyError)) return value;
        PyErr_Clear();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

Ref call_with_dict(PyObject* callable, PyObject* kwargs) {
#if PY_VERSION_HEX >= 0x03090000
    return Ref::steal(PyObject_VectorcallDict(callable, nullptr, 0, kwargs));
#else
    return Ref::steal(PyObject_Call(callable, names.empty_tuple, kwargs));
#endif
}

int call_method_dropping(PyObject* obj, PyObject* name, PyObject* arg) {
    Ref method = get_attr(obj, name);
    if (!method) return -1;
    Ref result = call(method.get(), {arg});
    return result ? 0 : -1;
}

int compare_truth(PyObject* a, PyObject* b, int op) {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
        // Exact str on both sides: the comparison cannot run user code.
        int equal = PyUnicode_Compare(a, b) == 0;
        return op == Py_EQ ? equal : !equal;
    }
    Ref result = Ref::steal(PyObject_RichCompare(a, b, op));
    return result ? truth(result.get()) : -1;
}

Ref concat(std::initializer_list<PyObject*> pieces) {
    Py_ssize_t length = 0;
    Py_UCS4 max_char = 0;
    for (PyObject* piece : pieces) {
        if (unicode_ready(piece) < 0) return {};
        length += PyUnicode_GET_LENGTH(piece);
        Py_UCS4 piece_max = PyUnicode_MAX_CHAR_VALUE(piece);
        if (piece_max > max_char) max_char = piece_max;
    }
    Ref result = Ref::steal(PyUnicode_New(length, max_char));
    if (!result) return {};
    Py_ssize_t at = 0;
    for (PyObject* piece : pieces) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(piece);
        if (n == 0) continue;
        if (PyUnicode_KIND(piece) == PyUnicode_KIND(result.get())) {
            std::memcpy(static_cast<char*>(PyUnicode_DATA(result.get())) +
                            at * PyUnicode_KIND(piece),
                        PyUnicode_DATA(piece), static_cast<size_t>(n) * PyUnicode_KIND(piece));
        } else if (PyUnicode_CopyCharacters(result.get(), at, piece, 0, n) < 0) {
            return {};
        }
        at += n;
    }
    return result;
}

PyObject* raise_object(PyObject* obj) {
    if (PyExceptionInstance_Check(obj)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(obj)), obj);
    } else if (PyExceptionClass_Check(obj)) {
        Ref instance = Ref::steal(PyObject_CallObject(obj, nullptr));
        if (!instance) return nullptr;
        if (!PyExceptionInstance_Check(instance.get())) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %s",
                         obj, Py_TYPE(instance.get())->tp_name);
            return nullptr;
        }
        PyErr_SetObject(obj, instance.get());
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    return nullptr;
}

Ref html_escape(PyObject* text) {
    if (unicode_ready(text) < 0) return {};
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t extra = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch == '&')
            extra += 4; // &amp;
        else if (ch == '<' || ch == '>')
            extra += 3; // &lt; &gt;
    }
    if (extra == 0) return Ref::borrow(text);
    Ref result = Ref::steal(PyUnicode_New(length + extra, PyUnicode_MAX_CHAR_VALUE(text)));
    if (!result) return {};
    const int out_kind = PyUnicode_KIND(result.get());
    void* out = PyUnicode_DATA(result.get());
    Py_ssize_t at = 0;
    auto put = [&](const char* ascii) {
        for (; *ascii != '\0'; ++ascii)
            PyUnicode_WRITE(out_kind, out, at++, *ascii);
    };
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch == '&')
            put("&amp;");
        else if (ch == '<')
            put("&lt;");
        else if (ch == '>')
            put("&gt;");
        else
            PyUnicode_WRITE(out_kind, out, at++, ch);
    }
    return result;
}

} // namespace korvane
