/*
 * Helper routines for a C++ Python extension that carry errors both ways across the C API
 * boundary, parse call arguments, convert objects to doubles, and register exported names and heap
 * types. A failing C API call leaves the Python error indicator set and is followed by a thrown
 * PythonError. That exception unwinds C++ frames to an entry point, whose catch block calls
 * set_error_from_exception to turn whatever was thrown into a Python exception before returning
 * failure. So raise_format always sets the indicator before it throws, and
 * set_error_from_exception must only run inside a handler.
 */
#include "python/binding.hpp"

#include <cstdarg>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

namespace vantu::py {

// Sets the Python exception from a printf-style format and then throws. It never returns, so code
// after a call never runs.
void raise_format(PyObject* type, const char* format, ...) {
    va_list va;
    va_start(va, format);
    PyErr_FormatV(type, format, va);
    va_end(va);
    throw PythonError{};
}

// The bare `throw;` rethrows the exception currently being handled, so this must be called from
// inside a catch block. Handlers are tried in order, which keeps bad_alloc and length_error ahead
// of the catch-all for std::exception.
void set_error_from_exception(PyObject* owner) noexcept {
    try {
        throw;
    } catch (const PythonError&) {
        // A PythonError thrown with no indicator set is replaced by the module's internal error,
        // so the entry point never returns failure without an exception.
        if (!PyErr_Occurred())
            PyErr_SetString(internal_error_of(owner), "a Python error was signalled but not set");
    } catch (const InternalError& e) {
        PyErr_SetString(internal_error_of(owner), e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        // A container asked to hold more than it can address: a size no
        // memory satisfies, never a broken invariant.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(internal_error_of(owner), e.what());
    }
}

// Saves any pending exception, reports a RuntimeError through the unraisable hook, and then
// restores the saved exception, so it survives the report.
void report_foreign_drop(const char* class_name) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    std::string message = std::string(class_name) +
                          " object dropped on a thread other than its own; its graph reference is leaked";
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    // With a null object, the error is printed through the unraisable hook and the indicator is
    // cleared, which is why the saved exception can be restored after it.
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, tb);
}

// Prefers the short type name and falls back to tp_name, clearing the error, when the name or its
// UTF-8 form cannot be had.
std::string type_name(PyObject* obj) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
    if (!name) {
        PyErr_Clear();
        return Py_TYPE(obj)->tp_name;
    }
    const char* s = PyUnicode_AsUTF8(name.get());
    if (!s) {
        PyErr_Clear();
        return Py_TYPE(obj)->tp_name;
    }
    // The std::string is built before `name` is released, so the UTF-8 buffer owned by `name` is
    // still valid here.
    return s;
}

// Builds a PyArg format such as "OO|O:f" for three names with two required. The parsed objects
// land in out as borrowed references, and omitted optional ones stay nullptr.
void bind_args(const char* fname, PyObject* args, PyObject* kwargs, const char* const* names,
               int n_required, PyObject** out) {
    // PyArg_ParseTupleAndKeywords gives exactly the interpreter's wording.
    int n = 0;
    while (names[n]) ++n;
    if (n > 4) throw InternalError("bind_args takes at most four parameters");
    std::string format;
    for (int i = 0; i < n; ++i) {
        if (i == n_required) format += '|';
        format += 'O';
    }
    format += ':';
    format += fname;
    for (int i = 0; i < n; ++i) out[i] = nullptr;
    // Slots past n point at dummies so the call always passes four pointers. The format holds only
    // n 'O' codes, so the dummies are never written.
    PyObject* dummy[4] = {nullptr, nullptr, nullptr, nullptr};
    PyObject** slots[4];
    for (int i = 0; i < 4; ++i) slots[i] = i < n ? &out[i] : &dummy[i];
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(names), slots[0],
                                     slots[1], slots[2], slots[3]))
        raise();
}

// Produces messages such as "f() argument 'x' must be float, not str".
void raise_arg_type(const char* fname, const char* param, const char* expected, PyObject* got) {
    std::string tn = type_name(got);
    raise_format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", fname, param, expected, tn.c_str());
}

bool is_complex(PyObject* obj) {
    if (PyComplex_Check(obj)) return true;
    if (!PyObject_CheckBuffer(obj)) return false;
    Py_buffer view;
    // An object whose buffer cannot be obtained is treated as not complex, and its error is
    // discarded.
    if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) < 0) {
        discard_error();
        return false;
    }
    // Complex items have the struct-module code 'Z' before their part type.
    const bool complex = view.format && std::strchr(view.format, 'Z');
    PyBuffer_Release(&view);
    return complex;
}

// Floats take the fast path. Ints and other non-complex objects go through PyFloat_AsDouble, where
// a failure such as an int too large for a double is discarded and reported as false.
bool try_as_double(PyObject* obj, double* out) {
    if (PyFloat_Check(obj)) {
        *out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    if (!PyLong_Check(obj) && is_complex(obj)) return false;
    double v = PyFloat_AsDouble(obj);
    // -1.0 is also a valid result, so only a set error indicator marks failure.
    if (v == -1.0 && PyErr_Occurred()) {
        discard_error();
        return false;
    }
    *out = v;
    return true;
}

// Creates __all__ on first use, appends the name, and adds obj without stealing the caller's
// reference. The same name given twice is appended twice.
void register_public(PyObject* module, const char* name, PyObject* obj) {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
    if (!all) {
        Ref list = check_new(PyList_New(0));
        if (PyDict_SetItemString(dict, "__all__", list.get()) < 0) raise();
        all = list.get();
    }
    Ref s = check_new(PyUnicode_FromString(name));
    if (PyList_Append(all, s.get()) < 0) raise();
    if (PyModule_AddObjectRef(module, name, obj) < 0) raise();
}

PyTypeObject* make_type(PyObject* module, PyType_Spec* slots, PyObject* base) {
    // A null base makes object the base. The returned type is a new reference that the caller
    // owns.
    PyObject* t = PyType_FromModuleAndSpec(module, slots, base);
    if (!t) raise();
    return reinterpret_cast<PyTypeObject*>(t);
}

}  // namespace vantu::py
