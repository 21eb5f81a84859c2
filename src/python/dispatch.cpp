// The Dispatch class: one compiled program per combination of argument
// shapes for a traced function. Tracing is the subclass's business
// (`_trace(shapes)`); a call on a cached shape runs no Python code of the
// subclass.
#include <mutex>
#include <unordered_map>

#include "python/exchange.hpp"
#include "python/module.hpp"
#include "python/program.hpp"

namespace vantu::py {

namespace {

struct ShapeHash {
    std::size_t operator()(const std::vector<std::uint64_t>& key) const noexcept {
        std::uint64_t h = key.size() * 0x9e3779b97f4a7c15ull;
        for (std::uint64_t v : key) h = table_mix(h ^ v);
        return static_cast<std::size_t>(h);
    }
};

// (program, result shape): two strong references.
struct Entry {
    Ref program;
    Ref shape;
};

struct Cache {
    std::mutex mutex;
    std::unordered_map<std::vector<std::uint64_t>, Entry, ShapeHash> map;
};

struct DispatchObject {
    PyObject_HEAD
    PyObject* empty;    // numpy.empty
    PyObject* ndarray;  // numpy.ndarray
    Cache* cache;
};

DispatchObject* as_dispatch(PyObject* self) { return reinterpret_cast<DispatchObject*>(self); }

PyObject* dispatch_new(PyTypeObject* type, PyObject*, PyObject*) {
    return guard_obj(reinterpret_cast<PyObject*>(type), [&]() -> PyObject* {
        // Any arguments are accepted and ignored: they belong to subclasses.
        Ref numpy = check_new(PyImport_ImportModule("numpy"));
        Ref empty = check_new(PyObject_GetAttrString(numpy.get(), "empty"));
        Ref ndarray = check_new(PyObject_GetAttrString(numpy.get(), "ndarray"));
        auto cache = std::make_unique<Cache>();
        Ref self = check_new(type->tp_alloc(type, 0));
        DispatchObject* d = as_dispatch(self.get());
        d->empty = empty.release();
        d->ndarray = ndarray.release();
        d->cache = cache.release();
        return self.release();
    });
}

int dispatch_traverse(PyObject* self, visitproc visit, void* arg) {
    DispatchObject* d = as_dispatch(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(d->empty);
    Py_VISIT(d->ndarray);
    if (d->cache) {
        for (auto& [key, entry] : d->cache->map) {
            Py_VISIT(entry.program.get());
            Py_VISIT(entry.shape.get());
        }
    }
    return 0;
}

int dispatch_clear(PyObject* self) {
    DispatchObject* d = as_dispatch(self);
    Py_CLEAR(d->empty);
    Py_CLEAR(d->ndarray);
    if (d->cache) {
        // Release the references outside the map, whose destructors may run
        // Python code.
        decltype(d->cache->map) old;
        {
            std::lock_guard<std::mutex> lock(d->cache->mutex);
            old.swap(d->cache->map);
        }
    }
    return 0;
}

void dispatch_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    dispatch_clear(self);
    delete as_dispatch(self)->cache;
    as_dispatch(self)->cache = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

// The shapes tuple handed to _trace: None for a 0-dimensional argument,
// else a tuple of its sizes.
Ref shapes_tuple(const std::vector<std::uint64_t>& record) {
    Ref items = check_new(PyList_New(0));
    for (std::size_t i = 0; i < record.size();) {
        std::uint64_t nd = record[i++];
        if (nd == 0) {
            if (PyList_Append(items.get(), Py_None) < 0) raise();
            continue;
        }
        Ref dims = check_new(PyTuple_New(static_cast<Py_ssize_t>(nd)));
        for (std::uint64_t d = 0; d < nd; ++d) {
            PyObject* n = PyLong_FromUnsignedLongLong(record[i++]);
            if (!n) raise();
            PyTuple_SET_ITEM(dims.get(), static_cast<Py_ssize_t>(d), n);
        }
        if (PyList_Append(items.get(), dims.get()) < 0) raise();
    }
    return check_new(PyList_AsTuple(items.get()));
}

Entry lookup(PyObject* self, const std::vector<std::uint64_t>& record) {
    Cache& cache = *as_dispatch(self)->cache;
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto it = cache.map.find(record);
        if (it != cache.map.end()) return it->second;
    }
    // A miss: trace without the lock (the hook runs Python code).
    Ref shapes = shapes_tuple(record);
    Ref name = check_new(PyUnicode_FromString("_trace"));
    Ref result = check_new(PyObject_CallMethodOneArg(self, name.get(), shapes.get()));
    if (!PyTuple_Check(result.get())) {
        std::string tn = type_name(result.get());
        raise_format(PyExc_TypeError, "_trace() must return a tuple (program, result shape), not %s", tn.c_str());
    }
    Py_ssize_t len = PyTuple_GET_SIZE(result.get());
    if (len != 2)
        raise_format(PyExc_ValueError, "expected tuple of length %d, but got tuple of length %zd", 2, len);
    PyObject* program = PyTuple_GET_ITEM(result.get(), 0);
    PyObject* shape = PyTuple_GET_ITEM(result.get(), 1);
    if (!is_program(program)) {
        std::string tn = type_name(program);
        raise_format(PyExc_TypeError, "_trace() result item 0 must be a Program, not %s", tn.c_str());
    }
    if (shape != Py_None && !PyTuple_Check(shape)) {
        std::string tn = type_name(shape);
        raise_format(PyExc_TypeError, "_trace() result item 1 must be None or a tuple, not %s", tn.c_str());
    }
    Entry entry{Ref::borrow(program), Ref::borrow(shape)};
    Entry replaced;
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        Entry& slot = cache.map[record];
        replaced = std::move(slot);  // released after the lock
        slot = entry;
    }
    return entry;
}

// Arguments that hold tracers (a call from inside an outer trace) are not
// numbers: the subclass's `_compose(*args)` traces the call into the outer
// scope instead. Called with the gathering error set; returns the hook's
// result, or null with that error restored when the class has no hook or
// the hook answers NotImplemented (no argument holds a tracer). An error of
// the hook itself replaces the gathering error.
Ref compose(PyObject* self, PyObject* args) {
    // An interrupt or exit request raised while gathering goes on unchanged.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return {};
    static PyObject* compose_name = PyUnicode_InternFromString("_compose");
    if (!compose_name) raise();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref saved[3] = {Ref::steal(type), Ref::steal(value), Ref::steal(tb)};
    Ref hook = Ref::steal(PyObject_GetAttr(self, compose_name));
    Ref result;
    if (hook) {
        result = check_new(PyObject_Call(hook.get(), args, nullptr));
    } else {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
        PyErr_Clear();
    }
    if (!result || result.get() == Py_NotImplemented) {
        PyErr_Restore(saved[0].release(), saved[1].release(), saved[2].release());
        return {};
    }
    return result;
}

// Whether a tuple or list argument is a node of a tree (it holds a dict, an
// array or another node) rather than one array given as nested sequences;
// the Python package's tree flattening draws the same line.
bool is_tree_node(PyObject* seq, PyObject* ndarray, int depth) {
    if (depth > 64 || !(PyTuple_CheckExact(seq) || PyList_CheckExact(seq))) return false;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* x = items[i];
        if (PyDict_Check(x) || PyObject_TypeCheck(x, reinterpret_cast<PyTypeObject*>(ndarray)) ||
            is_tree_node(x, ndarray, depth + 1))
            return true;
    }
    return false;
}

// The subclass's `_tree_call(args, kwargs)`: flattens trees into positional
// leaves keyed by their structure.
PyObject* tree_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    static PyObject* tree_name = PyUnicode_InternFromString("_tree_call");
    if (!tree_name) raise();
    Ref hook = Ref::steal(PyObject_GetAttr(self, tree_name));
    if (!hook) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
        PyErr_Clear();
        raise(PyExc_TypeError, "a traced function takes positional arrays and numbers only");
    }
    Ref empty;
    if (!kwargs) empty = check_new(PyDict_New());
    return check_new(PyObject_CallFunctionObjArgs(hook.get(), args, kwargs ? kwargs : empty.get(), nullptr))
        .release();
}

// The fast path of a call whose arguments are leaves and flat dicts of
// leaves, shaped like a call seen before: the subclass records such calls in
// its `_flat_dicts`, a dict from the dicts' keys in the order given (None
// for a leaf argument) to (program set, where each leaf is: a tuple of
// (argument index, key or None)). The leaves are picked here and the
// program set called directly, with no Python frame in between. Returns
// null, no error set, when the call is not of a recorded shape.
PyObject* dispatch_call(PyObject* self, PyObject* args, PyObject* kwargs);

Ref flat_dict_call(PyObject* self, PyObject* args) {
    static PyObject* table_name = PyUnicode_InternFromString("_flat_dicts");
    static PyObject* results_name = PyUnicode_InternFromString("results");
    static PyObject* rebuild_name = PyUnicode_InternFromString("rebuild");
    if (!table_name || !results_name || !rebuild_name) raise();
    Ref table = Ref::steal(PyObject_GetAttr(self, table_name));
    if (!table) {
        PyErr_Clear();
        return {};
    }
    if (!PyDict_CheckExact(table.get()) || PyDict_GET_SIZE(table.get()) == 0) return {};
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    Ref key = check_new(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* a = PyTuple_GET_ITEM(args, i);
        PyObject* item = PyDict_CheckExact(a) ? PySequence_Tuple(a) : Py_NewRef(Py_None);
        if (!item) raise();
        PyTuple_SET_ITEM(key.get(), i, item);
    }
    PyObject* found = PyDict_GetItemWithError(table.get(), key.get());
    if (!found) {
        // An unhashable key: the general path says what is wrong.
        PyErr_Clear();
        return {};
    }
    if (!PyTuple_CheckExact(found) || PyTuple_GET_SIZE(found) != 2) return {};
    Ref inner = Ref::borrow(PyTuple_GET_ITEM(found, 0));
    Ref order = Ref::borrow(PyTuple_GET_ITEM(found, 1));
    // The program set is a Dispatch whose call is this one: it runs here directly.
    if (!PyTuple_CheckExact(order.get()) || Py_TYPE(inner.get())->tp_call != dispatch_call) return {};
    PyTypeObject* ndarray = reinterpret_cast<PyTypeObject*>(as_dispatch(self)->ndarray);
    Py_ssize_t m = PyTuple_GET_SIZE(order.get());
    Ref leaves = check_new(PyTuple_New(m));
    for (Py_ssize_t j = 0; j < m; ++j) {
        PyObject* where = PyTuple_GET_ITEM(order.get(), j);
        if (!PyTuple_CheckExact(where) || PyTuple_GET_SIZE(where) != 2) return {};
        Py_ssize_t i = PyLong_AsSsize_t(PyTuple_GET_ITEM(where, 0));
        if (i < 0 || i >= n) {
            PyErr_Clear();
            return {};
        }
        PyObject* v = PyTuple_GET_ITEM(args, i);
        PyObject* k = PyTuple_GET_ITEM(where, 1);
        if (k != Py_None) {
            v = PyDict_GetItemWithError(v, k);
            if (!v) {
                PyErr_Clear();
                return {};
            }
        }
        if (!(PyFloat_CheckExact(v) || PyLong_CheckExact(v) || Py_TYPE(v) == ndarray)) return {};
        PyTuple_SET_ITEM(leaves.get(), j, Py_NewRef(v));
    }
    Ref flat = check_new(dispatch_call(inner.get(), leaves.get(), nullptr));
    Ref results = check_new(PyObject_GetAttr(inner.get(), results_name));
    if (PyDict_Check(results.get()) && PyDict_GET_SIZE(results.get()) == 0) return flat;
    Ref listed = check_new(PySequence_List(leaves.get()));
    return check_new(PyObject_CallMethodObjArgs(inner.get(), rebuild_name, flat.get(), listed.get(), nullptr));
}

// Whether the error set is the subclass's `_TreeResult`: its `_trace` found
// a tree result, which only the tree path can rebuild. Clears it if so.
bool take_tree_result(PyObject* self) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref saved[3] = {Ref::steal(type), Ref::steal(value), Ref::steal(tb)};
    Ref marker = Ref::steal(PyObject_GetAttrString(self, "_TreeResult"));
    if (!marker) PyErr_Clear();
    if (marker && PyType_Check(marker.get()) && PyErr_GivenExceptionMatches(saved[0].get(), marker.get())) return true;
    PyErr_Restore(saved[0].release(), saved[1].release(), saved[2].release());
    return false;
}

PyObject* dispatch_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard_obj(self, [&]() -> PyObject* {
        // Keyword arguments, dicts and tuples or lists holding arrays (trees
        // of arrays) take the subclass's tree path.
        bool tree = kwargs && PyDict_GET_SIZE(kwargs) != 0;
        PyObject* ndarray = as_dispatch(self)->ndarray;
        for (Py_ssize_t i = 0; !tree && i < PyTuple_GET_SIZE(args); ++i) {
            PyObject* a = PyTuple_GET_ITEM(args, i);
            tree = PyDict_Check(a) || is_tree_node(a, ndarray, 0);
        }
        if (tree) {
            if (!kwargs || PyDict_GET_SIZE(kwargs) == 0)
                if (Ref fast = flat_dict_call(self, args)) return fast.release();
            return tree_call(self, args, kwargs);
        }
        TakenBuffers buffers;
        try {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i)
                gather(PyTuple_GET_ITEM(args, i), buffers->values, buffers->shapes,
                       ArgName{nullptr, nullptr, i + 1, self});
        } catch (const PythonError&) {
            if (Ref composed = compose(self, args)) return composed.release();
            throw;
        }
        Entry entry;
        try {
            entry = lookup(self, buffers->shapes);
        } catch (const PythonError&) {
            if (take_tree_result(self)) return tree_call(self, args, kwargs);
            throw;
        }
        auto* program = reinterpret_cast<ProgramObject*>(entry.program.get());
        evaluate(program, *buffers);
        if (entry.shape.get() == Py_None) {
            if (buffers->outputs.empty())
                raise(PyExc_ValueError, "the traced program has no outputs, so it has no scalar result");
            return PyFloat_FromDouble(buffers->outputs[0]);
        }
        Ref array = check_new(PyObject_CallOneArg(as_dispatch(self)->empty, entry.shape.get()));
        Ref written = Ref::steal(output_step(buffers->outputs, array.get()));
        return array.release();
    });
}

PyObject* dispatch_program(PyObject* self, PyObject* args) {
    return guard_obj(self, [&]() -> PyObject* {
        std::vector<double> values;
        std::vector<std::uint64_t> shapes;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i)
            gather(PyTuple_GET_ITEM(args, i), values, shapes, ArgName{"program", nullptr, i + 1});
        return lookup(self, shapes).program.release();
    });
}

PyObject* dispatch_cache_size(PyObject* self, PyObject*) {
    return guard_obj(self, [&]() -> PyObject* {
        Cache& cache = *as_dispatch(self)->cache;
        std::size_t n;
        {
            std::lock_guard<std::mutex> lock(cache.mutex);
            n = cache.map.size();
        }
        return PyLong_FromSize_t(n);
    });
}

PyObject* dispatch_cache_clear(PyObject* self, PyObject*) {
    return guard_obj(self, [&]() -> PyObject* {
        Cache& cache = *as_dispatch(self)->cache;
        std::unordered_map<std::vector<std::uint64_t>, Entry, ShapeHash> dropped;
        {
            std::lock_guard<std::mutex> lock(cache.mutex);
            dropped.swap(cache.map);
        }
        // The programs are released here, after the lock: releasing one may
        // run Python code that calls back into this object.
        dropped.clear();
        Py_RETURN_NONE;
    });
}

// The inverse of shapes_tuple: a record from a tuple of None (a number) or
// tuples of sizes.
std::vector<std::uint64_t> shapes_record(PyObject* shapes) {
    if (!PyTuple_Check(shapes)) raise_arg_type("_cache_put", "shapes", "tuple", shapes);
    std::vector<std::uint64_t> record;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shapes); ++i) {
        PyObject* item = PyTuple_GET_ITEM(shapes, i);
        if (item == Py_None) {
            record.push_back(0);
            continue;
        }
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) == 0)
            raise(PyExc_TypeError, "_cache_put() shapes must hold None or non-empty tuples of sizes");
        record.push_back(static_cast<std::uint64_t>(PyTuple_GET_SIZE(item)));
        for (Py_ssize_t d = 0; d < PyTuple_GET_SIZE(item); ++d) {
            const unsigned long long n = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(item, d));
            if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise();
            record.push_back(n);
        }
    }
    return record;
}

PyObject* dispatch_cache_entries(PyObject* self, PyObject*) {
    return guard_obj(self, [&]() -> PyObject* {
        Cache& cache = *as_dispatch(self)->cache;
        std::vector<std::pair<std::vector<std::uint64_t>, Entry>> copied;
        {
            std::lock_guard<std::mutex> lock(cache.mutex);
            copied.assign(cache.map.begin(), cache.map.end());
        }
        Ref list = check_new(PyList_New(0));
        for (const auto& [record, entry] : copied) {
            Ref shapes = shapes_tuple(record);
            Ref item = check_new(PyTuple_Pack(3, shapes.get(), entry.program.get(), entry.shape.get()));
            if (PyList_Append(list.get(), item.get()) < 0) raise();
        }
        return list.release();
    });
}

PyObject* dispatch_cache_put(PyObject* self, PyObject* args) {
    return guard_obj(self, [&]() -> PyObject* {
        PyObject *shapes, *program, *shape;
        if (!PyArg_ParseTuple(args, "OOO:_cache_put", &shapes, &program, &shape)) raise();
        std::vector<std::uint64_t> record = shapes_record(shapes);
        if (!is_program(program)) raise_arg_type("_cache_put", "program", "Program", program);
        if (shape != Py_None && !PyTuple_Check(shape)) raise_arg_type("_cache_put", "shape", "None or tuple", shape);
        Cache& cache = *as_dispatch(self)->cache;
        {
            // A program this object traced itself stays.
            std::lock_guard<std::mutex> lock(cache.mutex);
            cache.map.try_emplace(std::move(record), Entry{Ref::borrow(program), Ref::borrow(shape)});
        }
        Py_RETURN_NONE;
    });
}

PyMethodDef dispatch_methods[] = {
    {"program", dispatch_program, METH_VARARGS,
     "program($self, *args)\n--\n\nThe program a call with `args` runs (traced now for new shapes), "
     "without evaluating it."},
    {"cache_size", dispatch_cache_size, METH_NOARGS,
     "cache_size($self)\n--\n\nHow many programs are cached (one per combination of argument shapes)."},
    {"cache_clear", dispatch_cache_clear, METH_NOARGS,
     "cache_clear($self)\n--\n\nDrops every cached program; the next call of each shape traces again."},
    {"_cache_entries", dispatch_cache_entries, METH_NOARGS,
     "_cache_entries($self)\n--\n\nThe cache as a list of (argument shapes, program, result shape), for pickling."},
    {"_cache_put", dispatch_cache_put, METH_VARARGS,
     "_cache_put($self, shapes, program, shape)\n--\n\nCaches `program` for the argument `shapes` unless a\n"
     "program is cached for them already, as unpickling does."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void register_dispatch(PyObject* module) {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(
                        "Dispatch(*_args, **_kwargs)\n--\n\n"
                        "A traced function's programs by argument shapes, the base of the Python\n"
                        "`Compiled`. A call gathers the arguments, looks the program up by their\n"
                        "shapes and evaluates it, all here; a new shape asks the subclass's\n"
                        "`_trace(shapes)` for the program and the shape of its result (`None`\n"
                        "for a scalar). Arguments holding tracers go to the subclass's\n"
                        "`_compose(*args)`, which traces the call into their scope.")},
        {Py_tp_new, reinterpret_cast<void*>(dispatch_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dispatch_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(dispatch_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(dispatch_clear)},
        {Py_tp_call, reinterpret_cast<void*>(dispatch_call)},
        {Py_tp_methods, dispatch_methods},
        {0, nullptr},
    };
    static PyType_Spec type_slots = {"_vantu.Dispatch", sizeof(DispatchObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
    PyTypeObject* type = make_type(module, &type_slots);
    module_state(module).dispatch_type = type;
    register_public(module, "Dispatch", reinterpret_cast<PyObject*>(type));
}

}  // namespace vantu::py
