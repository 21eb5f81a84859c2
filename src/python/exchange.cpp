#include "python/exchange.hpp"

#include <cstring>
#include <string>
#include <string_view>

namespace vantu::py {

// -- Per-thread buffers ----------------------------------------------------------

namespace {
thread_local ThreadBuffers tls_buffers;
}

TakenBuffers::TakenBuffers() : buffers_(std::move(tls_buffers)) {
    tls_buffers = ThreadBuffers{};
    buffers_.values.clear();
    buffers_.shapes.clear();
}

TakenBuffers::~TakenBuffers() { tls_buffers = std::move(buffers_); }

// -- Buffers -------------------------------------------------------------------

namespace {

// A buffer view released on every path.
class BufferView {
public:
    BufferView() = default;
    ~BufferView() {
        if (held_ && may_touch_python()) PyBuffer_Release(&view_);
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    // Requests a strided view with its format; false (error discarded) when
    // the object refuses.
    bool acquire(PyObject* obj) {
        if (!PyObject_CheckBuffer(obj)) return false;
        if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) < 0) {
            discard_error();
            return false;
        }
        held_ = true;
        return true;
    }

    // A native float64 buffer: 8-byte items of format "d", "<d", "=d" or
    // "@d" (a missing format means "B"). Its alignment does not matter:
    // items are copied one by one (memcpy) between it and the evaluation's
    // own aligned arrays, so unaligned views, as file formats and packed
    // records give them, are read and written with the same bits.
    bool native_f64() const {
        if (view_.itemsize != 8) return false;
        std::string_view f = view_.format ? view_.format : "B";
        return f == "d" || f == "<d" || f == "=d" || f == "@d";
    }

    // Items of a complex type (struct-module code 'Z').
    bool complex() const { return view_.format && std::strchr(view_.format, 'Z'); }

    std::size_t count() const { return static_cast<std::size_t>(view_.len) / 8; }
    const Py_buffer& view() const { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// Visits the items of a strided buffer in row-major order.
template <class F>
void for_each_item(const Py_buffer& v, F&& visit) {
    char* base = static_cast<char*>(v.buf);
    if (v.ndim == 0 || PyBuffer_IsContiguous(&v, 'C')) {
        std::size_t n = static_cast<std::size_t>(v.len) / 8;
        for (std::size_t i = 0; i < n; ++i) visit(base + 8 * i);
        return;
    }
    const int nd = v.ndim;
    for (int d = 0; d < nd; ++d)
        if (v.shape[d] == 0) return;
    std::vector<Py_ssize_t> index(static_cast<std::size_t>(nd), 0);
    char* p = base;
    for (;;) {
        visit(p);
        int d = nd - 1;
        for (; d >= 0; --d) {
            if (++index[d] < v.shape[d]) {
                p += v.strides[d];
                break;
            }
            p -= v.strides[d] * (v.shape[d] - 1);
            index[d] = 0;
        }
        if (d < 0) return;
    }
}

[[noreturn]] void raise_complex(const ArgName& name) {
    std::string function;
    if (name.function) {
        function = name.function;
    } else {
        Ref attr = Ref::steal(PyObject_GetAttrString(name.callable, "__name__"));
        const char* utf8 = attr && PyUnicode_Check(attr.get()) ? PyUnicode_AsUTF8(attr.get()) : nullptr;
        if (!utf8 && PyErr_Occurred()) discard_error();
        function = utf8 ? utf8 : type_name(name.callable);
    }
    if (name.param)
        raise_format(PyExc_TypeError, "%s() argument '%s' is complex: programs take real numbers only",
                     function.c_str(), name.param);
    raise_format(PyExc_TypeError, "%s() argument %zd is complex: programs take real numbers only", function.c_str(),
                 name.position);
}

// More float64 values than 2^48 bytes hold: beyond the user address space
// of every machine this runs on (x86-64 and AArch64 map 47 or 48 bits).
constexpr std::size_t kMaxValues = (std::size_t{1} << 48) / sizeof(double);

bool gather_once(PyObject* arg, std::vector<double>& values, std::vector<std::uint64_t>& shapes,
                 const ArgName& name) {
    // 1. A float, subclasses included.
    if (PyFloat_Check(arg)) {
        values.push_back(PyFloat_AS_DOUBLE(arg));
        shapes.push_back(0);
        return true;
    }
    // 2. A list or tuple of numbers.
    if (PyList_Check(arg) || PyTuple_Check(arg)) {
        const std::size_t mark = values.size();
        const bool list = PyList_Check(arg);
        bool ok = true;
        for (Py_ssize_t i = 0;; ++i) {
            // A conversion may run Python code that changes the list.
            Py_ssize_t size = list ? PyList_GET_SIZE(arg) : PyTuple_GET_SIZE(arg);
            if (i >= size) break;
            Ref item = Ref::borrow(list ? PyList_GET_ITEM(arg, i) : PyTuple_GET_ITEM(arg, i));
            double v;
            if (!try_as_double(item.get(), &v)) {
                ok = false;
                break;
            }
            values.push_back(v);
        }
        if (ok) {
            shapes.push_back(1);
            shapes.push_back(values.size() - mark);
            return true;
        }
        values.resize(mark);
    }
    // 3. A native float64 buffer of any dimensions and strides.
    {
        BufferView buf;
        if (buf.acquire(arg) && buf.native_f64()) {
            const Py_buffer& v = buf.view();
            shapes.push_back(static_cast<std::uint64_t>(v.ndim));
            for (int d = 0; d < v.ndim; ++d) shapes.push_back(static_cast<std::uint64_t>(v.shape[d]));
            // A broadcast view can describe far more items than memory holds;
            // what no address space holds is refused before any allocation.
            const std::size_t at = values.size();
            if (buf.count() > kMaxValues || at + buf.count() > kMaxValues) raise_no_memory();
            values.resize(at + buf.count(), 0.0);
            double* dst = values.data() + at;
            for_each_item(v, [&](const char* p) { std::memcpy(dst++, p, 8); });
            return true;
        }
        if (buf.complex()) raise_complex(name);
    }
    // 4. Any other number.
    double v;
    if (try_as_double(arg, &v)) {
        values.push_back(v);
        shapes.push_back(0);
        return true;
    }
    return false;
}

}  // namespace

void gather(PyObject* arg, std::vector<double>& values, std::vector<std::uint64_t>& shapes, const ArgName& name) {
    if (gather_once(arg, values, shapes, name)) return;
    // 5. numpy converts the rest: nested lists, other dtypes, byte orders.
    // The array of the argument's own type comes first, so that complex
    // values are refused rather than cast with a warning.
    Ref numpy = check_new(PyImport_ImportModule("numpy"));
    Ref own = check_new(PyObject_CallMethod(numpy.get(), "asarray", "(O)", arg));
    if (is_complex(own.get())) raise_complex(name);
    Ref array = check_new(PyObject_CallMethod(numpy.get(), "asarray", "Os", own.get(), "float64"));
    if (gather_once(array.get(), values, shapes, name)) return;
    std::string tn = type_name(array.get());
    raise_format(PyExc_TypeError, "numpy.asarray gave %s, not a float64 buffer", tn.c_str());
}

HeldArray::~HeldArray() {
    if (held_ && may_touch_python()) PyBuffer_Release(&view_);
}

bool HeldArray::acquire(PyObject* obj, bool writable) {
    if (held_ || !PyObject_CheckBuffer(obj)) return false;
    const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(obj, &view_, flags) < 0) {
        PyErr_Clear();
        return false;
    }
    held_ = true;
    const std::string_view f = view_.format ? view_.format : "B";
    const bool f64 = view_.itemsize == 8 && (f == "d" || f == "<d" || f == "=d" || f == "@d") &&
                     reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(double) == 0;
    if (!f64) {
        PyBuffer_Release(&view_);
        held_ = false;
    }
    return held_;
}

std::span<double> HeldArray::span() const {
    if (!held_) return {};
    return {static_cast<double*>(view_.buf), static_cast<std::size_t>(view_.len) / 8};
}

PyObject* output_step(std::span<const double> values, PyObject* out) {
    if (!out || out == Py_None) {
        Ref list = check_new(PyList_New(static_cast<Py_ssize_t>(values.size())));
        for (std::size_t i = 0; i < values.size(); ++i) {
            PyObject* f = PyFloat_FromDouble(values[i]);
            if (!f) raise();
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f);
        }
        return list.release();
    }
    BufferView buf;
    if (!buf.acquire(out) || !buf.native_f64()) raise(PyExc_TypeError, "out takes a buffer of float64");
    if (buf.view().readonly) raise(PyExc_BufferError, "cannot write to read-only buffer");
    if (buf.count() != values.size())
        raise_format(PyExc_BufferError, "slice to copy from (of length %zu) does not match buffer length of %zu",
                     values.size(), buf.count());
    const double* src = values.data();
    for_each_item(buf.view(), [&](const char* p) { std::memcpy(const_cast<char*>(p), src++, 8); });
    Py_INCREF(out);
    return out;
}

}  // namespace vantu::py
