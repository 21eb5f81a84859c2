// Argument exchange between Python and evaluation: gathering arguments into
// one flat array of float64 input values (with the shape record that keys
// the Dispatch cache), the output step into a new list or a caller's
// float64 buffer, and the per-thread reusable evaluation arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "python/binding.hpp"

namespace vantu::py {

// One thread's reusable evaluation arrays, shared by every program evaluated
// on that thread.
struct ThreadBuffers {
    std::vector<double> values;         // gathered input values of the call
    std::vector<std::uint64_t> shapes;  // shape record: per argument, dimension count then sizes
    std::vector<double> work;           // the work buffer
    std::vector<double> outputs;        // output values
};

// Takes the thread's ThreadBuffers out of its slot for the duration of one
// call (leaving empty arrays there, so a nested call on the same thread
// during argument conversion never shares them) and puts them back on every
// path. `values` and `shapes` start empty, keeping their capacity.
class TakenBuffers {
public:
    TakenBuffers();
    ~TakenBuffers();
    TakenBuffers(const TakenBuffers&) = delete;
    TakenBuffers& operator=(const TakenBuffers&) = delete;
    ThreadBuffers* operator->() { return &buffers_; }
    ThreadBuffers& operator*() { return buffers_; }

private:
    ThreadBuffers buffers_;
};

// Names an argument in gather's errors: "{function}() argument {position}"
// (1-based) or "{function}() argument '{param}'". Without a function name,
// the callable's `__name__` (else its type's name) stands in, looked up only
// when an error is raised.
struct ArgName {
    const char* function;
    const char* param;
    Py_ssize_t position;
    PyObject* callable = nullptr;
};

// Gathers one argument: a float; a list or tuple of numbers; a native
// float64 buffer of any dimensions and strides (copied in row-major order);
// any other number; otherwise numpy.asarray(x, "float64"), gathered again.
// Complex values are refused with TypeError naming the argument: converting
// them would drop their imaginary parts.
void gather(PyObject* arg, std::vector<double>& values, std::vector<std::uint64_t>& shapes, const ArgName& name);

// The output step: a new list of floats when `out` is null or None;
// otherwise `out` must be a writable native float64 buffer of exactly
// values.size() items, written in row-major order and returned (new
// reference).
PyObject* output_step(std::span<const double> values, PyObject* out);

// A C-contiguous native float64 buffer's memory, held for this object's
// lifetime so that it can be read or written with the interpreter lock
// released (an exporter such as numpy refuses to resize while it is held).
class HeldArray {
public:
    HeldArray() = default;
    ~HeldArray();
    HeldArray(const HeldArray&) = delete;
    HeldArray& operator=(const HeldArray&) = delete;

    // Holds `obj`'s memory when it is such a buffer (and writable, when
    // asked); false otherwise, with nothing held and no error set.
    bool acquire(PyObject* obj, bool writable);
    std::span<double> span() const;

private:
    Py_buffer view_{};
    bool held_ = false;
};

// Grows `work` to at least `len` values (never shrinks; new places 0.0).
inline void grow_work(std::vector<double>& work, std::size_t len) {
    if (work.size() < len) work.resize(len, 0.0);
}

// Programs of this many instructions or more are evaluated with the
// interpreter lock released.
inline constexpr std::size_t kGilReleaseOps = 256;

}  // namespace vantu::py
