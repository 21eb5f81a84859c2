// The Method class: a tracer's named elementwise function (`t.sin`,
// `t.arctan2`), bound to the tracer's graph and node. Its class is made with
// the others but is not a module attribute.
#include <array>
#include <string>

#include "python/module.hpp"
#include "python/objects.hpp"

namespace vantu::py {

namespace {

struct MethodObject {
    PyObject_HEAD
    GraphBox* graph;
    NodeId node;
    MethodKind kind;
    std::uint8_t op;
    ThreadToken thread;
    std::string_view name;  // the attribute name, for argument errors (static storage)
};

struct Alias {
    std::string_view name;
    MethodKind kind;
    std::uint8_t op;
};

template <class E>
constexpr std::uint8_t code(E e) {
    return static_cast<std::uint8_t>(e);
}

// numpy functions whose exact semantics take several nodes.
enum class Composed : std::uint8_t { Rint, Maximum, Minimum };

// Array-library spellings the catalogue does not give as numpy ufunc names:
// a second spelling of abs, the special-function names of gamma and lgamma,
// and the elementwise extremes. fmax/fmin ignore NaN like the Max and Min
// reductions; maximum/minimum propagate it and rint rounds half to even, as
// numpy's do, through compositions of comparisons and selects.
constexpr std::array<Alias, 8> kAliases = {{
    {"fabs", MethodKind::Unary, code(UnaryOp::Abs)},
    {"gammaln", MethodKind::Unary, code(UnaryOp::Lgamma)},
    {"gamma", MethodKind::Unary, code(UnaryOp::Tgamma)},
    {"fmax", MethodKind::Reduction, code(ReduceOp::Max)},
    {"fmin", MethodKind::Reduction, code(ReduceOp::Min)},
    {"maximum", MethodKind::Composed, code(Composed::Maximum)},
    {"minimum", MethodKind::Composed, code(Composed::Minimum)},
    {"rint", MethodKind::Composed, code(Composed::Rint)},
}};

// Round half to even from trunc: t = trunc(x) keeps the sign of a zero
// result, d = x - t is exact, and a tie goes to whichever of t and t + sign(x)
// is even. NaN and infinities make d NaN, fail every test and give x itself.
NodeId rint_half_even(Graph& g, NodeId x) {
    const NodeId t = g.unary(UnaryOp::Trunc, x);
    const NodeId ad = g.unary(UnaryOp::Abs, g.add(x, g.neg(t)));
    const NodeId half = g.constant(0.5);
    const NodeId away = g.add(t, g.unary(UnaryOp::Sign, x));
    const NodeId odd = g.add(t, g.neg(g.mul(g.constant(2.0), g.unary(UnaryOp::Trunc, g.mul(t, half)))));
    const NodeId tie = g.select(g.cmp(CmpOp::Eq, odd, g.zero()), t, away);
    const NodeId at_half = g.select(g.cmp(CmpOp::Eq, ad, half), tie, x);
    const NodeId above = g.select(g.cmp(CmpOp::Gt, ad, half), away, at_half);
    return g.select(g.cmp(CmpOp::Lt, ad, half), t, above);
}

// numpy's maximum (or minimum): the larger (smaller) operand, the first on a
// tie, and NaN when either is NaN (every comparison fails and a + b is NaN).
NodeId nan_extreme(Graph& g, NodeId a, NodeId b, bool max) {
    const NodeId tied = g.select(g.cmp(CmpOp::Eq, a, b), a, g.add(a, b));
    const NodeId b_wins = g.select(g.cmp(max ? CmpOp::Lt : CmpOp::Gt, a, b), b, tied);
    return g.select(g.cmp(max ? CmpOp::Gt : CmpOp::Lt, a, b), a, b_wins);
}

// The numpy ufunc names of the catalogue and the aliases first, then the
// catalogue's own text names.
std::optional<Alias> lookup(std::string_view name) {
    for (const OpInfo& row : kUnaryTable)
        if (!row.ufunc.empty() && row.ufunc == name) return Alias{row.ufunc, MethodKind::Unary, row.code};
    for (const OpInfo& row : kBinaryTable)
        if (!row.ufunc.empty() && row.ufunc == name) return Alias{row.ufunc, MethodKind::Binary, row.code};
    for (const Alias& a : kAliases)
        if (a.name == name) return a;
    for (const OpInfo& row : kUnaryTable)
        if (row.text == name) return Alias{row.text, MethodKind::Unary, row.code};
    for (const OpInfo& row : kBinaryTable)
        if (row.text == name) return Alias{row.text, MethodKind::Binary, row.code};
    return std::nullopt;
}

MethodObject* as_method(PyObject* self) {
    auto* m = reinterpret_cast<MethodObject*>(self);
    check_thread(m->thread, "Method");
    return m;
}

void method_dealloc(PyObject* self) {
    auto* m = reinterpret_cast<MethodObject*>(self);
    free_tracing_object(self, m->graph, m->thread, "Method");
}

// The operand of a one-argument method; anything that is neither a tracer
// nor a number is refused by name of its type.
NodeId operand_of(GraphBox* graph, PyObject* arg) {
    auto node = to_operand(graph, arg);
    if (!node) raise_unsupported_operand(arg);
    return *node;
}

PyObject* method_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard_obj(self, [&]() -> PyObject* {
        MethodObject* m = as_method(self);
        if (kwargs && PyDict_GET_SIZE(kwargs) != 0) {
            std::string name(m->name);
            raise_format(PyExc_TypeError, "%s() takes no keyword arguments", name.c_str());
        }
        const Py_ssize_t n_args = PyTuple_GET_SIZE(args);
        const bool unary = m->kind == MethodKind::Unary ||
                           (m->kind == MethodKind::Composed && static_cast<Composed>(m->op) == Composed::Rint);
        const Py_ssize_t wanted = unary ? 0 : 1;
        if (n_args != wanted) raise_format(PyExc_TypeError, "wrong number of arguments: %zd", n_args);
        switch (m->kind) {
            case MethodKind::Unary:
                return traced(m->graph, [&](Graph& g) { return g.unary(static_cast<UnaryOp>(m->op), m->node); });
            case MethodKind::Binary: {
                PyObject* arg = PyTuple_GET_ITEM(args, 0);
                const auto op = static_cast<BinaryOp>(m->op);
                if (op == BinaryOp::Powf) {
                    // Like the power operator with a traced base.
                    auto r = power_node(m->graph, m->node, arg);
                    if (!r) raise_unsupported_operand(arg);
                    return new_tracer(m->graph, *r);
                }
                NodeId other = operand_of(m->graph, arg);
                // t.polygamma(n) is the polygamma of order n at t.
                if (op == BinaryOp::Polygamma)
                    return traced(m->graph, [&](Graph& g) { return g.binary(op, other, m->node); });
                return traced(m->graph, [&](Graph& g) { return g.binary(op, m->node, other); });
            }
            case MethodKind::Reduction: {
                NodeId other = operand_of(m->graph, PyTuple_GET_ITEM(args, 0));
                const NodeId list[2] = {m->node, other};
                return traced(m->graph, [&](Graph& g) { return g.reduce(static_cast<ReduceOp>(m->op), list); });
            }
            case MethodKind::Composed: {
                const auto which = static_cast<Composed>(m->op);
                if (which == Composed::Rint)
                    return traced(m->graph, [&](Graph& g) { return rint_half_even(g, m->node); });
                NodeId other = operand_of(m->graph, PyTuple_GET_ITEM(args, 0));
                return traced(m->graph, [&](Graph& g) {
                    return nan_extreme(g, m->node, other, which == Composed::Maximum);
                });
            }
        }
        throw InternalError("unknown method kind");
    });
}

}  // namespace

void register_method(PyObject* module) {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("A tracer's elementwise function, bound to it (`t.sin`, `t.arctan2`).")},
        {Py_tp_dealloc, reinterpret_cast<void*>(method_dealloc)},
        {Py_tp_call, reinterpret_cast<void*>(method_call)},
        {0, nullptr},
    };
    static PyType_Spec type_slots = {"_vantu.Method", sizeof(MethodObject), 0,
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    module_state(module).method_type = make_type(module, &type_slots);
}

PyObject* new_method(const TracerObject* tracer, std::string_view name) {
    auto hit = lookup(name);
    if (!hit) return nullptr;
    PyTypeObject* type = module_class(tracer->ob_base.ob_type, &ModuleState::method_type);
    // Methods hold no Python references, so they are plain (non-GC) objects.
    auto* m = static_cast<MethodObject*>(PyObject_Malloc(sizeof(MethodObject)));
    if (!m) throw std::bad_alloc();
    PyObject_Init(reinterpret_cast<PyObject*>(m), type);
    m->graph = graph_ref(tracer->graph);
    m->node = tracer->node;
    m->kind = hit->kind;
    m->op = hit->op;
    m->thread = current_thread();
    m->name = hit->name;
    return reinterpret_cast<PyObject*>(m);
}

}  // namespace vantu::py
