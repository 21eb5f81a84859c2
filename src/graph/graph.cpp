/*
 * Builds an expression graph in which every node is hash-consed: each constructor first simplifies
 * (identity operands, constant folding, flattening), then puts the operands in a canonical order,
 * and only then interns the record, so equal expressions share one NodeId. Records are found
 * through node_table_ by record_hash. Alongside each node, hashes_ keeps a structural hash built
 * from the operands' structural hashes, never from ids. Operand lists of Reduce, Dot and Solve
 * live in one arena, lists_, as (start, len) ranges that are interned the same way. Every operand
 * must already exist, so its structural hash is known when a node that uses it is appended.
 */
#include "graph/graph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "graph/error.hpp"
#include "graph/semantics.hpp"

namespace vantu {

// -- Structural hash ---------------------------------------------------------

std::uint64_t structural_hash_bytes(std::string_view s) {
    // Packs the bytes little-endian into chunks of up to eight and XORs each chunk's length into
    // its top byte; for example "abc" is one chunk 0x636261 with 3 in bits 56 and up. A final step
    // with its own terminator word ends the fold, so even an empty string takes one step.
    std::uint64_t h = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t k = std::min<std::size_t>(8, s.size() - i);
        std::uint64_t chunk = 0;
        for (std::size_t j = 0; j < k; ++j)
            chunk |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[i + j])) << (8 * j);
        h = structural_step(h, chunk ^ (static_cast<std::uint64_t>(k) << 56));
        i += k;
    }
    return structural_step(h, 0xffull ^ (1ull << 56));
}

// The fold runs in list order, so a permuted list hashes differently; reduce sorts its operands
// first for this reason.
std::uint64_t Graph::fold_list(std::uint64_t h, std::uint32_t start, std::uint32_t len) const {
    for (std::uint32_t i = 0; i < len; ++i) h = structural_step(h, hashes_[lists_[start + i]]);
    return h;
}

std::uint64_t Graph::structural_hash(const Node& r) const {
    // Only kinds, ops, constant bits, input names, exponents and the operands' structural hashes
    // enter this hash, never a NodeId or an arena offset, so the same expression gets the same
    // value whatever order it was built in.
    auto H = [&](NodeId id) { return hashes_[id]; };
    auto over_list = [&](std::uint64_t h, std::uint32_t start, std::uint32_t len) { return fold_list(h, start, len); };
    switch (r.kind) {
        case NodeKind::Const:
            return structural_mix(structural_mix(constant_bits_[r.a] + 0x6a09e667f3bcc909ull) +
                                  0x084160217307451eull);
        case NodeKind::Input:
            return structural_mix(structural_hash_bytes(input_names_[r.a]) + 0xa678d9daf251c133ull);
        case NodeKind::Add:
        case NodeKind::Mul: {
            std::uint64_t ha = H(r.a), hb = H(r.b);
            // Operands are ordered by hash rather than by id, so x+y and y+x agree even where
            // their ids compare the other way.
            std::uint64_t lo = std::min(ha, hb), hi = std::max(ha, hb);
            std::uint64_t salt = r.kind == NodeKind::Add ? 0x44b05394719c3d48ull : 0xe2e7cd4df0e6b95dull;
            return structural_step(structural_mix(lo + salt), hi);
        }
        case NodeKind::Neg:
            return structural_mix(H(r.a) + 0x811f470770313572ull);
        case NodeKind::Powi:
            return structural_step(
                structural_mix(static_cast<std::uint64_t>(powi_exponent(r)) + 0x1f56c0c0ef7bb187ull), H(r.a));
        case NodeKind::Unary:
            return structural_step(structural_mix(r.op + 0xbd8e3a7a6ec62d9cull), H(r.a));
        case NodeKind::Binary:
            return structural_step(structural_step(structural_mix(r.op + 0x5bc5b433ee10a9b1ull), H(r.a)),
                                   H(r.b));
        case NodeKind::Cmp:
            return structural_step(structural_step(structural_mix(r.op + 0xf9fd2ded6d5b25c6ull), H(r.a)),
                                   H(r.b));
        case NodeKind::Select:
            return structural_step(structural_step(structural_mix(H(r.a) + 0x9834a7a6eca5a1dbull), H(r.b)),
                                   H(r.c));
        case NodeKind::Reduce:
            // A Reduce keeps its list at r.a with r.b entries.
            return over_list(structural_mix(r.op + 0x366c21606bf01df0ull), r.a, r.b);
        case NodeKind::Dot:
            // Left list at r.a and right list at r.c, both of length r.b; dot() computes the same
            // fold but keeps the left half per list.
            return over_list(over_list(kDotSeed, r.a, r.b), r.c, r.b);
        case NodeKind::Solve:
            // For a Solve, r.a is the component index and the shared list sits at r.b with r.c
            // entries.
            return over_list(structural_mix(r.a + 0x72db14d36a85161aull), r.b, r.c);
    }
    fail("structural hash of an unknown node kind");
}

// -- Store -------------------------------------------------------------------

namespace {

// Table hash over the raw record fields: kind in the low byte, op from bit 8, a from bit 16, then
// b in the high word and c in the low word. Unlike the structural hash, it uses ids directly.
std::uint64_t record_hash(const Node& r) {
    std::uint64_t h = static_cast<std::uint64_t>(r.kind) | (static_cast<std::uint64_t>(r.op) << 8);
    h = table_mix(h ^ (static_cast<std::uint64_t>(r.a) << 16));
    h = table_mix(h ^ ((static_cast<std::uint64_t>(r.b) << 32) | r.c));
    return h;
}

// A constant node is found by its value's bit pattern, which stands one to
// one for its pool index: one table lookup per constant.
std::uint64_t constant_key_hash(std::uint64_t bits) { return table_mix(bits ^ 0x2545f4914f6cdd1dull); }

// Four independent lanes, so that hashing a long list is not one chain of
// dependent multiplications; the table alone sees this hash.
std::uint64_t list_hash(std::span<const NodeId> ids) {
    // The list length seeds lane 0. Whole groups of four feed one id into each lane; for example,
    // six ids put ids 0 to 3 into lanes 0 to 3, and ids 4 and 5 into lane 0 with a different
    // multiplier.
    std::uint64_t lane[4] = {ids.size() + 0x51afd7ed558ccdull, 0x2545f4914f6cdd1dull, 0x9e3779b97f4a7c15ull,
                             0xbf58476d1ce4e5b9ull};
    std::size_t i = 0;
    for (; i + 4 <= ids.size(); i += 4)
        for (std::size_t k = 0; k < 4; ++k) lane[k] = (lane[k] ^ ids[i + k]) * 0xff51afd7ed558ccdull;
    for (; i < ids.size(); ++i) lane[0] = (lane[0] ^ ids[i]) * 0xc4ceb9fe1a85ec53ull;
    return table_mix(table_mix(lane[0] ^ (lane[1] >> 7)) ^ table_mix(lane[2] ^ (lane[3] >> 11)));
}

}  // namespace

// The zero and one constants are made before any other node, so the identity checks in add, mul
// and reduce always have them to compare against.
Graph::Graph() {
    constant(0.0);
    constant(1.0);
}

std::uint64_t Graph::hash(NodeId id) const {
    check_id(id);
    return hashes_[id];
}

double Graph::constant_value(NodeId id) const {
    const Node& n = node(id);
    check(n.kind == NodeKind::Const, "constant_value of a node that is not a constant");
    return constants_[n.a];
}

const std::string& Graph::input_name(std::uint32_t index) const {
    check_index("input index", index, input_names_.size());
    return input_names_[index];
}

// A hash hit is only trusted after full record equality; only a miss appends a new node.
NodeId Graph::intern(const Node& record) {
    std::uint64_t h = record_hash(record);
    NodeId found = node_table_.find(h, [&](std::uint32_t id) { return nodes_[id] == record; });
    if (found != kNoId) return found;
    return append(record, h);
}

NodeId Graph::append(const Node& record, std::uint64_t table_hash) {
    return append(record, table_hash, structural_hash(record));
}

// Ids must stay below kNoId, the value that find returns for "not found".
NodeId Graph::append(const Node& record, std::uint64_t table_hash, std::uint64_t sh) {
    check(nodes_.size() < kNoId, "graph node count exceeds 32 bits");
    NodeId id = static_cast<NodeId>(nodes_.size());
    nodes_.push_back(record);
    hashes_.push_back(sh);
    node_table_.insert(table_hash, id);
    return id;
}

std::pair<std::uint32_t, std::uint32_t> Graph::intern_list(std::span<const NodeId> ids) {
    return list_ranges_[intern_list_index(ids)];
}

// Two lists match only with the same length and the same ids in order. A new list's ids are
// validated before it is stored.
std::uint32_t Graph::intern_list_index(std::span<const NodeId> ids) {
    std::uint64_t h = list_hash(ids);
    std::uint32_t found = list_table_.find(h, [&](std::uint32_t index) {
        auto [start, len] = list_ranges_[index];
        return len == ids.size() && std::equal(ids.begin(), ids.end(), lists_.begin() + start);
    });
    if (found != kNoId) return found;
    for (NodeId id : ids) check_id(id);
    check(lists_.size() + ids.size() < kNoId, "operand-list arena exceeds 32 bits");
    // The ids may point into the arena itself, so copy before growing it.
    scratch_.assign(ids.begin(), ids.end());
    auto start = static_cast<std::uint32_t>(lists_.size());
    lists_.insert(lists_.end(), scratch_.begin(), scratch_.end());
    auto range = std::make_pair(start, static_cast<std::uint32_t>(scratch_.size()));
    const auto index = static_cast<std::uint32_t>(list_ranges_.size());
    list_table_.insert(h, index);
    list_ranges_.push_back(range);
    return index;
}

double Graph::canonical_value(double v) { return canonical(v); }

// -- Constructors --------------------------------------------------------------

NodeId Graph::constant(double value) {
    // Constants are keyed by bit pattern, not by value, so -0.0 and 0.0, or two NaN payloads, are
    // distinct nodes. They share node_table_ with every other record, so the match also checks the
    // kind.
    const std::uint64_t bits = f64_bits(value);
    const std::uint64_t h = constant_key_hash(bits);
    NodeId found = node_table_.find(h, [&](std::uint32_t id) {
        const Node& n = nodes_[id];
        return n.kind == NodeKind::Const && constant_bits_[n.a] == bits;
    });
    if (found != kNoId) return found;
    Node r;
    r.kind = NodeKind::Const;
    r.a = static_cast<std::uint32_t>(constants_.size());
    constants_.push_back(value);
    constant_bits_.push_back(bits);
    return append(r, h);
}

NodeId Graph::cached_constant(std::uint64_t key, double value) {
    // Every caller presents a value that is a function of its key, so a key
    // that is the value's own bit pattern always answers constant(value):
    // only the other keys (-0.0, NaN payloads) need remembering.
    if (key == f64_bits(value)) return constant(value);
    NodeId hit = constant_cache_.find(key);
    if (hit != kNoId) return hit;
    NodeId id = constant(value);
    constant_cache_.insert(key, id);
    return id;
}

// The first use of a name gives it the next input index; later uses find that index, and intern
// then returns the node made earlier.
NodeId Graph::input(std::string_view name) {
    std::string key(name);
    auto it = input_index_.find(key);
    std::uint32_t index;
    if (it != input_index_.end()) {
        index = it->second;
    } else {
        index = static_cast<std::uint32_t>(input_names_.size());
        input_names_.push_back(key);
        input_index_.emplace(std::move(key), index);
    }
    Node r;
    r.kind = NodeKind::Input;
    r.a = index;
    return intern(r);
}

NodeId Graph::add(NodeId x, NodeId y) {
    check_id(x);
    check_id(y);
    // These shortcuts compare node ids, so a constant equal to zero but stored as -0.0 is a
    // different node and goes on to the constant fold.
    if (x == kZero) return y;  // 0 + y = y
    if (y == kZero) return x;  // x + 0 = x
    if (is_const(x) && is_const(y)) return fold(constant_value(x) + constant_value(y));
    Node r;
    r.kind = NodeKind::Add;  // commutative: smaller id first
    // Sorting the ids makes add(x,y) and add(y,x) one record, hence one node.
    r.a = std::min(x, y);
    r.b = std::max(x, y);
    return intern(r);
}

NodeId Graph::mul(NodeId x, NodeId y) {
    check_id(x);
    check_id(y);
    // 0 * y = 0 even for infinite or NaN y: a deliberate trade of IEEE
    // exactness for simpler graphs and derivatives.
    if (x == kZero || y == kZero) return kZero;
    if (x == kOne) return y;  // 1 * y = y
    if (y == kOne) return x;  // x * 1 = x
    if (is_const(x) && is_const(y)) return fold(constant_value(x) * constant_value(y));
    Node r;
    r.kind = NodeKind::Mul;
    r.a = std::min(x, y);
    r.b = std::max(x, y);
    return intern(r);
}

NodeId Graph::neg(NodeId x) {
    const Node& n = node(x);
    if (x == kZero) return kZero;                                           // -0 is the zero node
    if (n.kind == NodeKind::Const) return fold(-constants_[n.a]);           // fold, canonical zero
    if (n.kind == NodeKind::Neg) return n.a;                                // --y = y
    Node r;
    r.kind = NodeKind::Neg;
    r.a = x;
    return intern(r);
}

// Loops instead of recursing while it merges nested powers. For example, powi(powi(y,3),4) sets
// x=y and n=12, then on the next pass builds Powi(y,12).
NodeId Graph::powi(NodeId x, std::int64_t n) {
    for (;;) {
        const Node xn = node(x);
        if (n == 1) return x;     // x^1 = x
        if (n == 0) return kOne;  // x^0 = 1, NaN included
        constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
        constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
        if (n < lo || n > hi) {
            // Beyond 32 bits the exponent becomes a real power.
            double k = static_cast<double>(n);
            // binary() turns a constant exponent back into powi only when its magnitude is at most
            // 64, so this exponent stays a real power.
            return binary(BinaryOp::Powf, x, cached_constant(f64_bits(k), k));
        }
        if (xn.kind == NodeKind::Const) {
            double c = constants_[xn.a];
            // A zero base with a negative exponent stays a node, so that no
            // infinity appears from folding.
            if (!(c == 0.0 && n < 0)) return fold(powi_value(c, static_cast<std::int32_t>(n)));
        }
        if (xn.kind == NodeKind::Powi) {
            // (y^d)^n = y^(d*n) while the product stays in 32 bits.
            std::int64_t d = powi_exponent(xn);
            std::int64_t product;
            // With d=65536 and n=65536 the product is 2^32, above the 32-bit range, so a new Powi
            // is built over the inner one.
            if (!__builtin_mul_overflow(d, n, &product) && product >= lo && product <= hi) {
                x = xn.a;
                n = product;
                continue;
            }
        }
        Node r;
        r.kind = NodeKind::Powi;
        r.a = x;
        // The 64-bit two's-complement exponent is split into halves, low in b and high in c; n=-2
        // gives b=0xFFFFFFFE and c=0xFFFFFFFF.
        auto bits = static_cast<std::uint64_t>(n);
        r.b = static_cast<std::uint32_t>(bits);
        r.c = static_cast<std::uint32_t>(bits >> 32);
        return intern(r);
    }
}

NodeId Graph::unary(UnaryOp op, NodeId x) {
    // A zero result, -0.0 included, is stored as the 0.0 constant.
    auto fold_const = [&](NodeId c, NodeId* out) {
        double v = eval_unary(op, constant_value(c));
        if (v != v) return false;  // a NaN result is not folded: the node is built
        *out = constant(v == 0.0 ? 0.0 : v);
        return true;
    };
    NodeId folded;
    if (is_const(x) && fold_const(x, &folded)) return folded;
    if (op == UnaryOp::Abs) {
        // |-y| = |y|, through a chain of negations.
        if (kind(x) == NodeKind::Neg) {
            while (kind(x) == NodeKind::Neg) x = node(x).a;
            // After every negation is stripped, the inner node may be a constant that now folds;
            // otherwise Abs is built over the stripped operand.
            if (is_const(x) && fold_const(x, &folded)) return folded;
        }
        // |sqrt y| = sqrt y and ||y|| = |y|: both are never negative.
        const Node& xn = node(x);
        if (xn.kind == NodeKind::Unary &&
            (xn.op == static_cast<std::uint8_t>(UnaryOp::Sqrt) || xn.op == static_cast<std::uint8_t>(UnaryOp::Abs)))
            return x;
    }
    Node r;
    r.kind = NodeKind::Unary;
    r.op = static_cast<std::uint8_t>(op);
    r.a = x;
    return intern(r);
}

NodeId Graph::binary(BinaryOp op, NodeId x, NodeId y) {
    check_id(x);
    const Node& yn = node(y);
    if (op == BinaryOp::Powf) {
        if (y == kZero) return kOne;  // x^0 = 1
        if (y == kOne) return x;      // x^1 = x
        if (yn.kind == NodeKind::Const) {
            // A small integral exponent becomes an integer power.
            double c = constants_[yn.a];
            // c=3.0 becomes powi(x,3); c=2.5 and c=70.0 stay Powf. c=-0.0 passes the integral
            // test, but k=0 does not reproduce its bits, so it also stays Powf.
            if (std::fabs(c) <= 64.0 && c - std::trunc(c) == 0.0) {
                auto k = static_cast<std::int64_t>(c);
                if (f64_bits(static_cast<double>(k)) == f64_bits(c)) return powi(x, k);
            }
        }
    }
    if (op == BinaryOp::Polygamma) {
        // Orders 0 and 1 are the catalogue's digamma and trigamma.
        if (x == kZero) return unary(UnaryOp::Digamma, y);
        if (x == kOne) return unary(UnaryOp::Trigamma, y);
    }
    if (is_const(x) && is_const(y)) {
        double v = eval_binary(op, constant_value(x), constant_value(y));
        // Zero results become the 0.0 constant, as in unary.
        if (v == v) return constant(v == 0.0 ? 0.0 : v);  // NaN results are not folded
    }
    Node r;
    r.kind = NodeKind::Binary;
    r.op = static_cast<std::uint8_t>(op);
    r.a = x;
    r.b = y;
    return intern(r);
}

NodeId Graph::cmp(CmpOp op, NodeId x, NodeId y) {
    check_id(x);
    check_id(y);
    if (is_const(x) && is_const(y))
        return eval_cmp(op, constant_value(x), constant_value(y)) != 0.0 ? kOne : kZero;
    Node r;
    r.kind = NodeKind::Cmp;  // no reordering, no canonical direction
    r.op = static_cast<std::uint8_t>(op);
    r.a = x;
    r.b = y;
    return intern(r);
}

NodeId Graph::select(NodeId cond, NodeId then_, NodeId else_) {
    check_id(then_);
    check_id(else_);
    if (is_const(cond)) return constant_value(cond) != 0.0 ? then_ : else_;  // NaN selects then
    // When both branches are the same node, the condition is dropped whatever its value.
    if (then_ == else_) return then_;
    Node r;
    r.kind = NodeKind::Select;
    r.a = cond;
    r.b = then_;
    r.c = else_;
    return intern(r);
}

NodeId Graph::reduce(ReduceOp op, std::span<const NodeId> list) {
    std::vector<NodeId> kept;
    kept.reserve(list.size() + 1);
    // Min and Max are never folded. An empty Min is +infinity and an empty Max is -infinity.
    if (op == ReduceOp::Min || op == ReduceOp::Max) {
        for (NodeId id : list) check_id(id);
        kept.assign(list.begin(), list.end());  // no folding, duplicates kept
        if (kept.empty()) return constant(op == ReduceOp::Min ? std::numeric_limits<double>::infinity()
                                                              : -std::numeric_limits<double>::infinity());
    } else {
        const bool sum = op == ReduceOp::Sum;
        const NodeId identity = sum ? kZero : kOne;
        bool folded = false;
        double value = 0.0;
        for (NodeId id : list) {
            check_id(id);
            // Only the zero node ends a product here. A -0.0 constant is folded as a value and is
            // caught below by value == 0.0.
            if (!sum && id == kZero) return kZero;  // a zero factor ends the product
            if (id == identity) continue;
            // All constants merge into one value in list order, for example product(x, 2, 3) keeps
            // x and one constant 6, and sum(x, 2, -2) reduces to 0 and returns x alone.
            if (is_const(id)) {
                double c = constants_[nodes_[id].a];
                if (!folded)
                    value = c;
                else
                    value = canonical(sum ? value + c : value * c);
                folded = true;
                continue;
            }
            kept.push_back(id);
        }
        if (folded) {
            if (sum) {
                if (!(value == 0.0)) kept.push_back(constant(value));
            } else {
                if (value == 0.0) return kZero;
                if (!(value == 1.0)) kept.push_back(constant(value));
            }
        }
        if (kept.empty()) return identity;
    }
    // One surviving operand is returned as it is, with no Reduce node.
    if (kept.size() == 1) return kept[0];
    // Operand order by (structural hash, id): independent of how the user
    // ordered the operands, so the fold order is too.
    auto less = [&](NodeId p, NodeId q) {
        std::uint64_t hp = hashes_[p], hq = hashes_[q];
        return hp != hq ? hp < hq : p < q;
    };
    // Both branches sort with the same strict total order, ties broken by id, so the result does
    // not depend on which branch runs.
    if (kept.size() <= 20) {
        for (std::size_t i = 1; i < kept.size(); ++i) {
            NodeId v = kept[i];
            std::size_t j = i;
            for (; j > 0 && less(v, kept[j - 1]); --j) kept[j] = kept[j - 1];
            kept[j] = v;
        }
    } else {
        std::sort(kept.begin(), kept.end(), less);
    }
    // The list is interned after sorting, so the same operands in any order reach the same list
    // and the same node.
    auto [start, len] = intern_list(kept);
    Node r;
    r.kind = NodeKind::Reduce;
    r.op = static_cast<std::uint8_t>(op);
    r.a = start;
    r.b = len;
    return intern(r);
}

NodeId Graph::dot(std::span<const NodeId> left, std::span<const NodeId> right) {
    check(left.size() == right.size(), "dot: operand lists differ in length");
    if (left.empty()) return kZero;
    // A one-term dot product is an ordinary multiplication.
    if (left.size() == 1) return mul(left[0], right[0]);
    // Each side is interned on its own: the products of one matrix row with
    // many columns (or one column with many rows) share that row's list.
    // Interning the left side may move the arena, which `right` may view.
    const std::vector<NodeId> right_copy(right.begin(), right.end());
    const std::uint32_t left_index = intern_list_index(left);
    const auto [left_start, len] = list_ranges_[left_index];
    const std::uint32_t right_index = intern_list_index(right_copy);
    const std::uint32_t right_start = list_ranges_[right_index].first;
    Node r;
    r.kind = NodeKind::Dot;
    // The op byte flags whether each side consists only of constants; list_all_constant caches the
    // answer per list.
    r.op = static_cast<std::uint8_t>((list_all_constant(left_index) ? kDotLeftConstant : 0) |
                                     (list_all_constant(right_index) ? kDotRightConstant : 0));
    r.a = left_start;
    r.b = len;
    r.c = right_start;
    const std::uint64_t h = record_hash(r);
    // The record is looked up here instead of through intern, so the structural hash, the costly
    // part, is only computed on a miss.
    const NodeId found = node_table_.find(h, [&](std::uint32_t id) { return nodes_[id] == r; });
    if (found != kNoId) return found;
    // The structural hash folds the left factors, then the right ones. One
    // left list (a matrix column in a reverse sweep) meets many right lists,
    // so its part of the fold is kept per list.
    if (dot_left_fold_.size() <= left_index) dot_left_fold_.resize(list_ranges_.size(), kNoFold);
    std::uint64_t& fold = dot_left_fold_[left_index];
    if (fold == kNoFold) fold = fold_list(kDotSeed, left_start, len);
    // Continues the cached left fold over the right list, matching the Dot case of
    // structural_hash.
    return append(r, h, fold_list(fold, right_start, len));
}

// The cache holds 0 when unknown, 1 when some entry is not a constant and 2 when all are. Interned
// lists never change, so an answer stays valid.
bool Graph::list_all_constant(std::uint32_t index) {
    if (list_constant_.size() <= index) list_constant_.resize(list_ranges_.size(), 0);
    std::uint8_t& known = list_constant_[index];
    if (known == 0) {
        const auto [start, len] = list_ranges_[index];
        bool all = true;
        for (std::uint32_t i = 0; i < len && all; ++i) all = nodes_[lists_[start + i]].kind == NodeKind::Const;
        known = all ? 2 : 1;
    }
    return known == 2;
}

std::vector<NodeId> Graph::solve(std::span<const NodeId> matrix, std::span<const NodeId> rhs) {
    const std::size_t n = rhs.size();
    check(matrix.size() == n * n, "solve: a square matrix over the right-hand side");
    std::vector<NodeId> x;
    if (n == 0) return x;
    // A 1x1 system is rhs times matrix^-1; a zero constant matrix stays a Powi node, since powi
    // does not fold zero to a negative power.
    if (n == 1) {
        NodeId inv = powi(matrix[0], -1);
        x.push_back(mul(rhs[0], inv));
        return x;
    }
    std::vector<NodeId> all;
    all.reserve(n * n + n);
    all.insert(all.end(), matrix.begin(), matrix.end());
    all.insert(all.end(), rhs.begin(), rhs.end());
    // The matrix entries and then the right-hand side form one list of n*n+n ids, so for n=2 each
    // of the two Solve nodes refers to the same six-entry list, and solving the same system again
    // yields the same nodes.
    auto [start, len] = intern_list(all);
    x.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        Node r;
        r.kind = NodeKind::Solve;
        r.a = static_cast<std::uint32_t>(i);
        r.b = start;
        r.c = len;
        x.push_back(intern(r));
    }
    return x;
}

}  // namespace vantu
