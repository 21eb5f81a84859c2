// The Program class and Scope.compile.
#include "python/program.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "eval/batch.hpp"
#include "eval/interp.hpp"
#include "eval/pool.hpp"
#include "jit/native_batch.hpp"
#include "python/exchange.hpp"
#include "python/module.hpp"
#include "tape/compile.hpp"
#include "tape/format.hpp"

namespace vantu::py {

// Takes ownership of the tape and both patterns. The tape moves into a unique_ptr before
// allocating, so a failed tp_alloc still frees it. The fields are set only after allocation
// succeeds. Null patterns stand for a program without a sparsity pattern.
PyObject* new_program(PyTypeObject* type, Tape tape, std::size_t n_inputs, Pattern rows, Pattern cols) {
    auto own_tape = std::make_unique<Tape>(std::move(tape));
    Ref self = check_new(type->tp_alloc(type, 0));
    auto* p = reinterpret_cast<ProgramObject*>(self.get());
    // tp_alloc gives raw memory, so the atomic is constructed in place before any load or store
    // touches it. program_dealloc relies on it holding null or owned code.
    new (&p->native) std::atomic<NativeCode*>(nullptr);
    p->n_inputs = n_inputs;
    // Read before release() gives the tape up to the object.
    p->n_outputs = own_tape->outputs.size();
    p->tape = own_tape.release();
    p->pattern_rows = rows.release();
    p->pattern_cols = cols.release();
    return self.release();
}

// Runs one evaluation on the calling thread's buffers. It uses native code if some has been
// stored, and the interpreter otherwise.
void evaluate(ProgramObject* program, ThreadBuffers& buffers) {
    // The input count must match exactly. Padding up to the native input width happens only after
    // this check, so a padded buffer never reaches here again with the wrong size.
    if (buffers.values.size() != program->n_inputs)
        raise_format(PyExc_ValueError, "expected %zu inputs, got %zu", program->n_inputs, buffers.values.size());
    const Tape& tape = *program->tape;
    const NativeCode* native = program->native.load(std::memory_order_acquire);
    buffers.outputs.resize(program->n_outputs, 0.0);
    if (native) {
        grow_work(buffers.work, native->work_len);
        // Native code may read inputs up to its input width; the places past
        // the values given read as NaN, as in the interpreter.
        if (buffers.values.size() < native->input_width)
            buffers.values.resize(native->input_width, std::numeric_limits<double>::quiet_NaN());
    } else {
        grow_work(buffers.work, tape.work_len());
    }
    auto run = [&] {
        if (native)
            eval_native(*native, buffers.values, buffers.work, buffers.outputs);
        else
            eval(tape, buffers.values, buffers.work, buffers.outputs);
    };
    // Only tapes of at least kGilReleaseOps operations release the GIL. run touches only the tape,
    // the native code and the C++ buffers, never a Python object.
    if (tape.n_ops() < kGilReleaseOps)
        run();
    else
        without_gil(run);
}

// Turns the outputs list into nodes of the scope's graph: a tracer gives its node and a number
// gives its user constant. Anything else raises TypeError. An empty list gives no nodes.
std::vector<NodeId> convert_outputs(GraphBox* graph, PyObject* list) {
    std::vector<NodeId> nodes;
    // A number conversion may run Python code that changes the list, so the
    // size is read at every step.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
        // is_tracer compares the dealloc slot, so tracers of any import of the module match here.
        if (is_tracer(item.get())) {
            auto* t = reinterpret_cast<TracerObject*>(item.get());
            // A node id of another graph would name an unrelated node here.
            if (t->graph != graph) raise(PyExc_ValueError, "tracers from different scopes");
            nodes.push_back(t->node);
            continue;
        }
        double v;
        if (!try_as_double(item.get(), &v)) raise(PyExc_TypeError, "outputs must be tracers or numbers");
        nodes.push_back(user_constant(graph, v));
    }
    return nodes;
}

// The graph is borrowed as reader only while the tape compiles, so it is already released when
// module_class may raise. The input count is the number of inputs the scope has handed out.
PyObject* compile_program(ScopeObject* scope, std::span<const NodeId> outputs, Pattern rows, Pattern cols) {
    Tape tape;
    {
        GraphRead g(scope->graph);
        tape = compile_tape(*g, outputs, *scope->inputs, scope->inputs->size());
    }
    // The Program class of the module import that made this scope. This raises RuntimeError once
    // that module's state has been cleared.
    PyTypeObject* type = module_class(Py_TYPE(scope), &ModuleState::program_type);
    return new_program(type, std::move(tape), scope->inputs->size(), std::move(rows), std::move(cols));
}

// The scope's shared borrow lasts the whole call, covering both the output conversion and the
// compilation.
PyObject* scope_compile(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard_obj(self, [&]() -> PyObject* {
        ScopeObject* s = as_scope(self);
        BorrowShared borrow(s->borrow);
        static const char* const names[] = {"outputs", nullptr};
        PyObject* a[1];
        bind_args("compile", args, kwargs, names, 1, a);
        // Only a list is accepted; a tuple or another sequence gets a TypeError, since
        // convert_outputs reads the items with the list macros.
        if (!PyList_Check(a[0])) raise_arg_type("compile", "outputs", "list", a[0]);
        std::vector<NodeId> nodes = convert_outputs(s->graph, a[0]);
        return compile_program(s, nodes);
    });
}

namespace {

// Unlike as_scope there is no thread check: a program is shared between threads.
ProgramObject* as_program(PyObject* self) { return reinterpret_cast<ProgramObject*>(self); }

}  // namespace

// Frees the native code, the tape and both patterns, which the object owns; delete of a null
// pattern does nothing. The type's reference is dropped after tp_free, because the instance held
// it until then.
void program_dealloc(PyObject* self) {
    ProgramObject* p = as_program(self);
    PyTypeObject* type = Py_TYPE(self);
    delete p->native.load();
    delete p->tape;
    delete p->pattern_rows;
    delete p->pattern_cols;
    type->tp_free(self);
    Py_DECREF(type);
}

namespace {

// Keyword values follow the positional ones in args, at index nargs + i. The only keyword accepted
// is out. Every positional argument is gathered back to back into the thread's buffers, so
// eval(1.0, [2.0, 3.0]) gives three input values.
PyObject* program_eval(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard_obj(self, [&]() -> PyObject* {
        PyObject* out = nullptr;
        if (kwnames) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
                PyObject* name = PyTuple_GET_ITEM(kwnames, i);
                if (PyUnicode_CompareWithASCIIString(name, "out") != 0)
                    raise_format(PyExc_TypeError, "eval() got an unexpected keyword argument '%U'", name);
                out = args[nargs + i];
            }
        }
        TakenBuffers buffers;
        for (Py_ssize_t i = 0; i < nargs; ++i)
            gather(args[i], buffers->values, buffers->shapes, ArgName{"eval", nullptr, i + 1});
        evaluate(as_program(self), *buffers);
        return output_step(buffers->outputs, out);
    });
}

// A bound on the threads of a thread's evaluations: None (no bound, 0) or
// an int of at least 1.
std::size_t thread_bound(const char* fname, PyObject* value) {
    // None maps to 0, which means no bound.
    if (value == Py_None) return 0;
    // bool is refused even though it subclasses int, so True cannot stand for 1.
    if (!PyLong_Check(value) || PyBool_Check(value)) raise_arg_type(fname, "threads", "int or None", value);
    const long long n = PyLong_AsLongLong(value);
    // An int that overflows long long gives the largest size_t instead of an error. Any other
    // conversion error propagates.
    if (n == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) raise();
        PyErr_Clear();
        return std::numeric_limits<std::size_t>::max();
    }
    // For example, 0 raises "threads must be at least 1, got 0".
    if (n < 1) raise_format(PyExc_ValueError, "threads must be at least 1, got %lld", n);
    return static_cast<std::size_t>(n);
}

// Evaluates many input vectors laid back to back, with the GIL released for the whole batch.
PyObject* program_eval_many(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard_obj(self, [&]() -> PyObject* {
        static const char* const names[] = {"inputs", "out", nullptr};
        PyObject* a[2] = {nullptr, nullptr};
        bind_args("eval_many", args, kwargs, names, 1, a);
        ProgramObject* p = as_program(self);
        // A C-contiguous float64 array is read in place; anything else is
        // gathered into an array of this call's own (a batch may dwarf any
        // single evaluation, and the thread's buffers would keep its size).
        HeldArray held_inputs;
        std::vector<double> values;
        std::span<const double> inputs;
        if (held_inputs.acquire(a[0], false)) {
            inputs = held_inputs.span();
        } else {
            std::vector<std::uint64_t> shapes;
            gather(a[0], values, shapes, ArgName{"eval_many", "inputs", 1});
            inputs = values;
        }
        // A width of at least 1 keeps a program with no inputs from dividing by zero; then each
        // value counts as one vector. With n_inputs 3, 12 values give 4 vectors, and with
        // n_outputs 2 that makes n_values 8.
        const std::size_t width = std::max<std::size_t>(p->n_inputs, 1);
        if (inputs.size() % width != 0)
            raise_format(PyExc_ValueError, "%zu inputs are not a whole number of vectors of %zu", inputs.size(),
                         p->n_inputs);
        // A C-contiguous float64 `out` of the right size that shares no
        // memory with the inputs is written in place: no array of outputs,
        // no Python object per value. Otherwise the outputs go through the
        // output step, which reports a wrong `out`.
        HeldArray held_out;
        const std::size_t n_out = p->n_outputs;
        const std::size_t n_values = inputs.size() / width * n_out;
        std::span<double> direct;
        bool in_place = false;
        // out is used directly only if it is an acquirable float64 array of exactly n_values
        // values whose memory does not overlap the inputs.
        if (a[1] && a[1] != Py_None && held_out.acquire(a[1], true) && held_out.span().size() == n_values) {
            direct = held_out.span();
            const double* in_lo = inputs.data();
            const double* in_hi = in_lo + inputs.size();
            // The two half-open ranges are disjoint when one ends at or before the other begins.
            // An empty range never overlaps.
            in_place = direct.empty() || inputs.empty() || direct.data() + direct.size() <= in_lo ||
                       in_hi <= direct.data();
        }
        std::vector<double> outputs;
        // Inside, only C++ spans and vectors are read or written: the held arrays keep their
        // memory in place while the GIL is released.
        without_gil([&] {
            const NativeCode* native = p->native.load(std::memory_order_acquire);
            if (in_place) {
                if (native)
                    eval_many_native(*native, inputs, p->n_inputs, direct);
                else
                    eval_many_interpreted(*p->tape, inputs, p->n_inputs, direct);
            } else if (native) {
                eval_many_native(*native, inputs, p->n_inputs, outputs);
            } else {
                eval_many_interpreted(*p->tape, inputs, p->n_inputs, outputs);
            }
        });
        // The caller's own out comes back, with a new reference for the return.
        if (in_place) {
            Py_INCREF(a[1]);
            return a[1];
        }
        // On this path out is either absent or unusable in place. output_step writes into it or
        // reports it as wrong.
        return output_step(outputs, a[1]);
    });
}

// The program's bytes in the program format, as a new bytes object.
PyObject* program_bytes(ProgramObject* p) {
    const ProgramRef ref{*p->tape, p->native.load(std::memory_order_acquire) != nullptr, p->pattern_rows,
                         p->pattern_cols};
    const std::size_t size = encoded_size(ref);
    // bad_alloc stands for a size that Python cannot index.
    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
    Ref bytes = check_new(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    auto* data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.get()));
    encode_program(ref, std::span<std::uint8_t>(data, size));
    return bytes.release();
}

// Compiles natively, the GIL released; the first code stored wins. Returns
// the failure's debug form, empty on success.
std::string store_native(ProgramObject* p) {
    // Already native: nothing to compile.
    if (p->native.load(std::memory_order_acquire)) return {};
    NativeCompile result;
    // Two threads can both get here and compile. The compare-exchange keeps the first code stored,
    // and the loser's code is freed when result.code goes out of scope.
    without_gil([&] { result = compile_native_code(*p->tape); });
    // A failure with no error detail is reported as "Unsupported".
    if (!result.code) return result.error ? debug_form(*result.error) : "Unsupported";
    NativeCode* expected = nullptr;
    // acq_rel publishes the code to the acquire loads in evaluate, eval_many and the getters.
    if (p->native.compare_exchange_strong(expected, result.code.get(), std::memory_order_acq_rel))
        result.code.release();
    return {};
}

PyObject* program_to_bytes(PyObject* self, PyObject*) {
    return guard_obj(self, [&] { return program_bytes(as_program(self)); });
}

// Program.from_bytes(data): the bytes are checked before anything is built.
PyObject* program_from_bytes(PyObject* cls, PyObject* arg) {
    return guard_obj(cls, [&]() -> PyObject* {
        Py_buffer view;
        // Any object without a buffer interface gets a TypeError naming data.
        if (PyObject_GetBuffer(arg, &view, PyBUF_SIMPLE) != 0) {
            PyErr_Clear();
            raise_arg_type("from_bytes", "data", "a bytes-like object", arg);
        }
        ProgramParts parts;
        std::string why;
        // The buffer view is released on every path: after an exception thrown during decoding,
        // and after success.
        try {
            // The export keeps the buffer's memory in place, so the decoding
            // of a large program need not hold the GIL.
            const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(view.buf),
                                                      static_cast<std::size_t>(view.len));
            without_gil([&] { why = decode_program(bytes, parts); });
        } catch (...) {
            PyBuffer_Release(&view);
            throw;
        }
        PyBuffer_Release(&view);
        // A non-empty reason means decoding failed, and nothing has been built yet.
        if (!why.empty()) raise_format(PyExc_ValueError, "invalid program data: %s", why.c_str());
        Pattern rows, cols;
        // Without a pattern both stay null, so the pattern getter returns None.
        if (parts.has_pattern) {
            rows = std::make_unique<std::vector<std::uint32_t>>(std::move(parts.pattern_rows));
            cols = std::make_unique<std::vector<std::uint32_t>>(std::move(parts.pattern_cols));
        }
        PyTypeObject* type = module_class(reinterpret_cast<PyTypeObject*>(cls), &ModuleState::program_type);
        const std::size_t n_inputs = parts.tape.n_inputs;
        // Ref owns the new program, so it is freed if anything below throws.
        Ref program = Ref::steal(new_program(type, std::move(parts.tape), n_inputs, std::move(rows), std::move(cols)));
        // Native code is compiled again for this machine at once; where the
        // machine has no native target the interpreter gives the same bits.
        if (parts.native) store_native(as_program(program.get()));
        return program.release();
    });
}

// Pickles as a call to from_bytes(bytes). from_bytes is looked up on the object's type when this
// runs.
PyObject* program_reduce(PyObject* self, PyObject*) {
    return guard_obj(self, [&]() -> PyObject* {
        Ref load = check_new(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "from_bytes"));
        Ref bytes = Ref::steal(program_bytes(as_program(self)));
        return check_new(Py_BuildValue("(O(O))", load.get(), bytes.get())).release();
    });
}

// Opens path through io.open in "wb" mode and writes the program bytes.
PyObject* program_save(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard_obj(self, [&]() -> PyObject* {
        static const char* const names[] = {"path", nullptr};
        PyObject* a[1];
        bind_args("save", args, kwargs, names, 1, a);
        Ref bytes = Ref::steal(program_bytes(as_program(self)));
        Ref io = check_new(PyImport_ImportModule("io"));
        Ref file = check_new(PyObject_CallMethod(io.get(), "open", "Os", a[0], "wb"));
        Ref written = Ref::steal(PyObject_CallMethod(file.get(), "write", "O", bytes.get()));
        // The file is closed whether or not the write succeeded; the first
        // error is the one reported.
        if (!written) {
            // The write error is saved before close runs, so an error from close cannot replace
            // it.
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            Ref closed = Ref::steal(PyObject_CallMethod(file.get(), "close", nullptr));
            if (!closed) PyErr_Clear();
            PyErr_Restore(type, value, tb);
            raise();
        }
        // After a successful write, an error from close is raised.
        check_new(PyObject_CallMethod(file.get(), "close", nullptr));
        Py_RETURN_NONE;
    });
}

PyObject* get_is_native(PyObject* self, void*) {
    return PyBool_FromLong(as_program(self)->native.load(std::memory_order_acquire) != nullptr);
}

// Raises ValueError with the failure's debug form. If another thread's code won the race, this
// still returns None.
PyObject* program_compile_native(PyObject* self, PyObject*) {
    return guard_obj(self, [&]() -> PyObject* {
        // Another thread may have stored its code meanwhile: the first wins.
        const std::string why = store_native(as_program(self));
        if (!why.empty()) raise_format(PyExc_ValueError, "native compile failed: %s", why.c_str());
        Py_RETURN_NONE;
    });
}

PyObject* program_dump(PyObject* self, PyObject*) {
    return guard_obj(self, [&]() -> PyObject* {
        std::string text = as_program(self)->tape->dump();
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

PyObject* get_n_inputs(PyObject* self, void*) { return PyLong_FromSize_t(as_program(self)->n_inputs); }
PyObject* get_n_outputs(PyObject* self, void*) { return PyLong_FromSize_t(as_program(self)->n_outputs); }
PyObject* get_n_ops(PyObject* self, void*) { return PyLong_FromSize_t(as_program(self)->tape->n_ops()); }

// The pattern is None when there are no rows; rows and columns are set together by from_bytes.
PyObject* get_pattern(PyObject* self, void*) {
    return guard_obj(self, [&]() -> PyObject* {
        ProgramObject* p = as_program(self);
        if (!p->pattern_rows) Py_RETURN_NONE;
        auto to_list = [](const std::vector<std::uint32_t>& v) {
            Ref list = check_new(PyList_New(static_cast<Py_ssize_t>(v.size())));
            for (std::size_t i = 0; i < v.size(); ++i) {
                // On failure the Ref drops the partly filled list, whose unset slots are still
                // null.
                PyObject* n = PyLong_FromUnsignedLong(v[i]);
                if (!n) raise();
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), n);
            }
            return list;
        };
        Ref rows = to_list(*p->pattern_rows);
        Ref cols = to_list(*p->pattern_cols);
        // PyTuple_Pack adds its own references, so rows and cols are dropped on return.
        return check_new(PyTuple_Pack(2, rows.get(), cols.get())).release();
    });
}

PyMethodDef program_methods[] = {
    {"eval", as_cfunc(program_eval), METH_FASTCALL | METH_KEYWORDS,
     "eval($self, *args, out=None)\n--\n\n"
     "Evaluate on the inputs `args` hold back to back (numbers, float64\n"
     "arrays, anything numpy converts). The outputs go into `out` when\n"
     "given, a writable float64 buffer of `n_outputs` values that is\n"
     "returned, else into a new list. A program is shared, not borrowed:\n"
     "threads evaluate it at once, each on its own buffers, and a large one\n"
     "releases the GIL while it runs."},
    {"eval_many", as_cfunc(program_eval_many), METH_VARARGS | METH_KEYWORDS,
     "eval_many($self, inputs, out=None)\n--\n\n"
     "Evaluate `len(inputs) / n_inputs` input vectors laid back to back;\n"
     "their outputs back to back go into `out` or a new list, as in\n"
     "[`Self::eval`]. Natively the instances run in parallel; the GIL is\n"
     "released throughout."},
    {"compile_native", program_compile_native, METH_NOARGS,
     "compile_native($self)\n--\n\n"
     "Compile the tape to native code; evaluation switches over. A large\n"
     "batch of function-body calls runs on the thread pool."},
    {"dump", program_dump, METH_NOARGS, "dump($self)\n--\n\n"},
    {"to_bytes", program_to_bytes, METH_NOARGS,
     "to_bytes($self)\n--\n\n"
     "The program in its versioned binary form (little-endian, the same on\n"
     "every machine). Native code is never stored: a program that was native\n"
     "is compiled natively again when the bytes are loaded."},
    {"from_bytes", program_from_bytes, METH_O | METH_CLASS,
     "from_bytes($type, data, /)\n--\n\n"
     "The program that `to_bytes()` gave `data`. Every field is checked\n"
     "before anything is built: bytes that are no valid program raise\n"
     "ValueError \"invalid program data: ...\". A program that was native is\n"
     "compiled natively at once for this machine (where it has no native\n"
     "target, the interpreter runs it, with the same bits)."},
    {"save", as_cfunc(program_save), METH_VARARGS | METH_KEYWORDS,
     "save($self, path)\n--\n\n"
     "Write `to_bytes()` to the file `path`; `vantu.load_program(path)`\n"
     "reads it back."},
    {"__reduce__", program_reduce, METH_NOARGS,
     "__reduce__($self)\n--\n\n"
     "Pickle and copy through `to_bytes()` and `from_bytes()`."},
    {nullptr, nullptr, 0, nullptr},
};

// Every attribute is read-only: no setter is given.
PyGetSetDef program_getset[] = {
    {"n_inputs", get_n_inputs, nullptr, nullptr, nullptr},
    {"n_outputs", get_n_outputs, nullptr, nullptr, nullptr},
    {"pattern", get_pattern, nullptr,
     "`(rows, cols)` of a sparse Jacobian's or sparse Hessian's outputs,\n`None` for any other program.", nullptr},
    {"n_ops", get_n_ops, nullptr, nullptr, nullptr},
    {"is_native", get_is_native, nullptr, "Whether evaluation runs native code.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

namespace {

// A previous bound of 0 comes back as None, matching thread_bound's mapping of None to 0, so the
// result can be passed back to restore the bound. The largest size_t comes back as an int that
// thread_bound maps to the same value again.
PyObject* fn_set_thread_limit(PyObject* module, PyObject* arg) {
    return guard_obj(module, [&]() -> PyObject* {
        const std::size_t previous = thread_limit();
        set_thread_limit(thread_bound("_set_thread_limit", arg));
        if (previous == 0) Py_RETURN_NONE;
        return PyLong_FromSize_t(previous);
    });
}

PyMethodDef set_thread_limit_def = {
    "_set_thread_limit", fn_set_thread_limit, METH_O,
    "_set_thread_limit(threads, /)\n--\n\n"
    "Sets the calling thread's bound on the threads of its evaluations (None:\n"
    "no bound) and returns the bound it replaces; `vantu.threads` wraps it."};

}  // namespace

// The slot table and spec are static, so they outlive this call. The class is stored in the module
// state before it is published.
void register_program(PyObject* module) {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("A compiled function: the tape, evaluated by the interpreter or, after\n"
                                      "`compile_native()`, by the native backend.")},
        {Py_tp_dealloc, reinterpret_cast<void*>(program_dealloc)},
        {Py_tp_methods, program_methods},
        {Py_tp_getset, program_getset},
        {0, nullptr},
    };
    static PyType_Spec type_slots = {"_vantu.Program", sizeof(ProgramObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    PyTypeObject* type = make_type(module, &type_slots);
    module_state(module).program_type = type;
    register_public(module, "Program", reinterpret_cast<PyObject*>(type));
    Ref module_name = check_new(PyModule_GetNameObject(module));
    // The module is passed as self, so fn_set_thread_limit receives the module as its first
    // argument. The module's name becomes the function's __module__.
    Ref fn = check_new(PyCFunction_NewEx(&set_thread_limit_def, module, module_name.get()));
    if (PyModule_AddObjectRef(module, "_set_thread_limit", fn.get()) < 0) raise();
}

}  // namespace vantu::py
