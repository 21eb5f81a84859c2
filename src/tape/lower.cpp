// The lowering phase ("tape lower"): reachable graph nodes become elements
// with the tape's instruction kinds.
//
// Lowering guarantees to fusion and scheduling:
//  - every element reads only inputs and elements of smaller index, and
//    each reached node is lowered once (a group of nodes into one element);
//  - dot products against a shared column at one dependency level form one
//    Gemv (two rows or more); column groups with the same set of rows form
//    one Gemm with its rows sorted by their row lists; components of one
//    linear system form one Solve, systems over one matrix share it (k
//    right-hand sides), and small independent systems of one shape are
//    batched; no group ever holds two members of which one depends on the
//    other;
//  - an Add that analysis planned to absorb a single-use Mul or Neg is one
//    MulAdd or Sub element;
//  - an input without a positional number reads as a NaN constant element;
//  - the result does not depend on hash map iteration order: groups are
//    numbered by first appearance and merged in group-number order.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "graph/error.hpp"
#include "graph/semantics.hpp"
#include "tape/group.hpp"
#include "tape/lowered.hpp"

namespace vantu {

namespace {

using Span = std::span<const NodeId>;

// The working state of one lowering run; all tables indexed by position.
struct Lowering {
    const Analysis& an;
    const Graph& graph;
    std::size_t n = 0;

    Grouping gr;  // the kernel groups (group.hpp)

    // Per position, side by side so that one lookup brings all three: the
    // lowered value, the Add that absorbs it (from analysis), and whether
    // the lowering walk has visited it.
    struct Slot {
        Ref value;
        std::uint32_t fuse_into = kNoId;
        std::uint32_t visited = 0;
    };
    std::vector<Slot> at;
    Lowered out;

    Lowering(const Analysis& a, const Graph& g) : an(a), graph(g), n(a.order.size()) {}

    std::uint32_t pos(NodeId id) const { return an.maps.position(id); }
    const Node& node_at(std::uint32_t p) const { return graph.node(an.order[p]); }
    Span list(ListRange r) const { return graph.list(r.start, r.len); }

    void lower_in_order(std::span<const NodeId> outputs);
    void lower_position(std::uint32_t p, std::vector<std::uint8_t>& group_done);

    Ref value_of(NodeId id) const {
        std::uint32_t p = pos(id);
        check(p != kNoId && at[p].value.tag() != RefTag::Missing, "an operand precedes its consumer");
        return at[p].value;
    }
    std::uint32_t new_elem(const Elem& e) {
        check(out.elems.size() < kNoId, "more elements than an index can name");
        check(e.width < Ref::kMaxWidth, "an element result too wide for a value reference");
        out.elems.push_back(e);
        return static_cast<std::uint32_t>(out.elems.size() - 1);
    }
    std::uint32_t push_elem(Elem e, std::initializer_list<NodeId> operands) {
        return push_elem_list(e, Span(operands.begin(), operands.size()));
    }
    std::uint32_t push_elem_list(Elem e, Span operands, Span more = {}) {
        e.ref_start = static_cast<std::uint32_t>(out.refs.size());
        for (NodeId x : operands) out.refs.push_back(value_of(x));
        for (NodeId x : more) out.refs.push_back(value_of(x));
        e.ref_count = static_cast<std::uint32_t>(out.refs.size()) - e.ref_start;
        return new_elem(e);
    }
    void lower_group(std::uint32_t g);
    void lower_node(std::uint32_t p);
};

// -- Lowering order ---------------------------------------------------------

// A depth-first walk from the outputs, last output first; a position comes
// after all its dependencies. A group is visited as a whole: the
// dependencies of all its members, first-seen order. Each position is
// lowered the moment the walk places it, which is the same as lowering them
// all in walk order afterwards: everything it reads is placed before it.
void Lowering::lower_in_order(std::span<const NodeId> outputs) {
    at.resize(n);
    for (std::uint32_t p = 0; p < n; ++p) at[p].fuse_into = an.fuse_into[p];
    std::vector<std::uint8_t> group_done(gr.groups.size(), 0);
    // Dedup stamp of long dependency lists: the position whose deps are
    // being listed. Made on first use; most programs need none.
    std::vector<std::uint32_t> seen;
    struct Entry {
        std::uint32_t p;
        std::uint32_t expanded;
    };
    std::vector<Entry> stack;
    for (NodeId id : outputs) stack.push_back({pos(id), 0});

    auto push_dep = [&](std::uint32_t owner, std::uint32_t q) {
        if (seen.empty()) seen.assign(n, kNoId);
        if (seen[q] == owner) return;
        seen[q] = owner;
        if (!at[q].visited) stack.push_back({q, 0});
    };
    // A node of at most three operands (four with an absorbed Mul) is
    // de-duplicated by looking back at the few dependencies listed before.
    std::uint32_t few[4];
    std::uint32_t n_few = 0;
    auto push_few = [&](std::uint32_t q) {
        for (std::uint32_t i = 0; i < n_few; ++i)
            if (few[i] == q) return;
        few[n_few++] = q;
        if (!at[q].visited) stack.push_back({q, 0});
    };
    while (!stack.empty()) {
        Entry top = stack.back();
        stack.pop_back();
        std::uint32_t p = top.p;
        if (top.expanded) {
            lower_position(p, group_done);
            continue;
        }
        if (at[p].visited) continue;
        at[p].visited = 1;
        stack.push_back({p, 1});
        if (!gr.groups.empty() && gr.group_of[p] != kNoId) {
            const Group& grp = gr.groups[gr.group_of[p]];
            for (std::uint32_t i = 0; i < grp.member_count; ++i) at[gr.members[grp.member_start + i]].visited = 1;
            for (std::uint32_t i = 0; i < grp.dep_count; ++i)
                for (NodeId x : list(gr.dep_ranges[grp.dep_start + i])) push_dep(p, pos(x));
            continue;
        }
        const Operands ops = graph.operands(an.order[p]);
        if (ops.list) {
            for (NodeId x : ops) push_dep(p, pos(x));
            continue;
        }
        n_few = 0;
        for (NodeId x : ops) {
            std::uint32_t q = pos(x);
            if (at[q].fuse_into == p) {
                for (NodeId y : graph.operands(x)) push_few(pos(y));
            } else {
                push_few(q);
            }
        }
    }
}

// -- Main pass ---------------------------------------------------------------

void Lowering::lower_group(std::uint32_t gi) {
    const Group& grp = gr.groups[gi];
    Elem e = kernel_elem(grp.shape);
    e.ref_start = static_cast<std::uint32_t>(out.refs.size());
    for (std::uint32_t i = 0; i < grp.operand_count; ++i)
        for (NodeId x : list(gr.operand_ranges[grp.operand_start + i])) out.refs.push_back(value_of(x));
    e.ref_count = static_cast<std::uint32_t>(out.refs.size()) - e.ref_start;
    std::uint32_t index = new_elem(e);
    for (std::uint32_t i = 0; i < grp.member_count; ++i) {
        std::uint32_t p = gr.members[grp.member_start + i];
        NodeKind kind = node_at(p).kind;
        check(kind == (grp.shape.kind == KernelKind::Solve ? NodeKind::Solve : NodeKind::Dot),
              "a group member of an unexpected kind");
        at[p].value = Ref::elem(index, gr.member_offset[p]);
    }
}

void Lowering::lower_node(std::uint32_t p) {
    const Node& node = node_at(p);
    const NodeId id = an.order[p];
    Elem e;
    std::uint32_t index = kNoId;
    switch (node.kind) {
        case NodeKind::Const:
            e.kind = InstrKind::Const;
            e.value = graph.constant_value(id);
            index = new_elem(e);
            break;
        case NodeKind::Input: {
            std::uint32_t i = an.maps.input_position(node.a);
            if (i != kNoId) {
                at[p].value = Ref::input(i);
                return;
            }
            // An input the program was not given reads as NaN.
            e.kind = InstrKind::Const;
            e.value = f64_from_bits(kCanonicalNanBits);
            index = new_elem(e);
            break;
        }
        case NodeKind::Add: {
            NodeId absorbed = kNoId, other = kNoId;
            if (at[pos(node.a)].fuse_into == p) {
                absorbed = node.a;
                other = node.b;
            } else if (at[pos(node.b)].fuse_into == p) {
                absorbed = node.b;
                other = node.a;
            }
            if (absorbed == kNoId) {
                e.kind = InstrKind::Add;
                index = push_elem(e, {node.a, node.b});
                break;
            }
            const Node& x = graph.node(absorbed);
            if (x.kind == NodeKind::Mul) {
                e.kind = InstrKind::MulAdd;
                index = push_elem(e, {x.a, x.b, other});
            } else if (x.kind == NodeKind::Neg) {
                e.kind = InstrKind::Sub;
                index = push_elem(e, {other, x.a});
            } else {
                fail("only a Mul or a Neg fuses");
            }
            break;
        }
        case NodeKind::Mul:
            e.kind = InstrKind::Mul;
            index = push_elem(e, {node.a, node.b});
            break;
        case NodeKind::Neg:
            e.kind = InstrKind::Neg;
            index = push_elem(e, {node.a});
            break;
        case NodeKind::Powi: {
            std::int64_t exponent = powi_exponent(node);
            check(exponent >= INT32_MIN && exponent <= INT32_MAX, "a Powi exponent past 32 bits");
            e.kind = InstrKind::Powi;
            e.exponent = static_cast<std::int32_t>(exponent);
            index = push_elem(e, {node.a});
            break;
        }
        case NodeKind::Unary:
            e.kind = InstrKind::Unary;
            e.op = node.op;
            index = push_elem(e, {node.a});
            break;
        case NodeKind::Binary:
            e.kind = InstrKind::Binary;
            e.op = node.op;
            index = push_elem(e, {node.a, node.b});
            break;
        case NodeKind::Cmp:
            e.kind = InstrKind::Cmp;
            e.op = node.op;
            index = push_elem(e, {node.a, node.b});
            break;
        case NodeKind::Select:
            e.kind = InstrKind::Select;
            index = push_elem(e, {node.a, node.b, node.c});
            break;
        case NodeKind::Reduce:
            e.kind = InstrKind::Reduce;
            e.op = node.op;
            index = push_elem_list(e, graph.list(node.a, node.b));
            break;
        case NodeKind::Dot:
            e.kind = InstrKind::Dot;
            e.n = node.b;
            index = push_elem_list(e, graph.list(node.a, node.b), graph.list(node.c, node.b));
            break;
        case NodeKind::Solve:
            fail("a Solve node met outside its group");
    }
    at[p].value = Ref::elem(index);
}

void Lowering::lower_position(std::uint32_t p, std::vector<std::uint8_t>& group_done) {
    if (at[p].fuse_into != kNoId || at[p].value.tag() != RefTag::Missing) return;
    std::uint32_t gi = gr.groups.empty() ? kNoId : gr.group_of[p];
    if (gi == kNoId) {
        lower_node(p);
    } else if (!group_done[gi]) {
        group_done[gi] = 1;
        lower_group(gi);
    }
}

}  // namespace

Lowered lower(const Analysis& analysis, const Graph& graph, std::span<const NodeId> outputs) {
    Lowering lw(analysis, graph);
    lw.gr = form_groups(analysis, graph);
    lw.lower_in_order(outputs);
    lw.out.outputs.reserve(outputs.size());
    for (NodeId id : outputs) lw.out.outputs.push_back(lw.value_of(id));
    return std::move(lw.out);
}

// -- Text for tests ----------------------------------------------------------

namespace {

void append_ref(std::string& s, const Ref& r) {
    switch (r.tag()) {
        case RefTag::Elem:
            s += 'e';
            s += std::to_string(r.index);
            if (r.offset() != 0) {
                s += '.';
                s += std::to_string(r.offset());
            }
            break;
        case RefTag::Input:
            s += 'i';
            s += std::to_string(r.index);
            break;
        case RefTag::Missing: s += '?'; break;
    }
}

void append_refs(std::string& s, std::span<const Ref> refs) {
    s += '[';
    for (std::size_t i = 0; i < refs.size(); ++i) {
        if (i) s += ", ";
        append_ref(s, refs[i]);
    }
    s += ']';
}

}  // namespace

KernelShape kernel_shape(const Elem& e) {
    const std::optional<KernelKind> kind = kernel_kind(e.kind);
    if (!kind) fail("the shape of an element that is no kernel");
    KernelShape shape;
    shape.kind = *kind;
    switch (*kind) {
        case KernelKind::Gemv: shape.m = e.m, shape.n = e.n; break;
        case KernelKind::Gemm: shape.m = e.m, shape.k = e.k, shape.n = e.n; break;
        case KernelKind::Solve: shape.n = e.n, shape.k = e.k, shape.batch = e.batch; break;
    }
    return shape;
}

Elem kernel_elem(const KernelShape& shape) {
    Elem e;
    e.kind = instr_kind(shape.kind);
    e.m = shape.m;
    e.k = shape.k;
    e.n = shape.n;
    e.batch = shape.batch;
    const std::size_t width = shape.out_len();
    check(width < Ref::kMaxWidth, "a kernel block narrower than a reference can name");
    e.width = static_cast<std::uint32_t>(width);
    return e;
}

std::string lowered_text(const Lowered& program) {
    std::string s;
    for (std::size_t i = 0; i < program.elems.size(); ++i) {
        const Elem& e = program.elems[i];
        s += 'e';
        s += std::to_string(i);
        s += " = ";
        s += instr_name(e.kind);
        switch (e.kind) {
            case InstrKind::Const: {
                char buf[64];
                auto r = std::to_chars(buf, buf + sizeof buf, e.value);
                s += ' ';
                s.append(buf, r.ptr);
                break;
            }
            case InstrKind::Powi: s += ' ' + std::to_string(e.exponent); break;
            case InstrKind::Unary: s += ' ' + std::string(variant_name(static_cast<UnaryOp>(e.op))); break;
            case InstrKind::Binary: s += ' ' + std::string(variant_name(static_cast<BinaryOp>(e.op))); break;
            case InstrKind::Cmp: s += ' ' + std::string(variant_name(static_cast<CmpOp>(e.op))); break;
            case InstrKind::Reduce: s += ' ' + std::string(variant_name(static_cast<ReduceOp>(e.op))); break;
            case InstrKind::Gemv: s += ' ' + std::to_string(e.m) + 'x' + std::to_string(e.n); break;
            case InstrKind::Gemm:
                s += ' ' + std::to_string(e.m) + 'x' + std::to_string(e.k) + 'x' + std::to_string(e.n);
                break;
            case InstrKind::Solve:
                s += ' ' + std::to_string(e.n) + " k" + std::to_string(e.k) + " b" + std::to_string(e.batch);
                break;
            default: break;
        }
        if (e.kind != InstrKind::Const) {
            s += ' ';
            append_refs(s, program.operands(e));
        }
        if (e.has_acc()) {
            s += " acc [";
            for (std::uint32_t j = 0; j < e.width; ++j) {
                std::uint32_t code = program.roles[e.roles + j];
                if (j) s += ',';
                s += role_name(role_of(code));
                if (role_refers(code)) s += '#' + std::to_string(role_ref(code));
            }
            s += ']';
        }
        s += '\n';
    }
    s += "out ";
    append_refs(s, program.outputs);
    s += '\n';
    return s;
}

}  // namespace vantu
