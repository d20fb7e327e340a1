// Owned references: every PyObject* that this module owns lives in a Ref, so that no code path
// has to remember a Py_DECREF, including the early returns on errors.
#pragma once

#include <Python.h>

#include <utility>

namespace korvane {

class Ref {
  public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : ptr_(other.ptr_) { Py_XINCREF(ptr_); }
    Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    Ref& operator=(Ref other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    // Takes over a new reference (or NULL, which then means "an exception is set").
    static Ref steal(PyObject* ptr) noexcept {
        Ref ref;
        ref.ptr_ = ptr;
        return ref;
    }
    // Adds a reference to a borrowed pointer.
    static Ref borrow(PyObject* ptr) noexcept {
        Py_XINCREF(ptr);
        return steal(ptr);
    }

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    // Hands the reference to the caller (for returning to CPython).
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }

  private:
    PyObject* ptr_ = nullptr;
};

// A new reference to a borrowed pointer, for the places that hand one to CPython (a getter's
// result, a tuple slot, a struct field); Py_NewRef exists only from 3.10.
inline PyObject* new_ref(PyObject* ptr) noexcept {
    Py_INCREF(ptr);
    return ptr;
}

} // namespace korvane
