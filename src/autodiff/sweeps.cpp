// The sweeps that apply the local rules of rules.cpp over a graph: the
// reverse sweep behind gradient, the forward sweep behind tangents, and the
// per-row choice between them behind jacobian_rows. Their graph-sized
// tables are borrowed from the graph's pools and given back on every path
// out, failures included, so repeated differentiation reuses them.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "autodiff/autodiff.hpp"
#include "autodiff/rules.hpp"
#include "graph/error.hpp"
#include "graph/intern.hpp"

namespace vantu {

namespace {

// -- Pooled tables -------------------------------------------------------------

// An item taken from one of the graph's pools (or made anew when the pool
// is empty) and given back when the borrower goes, on every path out.
template <class T>
class Borrowed {
public:
    explicit Borrowed(std::vector<T>& pool) : pool_(pool) {
        if (!pool.empty()) {
            item = std::move(pool.back());
            pool.pop_back();
        }
    }
    ~Borrowed() {
        try {
            pool_.push_back(std::move(item));
        } catch (...) {  // no memory for the pool itself: the item is dropped
        }
    }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;

    T item;

private:
    std::vector<T>& pool_;
};

// A u32 vector borrowed from the graph's pool, empty on arrival.
struct PooledVector {
    explicit PooledVector(Graph& g) : b(g.scratch_tables), v(b.item) { v.clear(); }

    Borrowed<std::vector<std::uint32_t>> b;
    std::vector<std::uint32_t>& v;
};

// A node-indexed map borrowed from the graph's pool; on arrival it covers
// every node of the graph and holds no entry.
class StampedMap {
public:
    explicit StampedMap(Graph& g) : g_(g), b_(g.stamped_tables), t_(b_.item) { clear(); }

    // Forgets every entry and covers the nodes the graph has now.
    void clear() {
        if (t_.stamps.size() < g_.n_nodes()) {
            t_.stamps.resize(g_.n_nodes(), 0);  // stamp 0 is never current
            t_.values.resize(g_.n_nodes());
        }
        if (++t_.generation == 0) {
            std::fill(t_.stamps.begin(), t_.stamps.end(), 0);
            t_.generation = 1;
        }
    }

    bool has(NodeId id) const { return id < t_.stamps.size() && t_.stamps[id] == t_.generation; }
    std::uint32_t at(NodeId id) const { return t_.values[id]; }
    void set(NodeId id, std::uint32_t value) {
        check_index("sweep table", id, t_.stamps.size());
        t_.stamps[id] = t_.generation;
        t_.values[id] = value;
    }

private:
    Graph& g_;
    Borrowed<Graph::StampedTable> b_;
    Graph::StampedTable& t_;
};

// -- Reverse sweep -------------------------------------------------------------

class ReverseSweep final : public AdjointSweep {
public:
    explicit ReverseSweep(Graph& g)
        : g_(g), position_(g), order_(g), cone_(g), head_(g), tail_(g), items_(g), terms_(g), pair_factors_(g),
          pair_adjoints_(g), gradient_(g) {}

    // The derivative of sum_k seeds[k].adjoint * seeds[k].root with respect to
    // each input of `wrt`.
    std::vector<NodeId> run(std::span<const Cotangent> seeds, std::span<const std::uint32_t> wrt) {
        collect(seeds);
        mark_cone(wrt);
        std::vector<std::uint32_t>& order = order_.v;
        head_.v.assign(order.size(), kNoId);
        tail_.v.assign(order.size(), kNoId);
        for (const Cotangent& s : seeds)
            if (s.value != g_.zero() && cone_.v[position_.at(s.output)]) contribute(s.output, s.value);
        for (std::size_t i = order.size(); i-- > 0;) {
            const NodeId id = order[i];
            const NodeId abar = take(static_cast<std::uint32_t>(i));
            if (abar == g_.zero()) continue;
            if (g_.kind(id) == NodeKind::Input)
                gradient_.set(g_.node(id).a, abar);
            else
                adjoint_rule(g_, id, abar, *this);
        }
        std::vector<NodeId> out;
        out.reserve(wrt.size());
        for (std::uint32_t w : wrt) out.push_back(gradient_.has(w) ? gradient_.at(w) : g_.zero());
        return out;
    }

    // Constants are never collected: they are not in the cone.
    bool in_cone(NodeId id) const override { return position_.has(id) && cone_.v[position_.at(id)]; }

    void contribute(NodeId id, NodeId contribution) override { append(id, contribution, kNoId); }

    void contribute_pair(NodeId id, NodeId factor, NodeId adjoint) override {
        g_.node(factor);
        append(id, adjoint, factor);
    }

    void contribute_dot(NodeId dot, NodeId adjoint) override {
        const Node& node = g_.node(dot);
        const Operands ops = g_.operands(dot);
        check(node.kind == NodeKind::Dot && ops.second != nullptr, "a Dot's two sides");
        const NodeId* left = ops.list;
        const NodeId* right = ops.second;
        // A side of constants only has no operand in the cone.
        const bool left_constant = (node.op & kDotLeftConstant) != 0;
        const bool right_constant = (node.op & kDotRightConstant) != 0;
        auto send = [&](NodeId to, NodeId factor) {
            if (!position_.has(to)) return;
            const std::uint32_t pos = position_.at(to);
            if (cone_.v[pos]) append_at(pos, adjoint, factor);
        };
        for (std::uint32_t k = 0; k < ops.split; ++k) {
            if (!left_constant) send(left[k], right[k]);
            if (!right_constant) send(right[k], left[k]);
        }
    }

    NodeId take_adjoint(NodeId id) override { return position_.has(id) ? take(position_.at(id)) : g_.zero(); }

private:
    // Appends an item to the contribution list of `id`: a node, or with a
    // factor the pair (factor, adjoint).
    void append(NodeId id, NodeId value, NodeId factor) {
        const std::uint32_t pos = position(id);
        check(cone_.v[pos] != 0, "in the cone");
        append_at(pos, value, factor);
    }

    // The same, for the node at position `pos` of the order.
    void append_at(std::uint32_t pos, NodeId value, NodeId factor) {
        std::vector<std::uint32_t>& items = items_.v;
        check(items.size() / kItemWords < kNoId, "contribution count fits 32 bits");
        const auto item = static_cast<std::uint32_t>(items.size() / kItemWords);
        items.insert(items.end(), {value, factor, kNoId});
        if (head_.v[pos] == kNoId)
            head_.v[pos] = item;
        else
            items[std::size_t{tail_.v[pos]} * kItemWords + kNext] = item;
        tail_.v[pos] = item;
    }

    std::uint32_t position(NodeId id) const {
        check(position_.has(id), "in the cone");
        return position_.at(id);
    }

    // Every node reachable from the roots along dependency edges, ascending,
    // constants left out (but for a root): they never carry an adjoint, and
    // the constant matrices of products are most of a large graph.
    void collect(std::span<const Cotangent> seeds) {
        std::vector<std::uint32_t>& order = order_.v;
        PooledVector stack(g_);
        for (const Cotangent& s : seeds) {
            g_.node(s.output);
            g_.node(s.value);
            if (position_.has(s.output)) continue;
            position_.set(s.output, 0);  // marks the node as seen until positions are known
            stack.v.push_back(s.output);
        }
        while (!stack.v.empty()) {
            NodeId id = stack.v.back();
            stack.v.pop_back();
            order.push_back(id);
            for (NodeId o : g_.kind(id) == NodeKind::Dot ? g_.walk_operands(id) : dependency_operands(g_, id))
                if (!position_.has(o) && g_.kind(o) != NodeKind::Const) {
                    position_.set(o, 0);
                    stack.v.push_back(o);
                }
        }
        std::sort(order.begin(), order.end());
        for (std::size_t i = 0; i < order.size(); ++i) position_.set(order[i], static_cast<std::uint32_t>(i));
    }

    // In the cone: an input differentiated for, or a node with a dependency
    // operand in the cone. Operands precede their users in the order.
    void mark_cone(std::span<const std::uint32_t> wrt) {
        // Keyed by input index (the table covers every node id, so every
        // input index too); stamped, so no per-sweep clearing.
        StampedMap wanted(g_);
        for (std::uint32_t w : wrt) {
            check_index("input index", w, g_.n_inputs());
            wanted.set(w, 1);
        }
        const std::vector<std::uint32_t>& order = order_.v;
        cone_.v.assign(order.size(), 0);
        for (std::size_t i = 0; i < order.size(); ++i) {
            const Node n = g_.node(order[i]);
            if (n.kind == NodeKind::Const) continue;
            if (n.kind == NodeKind::Input) {
                cone_.v[i] = wanted.has(n.a) ? 1 : 0;
                continue;
            }
            const NodeId id = order[i];
            for (NodeId o : n.kind == NodeKind::Dot ? g_.walk_operands(id) : dependency_operands(g_, id))
                if (in_cone(o)) {
                    cone_.v[i] = 1;
                    break;
                }
        }
    }

    // The sum of the contribution list at `pos`, which is emptied; the zero
    // node for an empty list. The pairs form one Dot, in the order received,
    // standing where the first pair stood. One Sum reduction, so
    // contributions are added in the graph's canonical order rather than as
    // a chain.
    NodeId take(std::uint32_t pos) {
        std::vector<std::uint32_t>& terms = terms_.v;
        std::vector<std::uint32_t>& factors = pair_factors_.v;
        std::vector<std::uint32_t>& adjoints = pair_adjoints_.v;
        terms.clear();
        factors.clear();
        adjoints.clear();
        std::size_t dot_place = 0;
        const std::vector<std::uint32_t>& items = items_.v;
        for (std::uint32_t it = head_.v[pos]; it != kNoId;) {
            const std::uint32_t* item = items.data() + std::size_t{it} * kItemWords;
            it = item[kNext];
            if (item[kFactor] == kNoId) {
                terms.push_back(item[kValue]);
                continue;
            }
            if (factors.empty()) dot_place = terms.size();
            factors.push_back(item[kFactor]);
            adjoints.push_back(item[kValue]);
        }
        head_.v[pos] = kNoId;
        tail_.v[pos] = kNoId;
        if (!factors.empty()) {
            const NodeId d = g_.dot(factors, adjoints);
            terms.insert(terms.begin() + static_cast<std::ptrdiff_t>(dot_place), d);
        }
        if (terms.empty()) return g_.zero();
        if (terms.size() == 1) return terms[0];
        return g_.reduce(ReduceOp::Sum, terms);
    }

    Graph& g_;
    StampedMap position_;  // node -> position in order_
    PooledVector order_;   // the reached nodes, ascending
    PooledVector cone_;    // per position: 1 when in the cone
    PooledVector head_;    // per position: first item of its contribution list
    PooledVector tail_;    // per position: last item
    // Contribution items, three words each, read together: the contributed
    // node, the pair's factor (kNoId for a node) and the next item of the
    // same list.
    static constexpr std::size_t kItemWords = 3, kValue = 0, kFactor = 1, kNext = 2;
    PooledVector items_;
    PooledVector terms_;
    PooledVector pair_factors_;
    PooledVector pair_adjoints_;
    StampedMap gradient_;  // input index -> its gradient
};

}  // namespace

// -- Entry points --------------------------------------------------------------

std::vector<NodeId> gradient(Graph& g, NodeId root, std::span<const std::uint32_t> wrt) {
    const Cotangent seed{root, g.one()};
    return adjoints(g, {&seed, 1}, wrt);
}

std::vector<NodeId> adjoints(Graph& g, std::span<const Cotangent> cotangents, std::span<const std::uint32_t> wrt) {
    ReverseSweep sweep(g);
    return sweep.run(cotangents, wrt);
}

std::vector<NodeId> tangents(Graph& g, std::span<const NodeId> roots, std::uint32_t wrt_input) {
    check_index("input index", wrt_input, g.n_inputs());
    const Tangent seed{wrt_input, g.one()};
    return directional_tangents(g, roots, {&seed, 1});
}

std::vector<NodeId> directional_tangents(Graph& g, std::span<const NodeId> roots, std::span<const Tangent> seeds) {
    for (NodeId r : roots) g.node(r);
    // Input index -> its tangent; the last seed of an index counts. Stamped,
    // so a sweep per column costs nothing per input of the graph.
    StampedMap seeded(g);
    for (const Tangent& s : seeds) {
        check_index("input index", s.input, g.n_inputs());
        g.node(s.value);
        seeded.set(s.input, s.value);
    }
    StampedMap tangent(g);
    PooledVector stack(g);  // pairs (node, expanded)
    PooledVector operand_tangents(g);
    std::vector<std::pair<NodeId, NodeId>> system;
    for (std::size_t i = roots.size(); i-- > 0;) {
        stack.v.push_back(roots[i]);
        stack.v.push_back(0);
    }
    while (!stack.v.empty()) {
        const bool expanded = stack.v.back() != 0;
        stack.v.pop_back();
        const NodeId id = stack.v.back();
        stack.v.pop_back();
        if (tangent.has(id)) continue;
        if (!expanded) {
            stack.v.push_back(id);
            stack.v.push_back(1);
            Operands deps = dependency_operands(g, id);
            for (std::uint32_t k = deps.size(); k-- > 0;)
                if (!tangent.has(deps[k])) {
                    stack.v.push_back(deps[k]);
                    stack.v.push_back(0);
                }
            continue;
        }
        const Node n = g.node(id);
        if (n.kind == NodeKind::Input) {
            tangent.set(id, seeded.has(n.a) ? seeded.at(n.a) : g.zero());
            continue;
        }
        std::vector<std::uint32_t>& ts = operand_tangents.v;
        ts.clear();
        bool all_zero = true;
        for (NodeId o : dependency_operands(g, id)) {
            check(tangent.has(o), "operand differentiated");
            ts.push_back(tangent.at(o));
            all_zero = all_zero && ts.back() == g.zero();
        }
        if (all_zero) {
            tangent.set(id, g.zero());
            continue;
        }
        system.clear();
        const NodeId t = tangent_rule(g, id, ts, system);
        for (auto [component, tc] : system) tangent.set(component, tc);
        tangent.set(id, t);
    }
    std::vector<NodeId> out;
    out.reserve(roots.size());
    for (NodeId r : roots) {
        check(tangent.has(r), "root differentiated");
        out.push_back(tangent.at(r));
    }
    return out;
}

namespace {

// The Jacobian rows; with `lower`, row r only holds columns up to r.
std::vector<JacobianRow> jacobian_rows(Graph& g, std::span<const NodeId> outputs, std::span<const std::uint32_t> wrt,
                                       bool lower) {
    // A row with more dependent columns than this takes one reverse sweep.
    constexpr std::size_t kForwardLimit = 15;

    for (NodeId o : outputs) g.node(o);
    PooledVector column_of(g);  // input index -> its last position in wrt
    column_of.v.assign(g.n_inputs(), kNoId);
    for (std::size_t j = 0; j < wrt.size(); ++j) {
        check_index("input index", wrt[j], g.n_inputs());
        column_of.v[wrt[j]] = static_cast<std::uint32_t>(j);
    }

    std::vector<JacobianRow> rows(outputs.size());
    std::vector<std::vector<std::uint32_t>> registered(wrt.size());  // column -> rows
    {
        StampedMap seen(g);
        PooledVector stack(g);
        PooledVector inputs(g);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // (column, input index)
        std::vector<std::uint32_t> indices;
        for (std::size_t r = 0; r < outputs.size(); ++r) {
            // The inputs the output reaches along all operands, conditions
            // and compared values included.
            seen.clear();
            inputs.v.clear();
            stack.v.assign(1, outputs[r]);
            seen.set(outputs[r], 0);
            while (!stack.v.empty()) {
                NodeId id = stack.v.back();
                stack.v.pop_back();
                if (g.kind(id) == NodeKind::Input) inputs.v.push_back(g.node(id).a);
                for (NodeId o : g.walk_operands(id))
                    if (!seen.has(o) && g.kind(o) != NodeKind::Const) {
                        seen.set(o, 0);
                        stack.v.push_back(o);
                    }
            }
            std::sort(inputs.v.begin(), inputs.v.end());
            pairs.clear();
            for (std::uint32_t i : inputs.v)
                if (column_of.v[i] != kNoId && (!lower || column_of.v[i] <= r)) pairs.emplace_back(column_of.v[i], i);
            std::sort(pairs.begin(), pairs.end());
            if (pairs.size() > kForwardLimit) {
                indices.clear();
                for (auto [column, input] : pairs) indices.push_back(input);
                std::vector<NodeId> d = gradient(g, outputs[r], indices);
                for (std::size_t k = 0; k < pairs.size(); ++k) rows[r].push_back({pairs[k].first, d[k]});
            } else {
                for (auto [column, input] : pairs) registered[column].push_back(static_cast<std::uint32_t>(r));
            }
        }
    }

    // One forward sweep per column, shared by every row registered there.
    std::vector<NodeId> roots;
    for (std::size_t j = 0; j < wrt.size(); ++j) {
        if (registered[j].empty()) continue;
        roots.clear();
        for (std::uint32_t r : registered[j]) roots.push_back(outputs[r]);
        std::vector<NodeId> t = tangents(g, roots, wrt[j]);
        for (std::size_t k = 0; k < roots.size(); ++k)
            rows[registered[j][k]].push_back({static_cast<std::uint32_t>(j), t[k]});
    }

    // Structural zeros are not entries.
    for (JacobianRow& row : rows)
        std::erase_if(row, [&](const JacobianEntry& e) { return e.node == g.zero(); });
    return rows;
}

}  // namespace

std::vector<JacobianRow> jacobian_rows(Graph& g, std::span<const NodeId> outputs,
                                       std::span<const std::uint32_t> wrt) {
    return jacobian_rows(g, outputs, wrt, false);
}

std::vector<JacobianRow> hessian_rows(Graph& g, NodeId root, std::span<const std::uint32_t> wrt) {
    g.node(root);
    // The distinct inputs in first-occurrence order, and per position of wrt
    // the place of its input among them.
    std::vector<std::uint32_t> distinct;
    std::vector<std::uint32_t> place(wrt.size());
    {
        PooledVector place_of(g);
        place_of.v.assign(g.n_inputs(), kNoId);
        for (std::size_t j = 0; j < wrt.size(); ++j) {
            check_index("input index", wrt[j], g.n_inputs());
            if (place_of.v[wrt[j]] == kNoId) {
                place_of.v[wrt[j]] = static_cast<std::uint32_t>(distinct.size());
                distinct.push_back(wrt[j]);
            }
            place[j] = place_of.v[wrt[j]];
        }
    }
    // The Jacobian of the gradient, lower triangle only: entry (r, c) is built
    // from row r alone, so the mirrored entry is the same node.
    const std::vector<NodeId> grad = gradient(g, root, distinct);
    std::vector<JacobianRow> low = jacobian_rows(g, grad, distinct, true);
    if (distinct.size() == wrt.size()) return low;
    std::vector<JacobianRow> rows(wrt.size());
    for (std::size_t r = 0; r < wrt.size(); ++r) {
        for (std::size_t c = 0; c <= r; ++c) {
            const std::uint32_t a = std::max(place[r], place[c]);
            const std::uint32_t b = std::min(place[r], place[c]);
            const JacobianRow& row = low[a];
            auto it = std::lower_bound(row.begin(), row.end(), b,
                                       [](const JacobianEntry& e, std::uint32_t col) { return e.column < col; });
            if (it != row.end() && it->column == b) rows[r].push_back({static_cast<std::uint32_t>(c), it->node});
        }
    }
    return rows;
}

}  // namespace vantu
