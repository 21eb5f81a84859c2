/*
 * Rebuilds everything the given roots reach in one graph inside another, through the target
 * graph's own constructors, with each source input replaced by a supplied node. A first pass
 * collects the reachable nodes with a worklist and sorts them ascending. A second pass rebuilds
 * them in that order, so each operand's new id is already recorded in `copy`. The roots' new ids
 * are returned in the order given.
 */
#include "graph/transplant.hpp"

#include <algorithm>

namespace vantu {

std::vector<NodeId> transplant(const Graph& from, std::span<const NodeId> roots, Graph& to,
                               std::span<const NodeId> inputs) {
    check(inputs.size() >= from.n_inputs(), "a replacement for every input");
    for (NodeId id : inputs) to.node(id);
    // Every node the roots reach, ascending: operands before their users.
    std::vector<NodeId> order;
    // Serves as the visited mark (0 while pending) and later as the map from a source id to its
    // rebuilt id.
    std::vector<NodeId> copy(from.n_nodes(), kNoId);
    for (NodeId r : roots) {
        from.node(r);
        // A repeated root, or one already reached from an earlier root, is skipped.
        if (copy[r] != kNoId) continue;
        copy[r] = 0;
        order.push_back(r);
        // The bound is reread on every pass, so operands appended during the walk are scanned too.
        for (std::size_t i = order.size() - 1; i < order.size(); ++i)
            for (NodeId o : from.operands(order[i]))
                if (copy[o] == kNoId) {
                    copy[o] = 0;
                    order.push_back(o);
                }
    }
    std::sort(order.begin(), order.end());
    // Node records and operand lists are copied out before building: when
    // `to` is `from`, building may move its storage.
    std::vector<NodeId> ops;
    std::vector<NodeId> left;
    for (NodeId id : order) {
        const Node n = from.node(id);
        ops.clear();
        for (NodeId o : from.operands(id)) ops.push_back(copy[o]);
        NodeId out = 0;
        switch (n.kind) {
            case NodeKind::Const: out = to.constant(from.constant_value(id)); break;
            // Input nodes build nothing; n.a picks the replacement, and any extra entries in
            // `inputs` go unused.
            case NodeKind::Input: out = inputs[n.a]; break;
            case NodeKind::Add: out = to.add(ops[0], ops[1]); break;
            case NodeKind::Mul: out = to.mul(ops[0], ops[1]); break;
            case NodeKind::Neg: out = to.neg(ops[0]); break;
            case NodeKind::Powi: out = to.powi(ops[0], powi_exponent(n)); break;
            case NodeKind::Unary: out = to.unary(static_cast<UnaryOp>(n.op), ops[0]); break;
            case NodeKind::Binary: out = to.binary(static_cast<BinaryOp>(n.op), ops[0], ops[1]); break;
            case NodeKind::Cmp: out = to.cmp(static_cast<CmpOp>(n.op), ops[0], ops[1]); break;
            case NodeKind::Select: out = to.select(ops[0], ops[1], ops[2]); break;
            case NodeKind::Reduce: out = to.reduce(static_cast<ReduceOp>(n.op), ops); break;
            case NodeKind::Dot: {
                const std::size_t half = ops.size() / 2;
                left.assign(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(half));
                out = to.dot(left, std::span<const NodeId>(ops).subspan(half));
                break;
            }
            case NodeKind::Solve: {
                // The list holds the n*n matrix, then the n right-hand sides.
                std::size_t m = 1;
                while ((m + 1) * (m + 1) + (m + 1) <= ops.size()) ++m;
                check(m * m + m == ops.size(), "solve: a square matrix over the right-hand side");
                left.assign(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(m * m));
                // The whole system is built again for each component node; n.a picks this node's
                // entry.
                std::vector<NodeId> x = to.solve(left, std::span<const NodeId>(ops).subspan(m * m));
                check_index("solve component", n.a, x.size());
                out = x[n.a];
                break;
            }
        }
        copy[id] = out;
    }
    std::vector<NodeId> result;
    result.reserve(roots.size());
    // Duplicate roots yield the same rebuilt id.
    for (NodeId r : roots) result.push_back(copy[r]);
    return result;
}

}  // namespace vantu
