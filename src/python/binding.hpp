// Our thin layer over the CPython C API: an owning reference type, the one
// error funnel that turns C++ exceptions into Python exceptions, argument
// helpers with the interpreter's wording, thread binding and the object
// borrow flag. Every entry point from CPython runs its body through `guard`,
// so no C++ exception ever crosses the C API.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "graph/error.hpp"

namespace vantu::py {

// -- Interpreter exit ----------------------------------------------------------

// False only while CPython ends this thread by force: at interpreter exit a
// daemon thread that asks for the interpreter lock back is ended by unwinding
// its stack (pthread_exit), without the lock. The destructors that run on the
// way must then leave Python objects alone; what they held is leaked with
// the exiting process. Costs one call while the interpreter is not exiting.
inline bool may_touch_python() {
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsFinalizing() || PyGILState_Check();
#else
    return !_Py_IsFinalizing() || PyGILState_Check();
#endif
}

// -- Owning reference ----------------------------------------------------------

class Ref {
public:
    Ref() = default;
    // Takes ownership of a new reference (may be null).
    static Ref steal(PyObject* p) { return Ref(p); }
    // Takes a new reference to a borrowed one.
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() {
        if (p_ && may_touch_python()) Py_DECREF(p_);
    }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// -- Errors ----------------------------------------------------------------

// Thrown when a Python exception is already set and the entry point must
// return its error value.
struct PythonError {};

[[noreturn]] inline void raise() { throw PythonError{}; }

[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PythonError{};
}

[[noreturn]] void raise_format(PyObject* type, const char* format, ...);

// Drops the pending Python error when it is an ordinary failure (an
// Exception subclass), as the conversions that try one kind after another
// do; KeyboardInterrupt, SystemExit and other BaseExceptions propagate
// unchanged, so a user's interrupt is never taken for "not a number".
inline void discard_error() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) raise();
    PyErr_Clear();
}

// MemoryError for a size no allocation can satisfy.
[[noreturn]] inline void raise_no_memory() {
    PyErr_NoMemory();
    throw PythonError{};
}

// Checks a new reference from the C API: null means a Python error is set.
inline Ref check_new(PyObject* p) {
    if (!p) raise();
    return Ref::steal(p);
}

// The module's internal-failure exception (a BaseException subclass) for
// `owner`: the module itself, one of its classes (or a subclass), or an
// object of one; SystemError when none is found.
PyObject* internal_error_of(PyObject* owner);

// Sets the Python error for the exception in flight (a PythonError or a
// std::exception); internal failures raise the internal-failure exception of
// `owner`'s module. Called from a catch block only.
void set_error_from_exception(PyObject* owner) noexcept;

// Runs the body of an entry point whose module `owner` names (as for
// internal_error_of; looked up only when an internal failure is reported); a
// C++ exception becomes a Python error and `error_value` is returned
// instead. Everything this code throws is a PythonError or derives from
// std::exception, and only those are caught: the forced unwind that ends a
// daemon thread at interpreter exit (pthread_exit when it asks for the
// interpreter lock back) is of neither kind and passes through untouched, as
// it must. Neither this nor anything on the way to a re-acquisition of the
// interpreter lock is noexcept.
template <class R, class F>
inline R guard(PyObject* owner, R error_value, F&& body) {
    try {
        return body();
    } catch (const PythonError&) {
        set_error_from_exception(owner);
        return error_value;
    } catch (const std::exception&) {
        set_error_from_exception(owner);
        return error_value;
    }
}

template <class F>
inline PyObject* guard_obj(PyObject* owner, F&& body) {
    return guard<PyObject*>(owner, nullptr, std::forward<F>(body));
}

template <class F>
inline int guard_int(PyObject* owner, F&& body) {
    return guard<int>(owner, -1, std::forward<F>(body));
}

// Runs `body` with the interpreter lock released; nothing inside may touch
// Python objects (so nothing inside can end the thread). The lock is taken
// back in this plain frame, never in a destructor, where the forced unwind
// at interpreter exit would terminate the process; a failure of `body` is
// rethrown once the lock is back.
template <class F>
void without_gil(F&& body) {
    PyThreadState* state = PyEval_SaveThread();
    std::exception_ptr failure;
    try {
        body();
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (failure) std::rethrow_exception(failure);
}

// -- Threads -------------------------------------------------------------------

// A token of the calling thread that no other thread of the process ever
// gets, not even one started after this one ended (OS thread ids are
// reused). A forked child's thread keeps the token of the thread that forked.
using ThreadToken = std::uint64_t;

inline ThreadToken current_thread() {
    static std::atomic<ThreadToken> next{1};
    thread_local ThreadToken token = 0;
    if (token == 0) token = next.fetch_add(1, std::memory_order_relaxed);
    return token;
}

// Stops with the internal failure unless the calling thread is `owner`.
inline void check_thread(ThreadToken owner, const char* class_name) {
    if (owner != current_thread()) {
        throw InternalError(std::string(class_name) +
                            " object was sent to another thread; tracing objects stay on "
                            "the thread that created them");
    }
}

// Reports through the unraisable hook that a tracing object was destroyed on
// a thread other than its own (its contents are leaked, not touched).
void report_foreign_drop(const char* class_name);

// -- Object borrow flag --------------------------------------------------------

// 0 free, n > 0 shared by n calls, -1 taken exclusively.
class BorrowShared {
public:
    explicit BorrowShared(int& flag) : flag_(flag) {
        if (flag_ < 0) raise(PyExc_RuntimeError, "Already borrowed");
        ++flag_;
    }
    ~BorrowShared() { --flag_; }
    BorrowShared(const BorrowShared&) = delete;
    BorrowShared& operator=(const BorrowShared&) = delete;

private:
    int& flag_;
};

class BorrowExclusive {
public:
    explicit BorrowExclusive(int& flag) : flag_(flag) {
        if (flag_ != 0) raise(PyExc_RuntimeError, "Already borrowed");
        flag_ = -1;
    }
    ~BorrowExclusive() { flag_ = 0; }
    BorrowExclusive(const BorrowExclusive&) = delete;
    BorrowExclusive& operator=(const BorrowExclusive&) = delete;

private:
    int& flag_;
};

// -- Arguments and conversions -------------------------------------------------

// The short type name of an object, as CPython's type-name query gives it.
std::string type_name(PyObject* obj);

// Binds positional and keyword arguments to the named parameters, with the
// interpreter's wording for missing, surplus, duplicated or unexpected
// arguments. Unfilled optional parameters are left null.
void bind_args(const char* fname, PyObject* args, PyObject* kwargs, const char* const* names,
               int n_required, PyObject** out);

// TypeError "{fname}() argument '{param}' must be {expected}, not {type}".
[[noreturn]] void raise_arg_type(const char* fname, const char* param, const char* expected, PyObject* got);

// Whether `obj` is a complex number or holds complex values: a complex
// (numpy's complex128 included) or a buffer of complex items (numpy's other
// complex scalars, complex arrays). Their float conversion would drop the
// imaginary part, so every conversion here refuses them.
bool is_complex(PyObject* obj);

// The interpreter's float conversion of a real number; false (with the
// error discarded) when it refuses the object or the object is complex.
bool try_as_double(PyObject* obj, double* out);

// Appends a name to the module's __all__ (creating it on first use) and sets
// the attribute.
void register_public(PyObject* module, const char* name, PyObject* obj);

// A C function of any of the method signatures, as the PyCFunction that a
// method table stores (the flags tell CPython how to call it).
template <class F>
inline PyCFunction as_cfunc(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Creates a heap type from its slot table (bound to the module).
PyTypeObject* make_type(PyObject* module, PyType_Spec* slots, PyObject* base = nullptr);

}  // namespace vantu::py
