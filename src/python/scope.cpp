// The Scope class: an open graph that hands out input tracers and closes
// into programs.
#include <memory>
#include <string>

#include "python/module.hpp"
#include "python/objects.hpp"
#include "python/program.hpp"

namespace vantu::py {

namespace {

// Takes no arguments: the name list is empty and none are required, so bind_args refuses anything
// passed. The input list and graph are built under unique_ptr before the object exists, so a
// failure in tp_alloc frees them as the exception leaves. The graph gets the Tracer class of the
// module that owns `type`, and every tracer made from this scope is of that class.
PyObject* scope_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard_obj(reinterpret_cast<PyObject*>(type), [&]() -> PyObject* {
        static const char* const names[] = {nullptr};
        PyObject* none[1];
        bind_args("Scope", args, kwargs, names, 0, none);
        auto inputs = std::make_unique<std::vector<std::uint32_t>>();
        auto graph = std::make_unique<GraphBox>(module_class(type, &ModuleState::tracer_type));
        // From here to the releases below nothing can fail, so ownership moves into the object
        // only once it exists; after that scope_dealloc is responsible for both.
        Ref self = check_new(type->tp_alloc(type, 0));
        auto* s = reinterpret_cast<ScopeObject*>(self.get());
        // The creating thread is recorded here; dealloc compares against it and frees the graph
        // and inputs only on this thread.
        s->thread = current_thread();
        s->borrow = 0;
        s->inputs = inputs.release();
        s->graph = graph.release();
        return self.release();
    });
}

// A null graph means the object was never filled in by scope_new, so there is nothing to free. A
// drop on a foreign thread only reports and leaves the graph and input list allocated rather than
// touching them from the wrong thread.
void scope_dealloc(PyObject* self) {
    auto* s = reinterpret_cast<ScopeObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    if (s->graph) {
        if (s->thread != current_thread()) {
            report_foreign_drop("Scope");
        } else {
            delete s->inputs;
            graph_unref(s->graph);
        }
    }
    // The type is read before tp_free because self's memory is gone afterwards; the decref
    // balances the reference each instance of a heap type holds on its type.
    type->tp_free(self);
    Py_DECREF(type);
}

// Takes the borrow exclusively because it appends to the input list and the graph, unlike the
// read-only methods below, which take it shared.
PyObject* scope_input(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard_obj(self, [&]() -> PyObject* {
        ScopeObject* s = as_scope(self);
        BorrowExclusive borrow(s->borrow);
        static const char* const names[] = {"name", nullptr};
        PyObject* a[1];
        bind_args("input", args, kwargs, names, 0, a);
        std::string name;
        // A missing name and an explicit None both get the default; any other non-str raises
        // TypeError naming the parameter.
        if (a[0] && a[0] != Py_None) {
            if (!PyUnicode_Check(a[0])) raise_arg_type("input", "name", "str or None", a[0]);
            Py_ssize_t len = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(a[0], &len);
            // A null here, for example for a string with lone surrogates, leaves a Python error
            // pending, which raise() carries out.
            if (!utf8) raise();
            name.assign(utf8, static_cast<std::size_t>(len));
        } else {
            // Default names count the inputs already handed out: with two inputs made, the next is
            // "in2".
            name = "in" + std::to_string(s->inputs->size());
        }
        NodeId node;
        {
            // One write hold covers both the new node and the push, so the input list stays in
            // step with the graph's input nodes; the hold ends before the tracer is allocated.
            GraphWrite g(s->graph);
            node = g->input(name);
            s->inputs->push_back(g->node(node).a);
        }
        return new_tracer(s->graph, node);
    });
}

// Goes through user_constant, the same path tracer arithmetic takes for plain numbers, so
// scope.constant(2.0) and the 2.0 in t + 2.0 are made alike.
PyObject* scope_constant(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard_obj(self, [&]() -> PyObject* {
        ScopeObject* s = as_scope(self);
        BorrowShared borrow(s->borrow);
        static const char* const names[] = {"v", nullptr};
        PyObject* a[1];
        bind_args("constant", args, kwargs, names, 1, a);
        // A complex value's conversion would drop its imaginary part.
        if (is_complex(a[0])) raise_arg_type("constant", "v", "a real number", a[0]);
        // PyFloat_AsDouble also accepts ints and objects with __float__ or __index__. -1.0 is a
        // legal result, so only a pending error marks a failure.
        double v = PyFloat_AsDouble(a[0]);
        if (v == -1.0 && PyErr_Occurred()) {
            // A refusal of the kind names the parameter; any other error of
            // the conversion (overflow, an error raised by __float__) stands.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise();
            PyErr_Clear();
            raise_arg_type("constant", "v", "a real number", a[0]);
        }
        return new_tracer(s->graph, user_constant(s->graph, v));
    });
}

// Counts entries in the input list, one per successful input() call.
PyObject* scope_n_inputs(PyObject* self, PyObject*) {
    return guard_obj(self, [&]() -> PyObject* {
        ScopeObject* s = as_scope(self);
        BorrowShared borrow(s->borrow);
        return PyLong_FromSize_t(s->inputs->size());
    });
}

PyObject* scope_n_nodes(PyObject* self, PyObject*) {
    return guard_obj(self, [&]() -> PyObject* {
        ScopeObject* s = as_scope(self);
        BorrowShared borrow(s->borrow);
        // A read hold on the graph, since another holder of the same graph may be adding nodes.
        GraphRead g(s->graph);
        return PyLong_FromSize_t(g->n_nodes());
    });
}

// The keyword-taking functions go through as_cfunc to fit the PyCFunction field; the METH_NOARGS
// ones fit it directly. Each docstring opens with a "sig\n--\n\n" header, from which CPython
// derives __text_signature__.
PyMethodDef scope_methods[] = {
    {"input", as_cfunc(scope_input),
     METH_VARARGS | METH_KEYWORDS, "input($self, name=None)\n--\n\nA new positional input."},
    {"constant", as_cfunc(scope_constant),
     METH_VARARGS | METH_KEYWORDS, "constant($self, v)\n--\n\nA constant of this scope."},
    {"n_inputs", scope_n_inputs, METH_NOARGS, "n_inputs($self)\n--\n\nNumber of inputs handed out."},
    {"n_nodes", scope_n_nodes, METH_NOARGS, "n_nodes($self)\n--\n\nNumber of nodes in the graph."},
    {"compile", as_cfunc(scope_compile), METH_VARARGS | METH_KEYWORDS,
     "compile($self, outputs)\n--\n\nClose the scope over `outputs` into a program."},
    {"gradient", as_cfunc(scope_gradient), METH_VARARGS | METH_KEYWORDS,
     "gradient($self, output, wrt=...)\n--\n\n"
     "The gradient of one scalar output with respect to `inputs[wrt]`\n"
     "(reverse mode; all inputs when empty)."},
    {"jacobian", as_cfunc(scope_jacobian), METH_VARARGS | METH_KEYWORDS,
     "jacobian($self, outputs, wrt=...)\n--\n\n"
     "The Jacobian `d outputs / d inputs[wrt]` as a program with\n"
     "`len(outputs) * len(wrt)` outputs (row-major); `wrt` are input\n"
     "indices (all inputs when empty)."},
    {"sparse_jacobian", as_cfunc(scope_sparse_jacobian), METH_VARARGS | METH_KEYWORDS,
     "sparse_jacobian($self, outputs, wrt=...)\n--\n\n"
     "The Jacobian `d outputs / d inputs[wrt]` in its nonzeros: a program\n"
     "whose outputs are the structurally nonzero entries, row by row in\n"
     "ascending columns, with that pattern (`Program.pattern`)."},
    {"hessian", as_cfunc(scope_hessian), METH_VARARGS | METH_KEYWORDS,
     "hessian($self, output, wrt=...)\n--\n\n"
     "The Hessian `d2 output / d inputs[wrt]^2` as a program with\n"
     "`len(wrt) * len(wrt)` outputs (row-major; the two entries of a\n"
     "symmetric pair are one node)."},
    {"sparse_hessian", as_cfunc(scope_sparse_hessian), METH_VARARGS | METH_KEYWORDS,
     "sparse_hessian($self, output, wrt=...)\n--\n\n"
     "The lower triangle (row >= column) of the Hessian in its nonzeros: a\n"
     "program whose outputs are the structurally nonzero entries, row by\n"
     "row in ascending columns, with that pattern (`Program.pattern`)."},
    {"grad", as_cfunc(scope_grad), METH_VARARGS | METH_KEYWORDS,
     "grad($self, output, wrt=...)\n--\n\n"
     "The gradient of one output with respect to `inputs[wrt]` as a list\n"
     "of tracers of this scope (all inputs when empty)."},
    {"jac", as_cfunc(scope_jac), METH_VARARGS | METH_KEYWORDS,
     "jac($self, outputs, wrt=...)\n--\n\n"
     "The Jacobian `d outputs / d inputs[wrt]` as a list of rows of\n"
     "tracers of this scope, one row per output."},
    {"hess", as_cfunc(scope_hess), METH_VARARGS | METH_KEYWORDS,
     "hess($self, output, wrt=...)\n--\n\n"
     "The Hessian of one output with respect to `inputs[wrt]` as a list of\n"
     "rows of tracers of this scope; symmetric entries are one tracer's node."},
    {"jvp", as_cfunc(scope_jvp), METH_VARARGS | METH_KEYWORDS,
     "jvp($self, outputs, tangents, wrt=...)\n--\n\n"
     "The Jacobian-vector product (forward mode): per output, its derivative\n"
     "along `tangents` (one tracer or number per entry of `wrt`), as tracers."},
    {"vjp", as_cfunc(scope_vjp), METH_VARARGS | METH_KEYWORDS,
     "vjp($self, outputs, cotangents, wrt=...)\n--\n\n"
     "The vector-Jacobian product (reverse mode): the gradient of the sum of\n"
     "`cotangents[i] * outputs[i]` with respect to `inputs[wrt]`, as tracers."},
    {"inline", as_cfunc(scope_inline), METH_VARARGS | METH_KEYWORDS,
     "inline($self, outputs, values)\n--\n\n"
     "`outputs` of this scope rebuilt in the scope of the tracers among\n"
     "`values`, input k replaced by `values[k]` (a tracer or a number);\n"
     "the rebuilt outputs as tracers of that scope."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The slots and spec are static because make_type is handed pointers to them. The flags leave out
// Py_TPFLAGS_BASETYPE, so Scope cannot be subclassed from Python.
void register_scope(PyObject* module) {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("Scope()\n--\n\nAn open graph: hands out input tracers and closes into programs.")},
        {Py_tp_new, reinterpret_cast<void*>(scope_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(scope_dealloc)},
        {Py_tp_methods, scope_methods},
        {0, nullptr},
    };
    static PyType_Spec type_slots = {"_vantu.Scope", sizeof(ScopeObject), 0, Py_TPFLAGS_DEFAULT, slots};
    PyTypeObject* type = make_type(module, &type_slots);
    // Stored in the module's state before the type is published.
    module_state(module).scope_type = type;
    register_public(module, "Scope", reinterpret_cast<PyObject*>(type));
}

}  // namespace vantu::py
