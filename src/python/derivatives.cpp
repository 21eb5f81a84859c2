// The differentiating methods of Scope. The long names (gradient, jacobian,
// sparse_jacobian, hessian, sparse_hessian) compile the derivative nodes over
// the scope's inputs as Scope.compile does; the short names (grad, jac, hess,
// jvp, vjp) hand them back as tracers of the scope, so derivatives compose
// with further tracing. Scope.inline copies traced nodes into another scope.
// Each method converts its arguments first (conversions may run Python
// code), then takes the graph as writer only for the construction.
#include <memory>

#include "autodiff/autodiff.hpp"
#include "graph/transplant.hpp"
#include "python/program.hpp"

namespace vantu::py {

namespace {

// The wrt mapping: a sequence of positions in the scope's input list, each
// mapped to its graph input index; omitted or empty means every handed-out
// input. Entries go through the interpreter's index conversion, so a
// negative or oversized one raises its OverflowError unchanged.
std::vector<std::uint32_t> convert_wrt(const char* fname, const ScopeObject* s, PyObject* wrt) {
    const std::vector<std::uint32_t>& inputs = *s->inputs;
    if (!wrt) return inputs;
    // A str is a sequence too, but of characters, never of indices.
    if (wrt == Py_None || PyUnicode_Check(wrt) || !PySequence_Check(wrt))
        raise_arg_type(fname, "wrt", "a sequence of int", wrt);
    // A tuple copy: converting an entry may run Python code that changes a
    // list in place.
    Ref items = check_new(PySequence_Tuple(wrt));
    Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    if (n == 0) return inputs;
    std::vector<std::uint32_t> mapped;
    mapped.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref index = check_new(PyNumber_Index(PyTuple_GET_ITEM(items.get(), i)));
        std::size_t k = PyLong_AsSize_t(index.get());
        if (k == static_cast<std::size_t>(-1) && PyErr_Occurred()) raise();
        if (k >= inputs.size()) raise_format(PyExc_ValueError, "input index %zu out of range", k);
        mapped.push_back(inputs[k]);
    }
    return mapped;
}

// Binds (outputs, wrt) of jacobian and sparse_jacobian, converts both and
// returns the Jacobian rows with the column count.
std::vector<JacobianRow> jacobian_of(const char* fname, ScopeObject* s, PyObject* args, PyObject* kwargs,
                                     std::size_t* n_cols) {
    static const char* const names[] = {"outputs", "wrt", nullptr};
    PyObject* a[2];
    bind_args(fname, args, kwargs, names, 1, a);
    if (!PyList_Check(a[0])) raise_arg_type(fname, "outputs", "list", a[0]);
    std::vector<NodeId> outputs = convert_outputs(s->graph, a[0]);
    std::vector<std::uint32_t> wrt = convert_wrt(fname, s, a[1]);
    *n_cols = wrt.size();
    GraphWrite g(s->graph);
    return jacobian_rows(*g, outputs, wrt);
}

// The node of the `output` argument: a tracer of this scope.
NodeId output_node(const char* fname, const ScopeObject* s, PyObject* output) {
    if (!is_tracer(output)) raise_arg_type(fname, "output", "Tracer", output);
    auto* t = reinterpret_cast<TracerObject*>(output);
    // A node id of another graph would name an unrelated node here.
    if (t->graph != s->graph) raise(PyExc_ValueError, "tracers from different scopes");
    return t->node;
}

// Binds (output, wrt) of gradient, grad and the Hessians; returns the output
// node and sets the input indices.
NodeId output_and_wrt(const char* fname, ScopeObject* s, PyObject* args, PyObject* kwargs,
                      std::vector<std::uint32_t>* wrt) {
    static const char* const names[] = {"output", "wrt", nullptr};
    PyObject* a[2];
    bind_args(fname, args, kwargs, names, 1, a);
    NodeId root = output_node(fname, s, a[0]);
    *wrt = convert_wrt(fname, s, a[1]);
    return root;
}

// The lower triangle of the Hessian with its side length.
std::vector<JacobianRow> hessian_of(const char* fname, ScopeObject* s, PyObject* args, PyObject* kwargs,
                                    std::size_t* n) {
    std::vector<std::uint32_t> wrt;
    NodeId root = output_and_wrt(fname, s, args, kwargs, &wrt);
    *n = wrt.size();
    GraphWrite g(s->graph);
    return hessian_rows(*g, root, wrt);
}

// Rows laid out densely, row-major: structural zeros are the constant 0.0.
std::vector<NodeId> dense(const std::vector<JacobianRow>& rows, std::size_t n_cols) {
    std::vector<NodeId> out(rows.size() * n_cols, NodeId{0});
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (const JacobianEntry& e : rows[r]) out[r * n_cols + e.column] = e.node;
    return out;
}

// The lower triangle mirrored into the full symmetric matrix.
std::vector<NodeId> dense_symmetric(const std::vector<JacobianRow>& lower, std::size_t n) {
    std::vector<NodeId> out(n * n, NodeId{0});
    for (std::size_t r = 0; r < lower.size(); ++r)
        for (const JacobianEntry& e : lower[r]) {
            out[r * n + e.column] = e.node;
            out[e.column * n + r] = e.node;
        }
    return out;
}

// The rows' entries in order, with their (row, column) pattern.
PyObject* compile_sparse(ScopeObject* s, const std::vector<JacobianRow>& rows) {
    std::vector<NodeId> entries;
    auto pattern_rows = std::make_unique<std::vector<std::uint32_t>>();
    auto pattern_cols = std::make_unique<std::vector<std::uint32_t>>();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (const JacobianEntry& e : rows[r]) {
            entries.push_back(e.node);
            pattern_rows->push_back(static_cast<std::uint32_t>(r));
            pattern_cols->push_back(e.column);
        }
    }
    return compile_program(s, entries, std::move(pattern_rows), std::move(pattern_cols));
}

// A list of new tracers on `nodes`.
PyObject* tracer_list(GraphBox* graph, std::span<const NodeId> nodes) {
    Ref list = check_new(PyList_New(static_cast<Py_ssize_t>(nodes.size())));
    for (std::size_t i = 0; i < nodes.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), check_new(new_tracer(graph, nodes[i])).release());
    return list.release();
}

// `nodes` (row-major, `n_cols` per row) as a list of rows of tracers.
PyObject* tracer_rows(GraphBox* graph, std::span<const NodeId> nodes, std::size_t n_cols) {
    const std::size_t m = n_cols == 0 ? 0 : nodes.size() / n_cols;
    Ref list = check_new(PyList_New(static_cast<Py_ssize_t>(m)));
    for (std::size_t r = 0; r < m; ++r)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(r), tracer_list(graph, nodes.subspan(r * n_cols, n_cols)));
    return list.release();
}

// A sequence argument as a tuple of exactly `n` items (a str refused).
Ref sized_items(const char* fname, const char* param, PyObject* obj, std::size_t n) {
    if (PyUnicode_Check(obj) || !PySequence_Check(obj)) raise_arg_type(fname, param, "a sequence", obj);
    Ref items = check_new(PySequence_Tuple(obj));
    const auto got = static_cast<std::size_t>(PyTuple_GET_SIZE(items.get()));
    if (got != n) raise_format(PyExc_ValueError, "expected %zu %s, got %zu", n, param, got);
    return items;
}

// Tangents or cotangents: tracers of this scope or numbers.
std::vector<NodeId> seed_nodes(const char* param, GraphBox* graph, PyObject* items) {
    std::vector<NodeId> nodes;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items); ++i) {
        auto node = to_operand(graph, PyTuple_GET_ITEM(items, i));
        if (!node) raise_format(PyExc_TypeError, "%s must be tracers or numbers", param);
        nodes.push_back(*node);
    }
    return nodes;
}

}  // namespace

// The gradient nodes of gradient and grad.
std::vector<NodeId> gradient_of(const char* fname, ScopeObject* s, PyObject* args, PyObject* kwargs) {
    std::vector<std::uint32_t> wrt;
    NodeId root = output_and_wrt(fname, s, args, kwargs, &wrt);
    GraphWrite g(s->graph);
    return gradient(*g, root, wrt);
}

PyObject* scope_gradient(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard_obj(self, [&]() -> PyObject* {
        ScopeObject* s = as_scope(self);
        BorrowShared borrow(s->borrow);
        return compile_program(s, gradient_of("gradient", s, args, kwargs));
    });
}

PyObject* scope_grad(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard_obj(self, [&]() -> PyObject* {
        ScopeObject* s = as_scope(self);
        BorrowShared borrow(s->borrow);
        return tracer_list(s->graph, gradient_of("grad", s, args, kwargs));
    });
}

PyObject* scope_jac(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard_obj(self, [&]() -> PyObject* {
        ScopeObject* s = as_scope(self);
        BorrowShared borrow(s->borrow);
        std::size_t n = 0;
        std::vector<JacobianRow> rows = jacobian_of("jac", s, args, kwargs, &n);
        return tracer_rows(s->graph, dense(rows, n), n);
    });
}

PyObject* scope_hess(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard_obj(self, [&]() -> PyObject* {
        ScopeObject* s = as_scope(self);
        BorrowShared borrow(s->borrow);
        std::size_t n = 0;
        std::vector<JacobianRow> lower = hessian_of("hess", s, args, kwargs, &n);
        return tracer_rows(s->graph, dense_symmetric(lower, n), n);
    });
}

PyObject* scope_hessian(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard_obj(self, [&]() -> PyObject* {
        ScopeObject* s = as_scope(self);
        BorrowShared borrow(s->borrow);
        std::size_t n = 0;
        std::vector<JacobianRow> lower = hessian_of("hessian", s, args, kwargs, &n);
        return compile_program(s, dense_symmetric(lower, n));
    });
}

PyObject* scope_sparse_hessian(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard_obj(self, [&]() -> PyObject* {
        ScopeObject* s = as_scope(self);
        BorrowShared borrow(s->borrow);
        std::size_t n = 0;
        return compile_sparse(s, hessian_of("sparse_hessian", s, args, kwargs, &n));
    });
}

PyObject* scope_jvp(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard_obj(self, [&]() -> PyObject* {
        ScopeObject* s = as_scope(self);
        BorrowShared borrow(s->borrow);
        static const char* const names[] = {"outputs", "tangents", "wrt", nullptr};
        PyObject* a[3];
        bind_args("jvp", args, kwargs, names, 2, a);
        if (!PyList_Check(a[0])) raise_arg_type("jvp", "outputs", "list", a[0]);
        std::vector<NodeId> outputs = convert_outputs(s->graph, a[0]);
        std::vector<std::uint32_t> wrt = convert_wrt("jvp", s, a[2]);
        Ref items = sized_items("jvp", "tangents", a[1], wrt.size());
        std::vector<NodeId> values = seed_nodes("tangents", s->graph, items.get());
        std::vector<Tangent> seeds;
        for (std::size_t k = 0; k < wrt.size(); ++k) seeds.push_back({wrt[k], values[k]});
        std::vector<NodeId> nodes;
        {
            GraphWrite g(s->graph);
            nodes = directional_tangents(*g, outputs, seeds);
        }
        return tracer_list(s->graph, nodes);
    });
}

PyObject* scope_vjp(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard_obj(self, [&]() -> PyObject* {
        ScopeObject* s = as_scope(self);
        BorrowShared borrow(s->borrow);
        static const char* const names[] = {"outputs", "cotangents", "wrt", nullptr};
        PyObject* a[3];
        bind_args("vjp", args, kwargs, names, 2, a);
        if (!PyList_Check(a[0])) raise_arg_type("vjp", "outputs", "list", a[0]);
        std::vector<NodeId> outputs = convert_outputs(s->graph, a[0]);
        Ref items = sized_items("vjp", "cotangents", a[1], outputs.size());
        std::vector<NodeId> values = seed_nodes("cotangents", s->graph, items.get());
        std::vector<std::uint32_t> wrt = convert_wrt("vjp", s, a[2]);
        std::vector<Cotangent> seeds;
        for (std::size_t k = 0; k < outputs.size(); ++k) seeds.push_back({outputs[k], values[k]});
        std::vector<NodeId> nodes;
        {
            GraphWrite g(s->graph);
            nodes = adjoints(*g, seeds, wrt);
        }
        return tracer_list(s->graph, nodes);
    });
}

PyObject* scope_inline(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard_obj(self, [&]() -> PyObject* {
        ScopeObject* s = as_scope(self);
        BorrowShared borrow(s->borrow);
        static const char* const names[] = {"outputs", "values", nullptr};
        PyObject* a[2];
        bind_args("inline", args, kwargs, names, 2, a);
        if (!PyList_Check(a[0])) raise_arg_type("inline", "outputs", "list", a[0]);
        std::vector<NodeId> outputs = convert_outputs(s->graph, a[0]);
        const std::vector<std::uint32_t>& inputs = *s->inputs;
        Ref items = sized_items("inline", "values", a[1], inputs.size());
        // The target scope is that of the first tracer among the values.
        GraphBox* target = nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()) && !target; ++i)
            if (is_tracer(PyTuple_GET_ITEM(items.get(), i)))
                target = reinterpret_cast<TracerObject*>(PyTuple_GET_ITEM(items.get(), i))->graph;
        if (!target) raise(PyExc_TypeError, "values must hold a tracer of the target scope");
        std::vector<NodeId> values = seed_nodes("values", target, items.get());
        std::vector<NodeId> replacement;
        std::vector<NodeId> nodes;
        if (target == s->graph) {
            GraphWrite g(s->graph);
            replacement.assign(g->n_inputs(), NodeId{0});
            for (std::size_t k = 0; k < inputs.size(); ++k) replacement[inputs[k]] = values[k];
            nodes = transplant(*g, outputs, *g, replacement);
        } else {
            GraphRead from(s->graph);
            GraphWrite to(target);
            replacement.assign(from->n_inputs(), NodeId{0});
            for (std::size_t k = 0; k < inputs.size(); ++k) replacement[inputs[k]] = values[k];
            nodes = transplant(*from, outputs, *to, replacement);
        }
        return tracer_list(target, nodes);
    });
}

PyObject* scope_jacobian(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard_obj(self, [&]() -> PyObject* {
        ScopeObject* s = as_scope(self);
        BorrowShared borrow(s->borrow);
        std::size_t n = 0;
        std::vector<JacobianRow> rows = jacobian_of("jacobian", s, args, kwargs, &n);
        return compile_program(s, dense(rows, n));
    });
}

PyObject* scope_sparse_jacobian(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard_obj(self, [&]() -> PyObject* {
        ScopeObject* s = as_scope(self);
        BorrowShared borrow(s->borrow);
        std::size_t n = 0;
        return compile_sparse(s, jacobian_of("sparse_jacobian", s, args, kwargs, &n));
    });
}

}  // namespace vantu::py
