// The graph store: sharing, the construction rules in their order, and the
// structural hash (expected hashes computed independently from the written
// recipe).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "graph/error.hpp"
#include "graph/graph.hpp"
#include "graph/semantics.hpp"
#include "graph/transplant.hpp"
#include "graph_eval.hpp"

using namespace vantu;

namespace {

// Positive infinity, used to build the inf and -inf constants whose sum and whose product with
// zero test the fold rules.
constexpr double kInf = std::numeric_limits<double>::infinity();
// A NaN built from a fixed bit pattern, so tests that compare constants by bits see one exact
// payload.
const double kNaN = f64_from_bits(0x7ff8000000000000ull);

// Fixture: each test starts from a graph that already holds the preset constants and the inputs x,
// y and z.
struct GraphTest : ::testing::Test {
    Graph g;
    NodeId x = g.input("x");
    NodeId y = g.input("y");
    NodeId z = g.input("z");

    // True only when the node is a Const whose stored double has exactly the bits of v; comparing
    // bits rather than values lets -0.0 differ from 0.0 and lets a NaN match itself.
    bool is_const_value(NodeId id, double v) const {
        return g.kind(id) == NodeKind::Const && f64_bits(g.constant_value(id)) == f64_bits(v);
    }
};

}  // namespace

TEST_F(GraphTest, FreshGraphAndConstants) {
    Graph fresh;
    // A new graph already holds two nodes, the constants 0.0 and 1.0 with ids 0 and 1, so asking
    // for either value returns one of them and adds no node.
    EXPECT_EQ(fresh.n_nodes(), 2u);
    EXPECT_EQ(fresh.constant(0.0), 0u);
    EXPECT_EQ(fresh.constant(1.0), 1u);
    NodeId minus_zero = fresh.constant(-0.0);
    EXPECT_EQ(minus_zero, 2u);  // keyed by bit pattern, not by value
    // Two NaNs with different payloads are different constants.
    EXPECT_NE(fresh.constant(f64_from_bits(0x7ff8000000000001ull)), fresh.constant(kNaN));
    // The constant-node cache answers by the presented key.
    NodeId c = fresh.cached_constant(f64_bits(-0.0), 0.0);
    // With the key of -0.0 and a value of 0.0 the answer is node 0, not node 2 that constant(-0.0)
    // returned above.
    EXPECT_EQ(c, 0u);
    // The same key with a different value still gives node 0, so the value argument does not
    // change the answer for this key.
    EXPECT_EQ(fresh.cached_constant(f64_bits(-0.0), 5.0), 0u);
}

// Inputs are interned by name: asking for "x" again returns the existing node and the node count
// stays the same.
TEST_F(GraphTest, InputsAreIdentifiedByName) {
    std::size_t before = g.n_nodes();
    EXPECT_EQ(g.input("x"), x);
    EXPECT_EQ(g.n_nodes(), before);
    EXPECT_EQ(g.n_inputs(), 3u);
    // An Input node's a field holds the index that input_name maps back to the name.
    EXPECT_EQ(g.input_name(g.node(z).a), "z");
}

TEST_F(GraphTest, AddMulNeg) {
    // Add is made commutative at construction, so both argument orders give one shared node.
    EXPECT_EQ(g.add(x, y), g.add(y, x));
    EXPECT_EQ(g.add(x, g.zero()), x);
    EXPECT_EQ(g.add(g.zero(), x), x);
    NodeId inf = g.constant(kInf);
    EXPECT_EQ(g.mul(inf, g.zero()), g.zero());  // 0 * inf folds to zero by rule
    EXPECT_EQ(g.mul(g.one(), x), x);
    // Two constant operands fold to a new Const; 2 + 3 is checked by bits to be exactly 5.0.
    EXPECT_TRUE(is_const_value(g.add(g.constant(2.0), g.constant(3.0)), 5.0));
    // Canonical folds: -0.0 and NaN results.
    EXPECT_EQ(g.add(g.constant(-0.0), g.constant(-0.0)), g.zero());
    // inf + -inf gives NaN, and the folded constant carries kNaN's exact bits.
    EXPECT_TRUE(is_const_value(g.add(inf, g.constant(-kInf)), kNaN));
    // x + x is not rewritten: it stays an Add whose two operands are both x.
    NodeId xx = g.add(x, x);
    EXPECT_EQ(g.node(xx).kind, NodeKind::Add);
    EXPECT_EQ(g.node(xx).a, x);
    EXPECT_EQ(g.node(xx).b, x);
    // Double negation cancels, negating zero gives zero, and negating a constant folds to the
    // negated value.
    EXPECT_EQ(g.neg(g.neg(x)), x);
    EXPECT_EQ(g.neg(g.zero()), g.zero());
    EXPECT_TRUE(is_const_value(g.neg(g.constant(2.0)), -2.0));
    // constant(-0.0) is a node of its own, and negating it folds to +0.0, which is the zero node.
    EXPECT_EQ(g.neg(g.constant(-0.0)), g.zero());
}

TEST_F(GraphTest, Powers) {
    // Nested powers merge: (x^2)^3 becomes one Powi on x whose exponent is the product, 6.
    NodeId p6 = g.powi(g.powi(x, 2), 3);
    EXPECT_EQ(g.node(p6).kind, NodeKind::Powi);
    EXPECT_EQ(g.node(p6).a, x);
    EXPECT_EQ(powi_exponent(g.node(p6)), 6);
    // An exponent of 0 gives the one node and an exponent of 1 returns the base itself.
    EXPECT_EQ(g.powi(g.powi(x, 2), 0), g.one());
    EXPECT_EQ(g.powi(x, 1), x);
    EXPECT_EQ(g.node(g.powi(g.zero(), -1)).kind, NodeKind::Powi);  // no fold to inf
    // A constant base folds even with a negative exponent: 2^-2 is 0.25.
    EXPECT_TRUE(is_const_value(g.powi(g.constant(2.0), -2), 0.25));
    // Nested exponents whose product leaves 32 bits stay nested.
    NodeId big = g.powi(g.powi(x, 1 << 20), 1 << 20);
    // 2^20 times 2^20 is 2^40, which does not fit in 32 bits, so the outer Powi keeps the inner
    // Powi as its operand.
    EXPECT_EQ(g.node(g.node(big).a).kind, NodeKind::Powi);
    // Beyond 32 bits the power becomes Powf with the exponent as a constant.
    NodeId p40 = g.powi(x, std::int64_t{1} << 40);
    ASSERT_EQ(g.node(p40).kind, NodeKind::Binary);
    EXPECT_EQ(g.node(p40).op, static_cast<std::uint8_t>(BinaryOp::Powf));
    // The exponent constant is 2^40 = 1099511627776, stored exactly as a double.
    EXPECT_TRUE(is_const_value(g.node(p40).b, 1099511627776.0));

    // Powf with an integral constant exponent becomes Powi: 3, 64 and -2 give the same nodes that
    // powi builds.
    EXPECT_EQ(g.binary(BinaryOp::Powf, x, g.constant(3.0)), g.powi(x, 3));
    EXPECT_EQ(g.binary(BinaryOp::Powf, x, g.constant(64.0)), g.powi(x, 64));
    EXPECT_EQ(g.binary(BinaryOp::Powf, x, g.constant(-2.0)), g.powi(x, -2));
    // 65 is outside the range that converts and 2.5 is not integral, so both stay Binary; -0.0
    // also stays Binary, while +0.0 gives one and 1.0 gives x.
    EXPECT_EQ(g.node(g.binary(BinaryOp::Powf, x, g.constant(65.0))).kind, NodeKind::Binary);
    EXPECT_EQ(g.node(g.binary(BinaryOp::Powf, x, g.constant(2.5))).kind, NodeKind::Binary);
    EXPECT_EQ(g.node(g.binary(BinaryOp::Powf, x, g.constant(-0.0))).kind, NodeKind::Binary);
    EXPECT_EQ(g.binary(BinaryOp::Powf, x, g.zero()), g.one());
    EXPECT_EQ(g.binary(BinaryOp::Powf, x, g.one()), x);
}

TEST_F(GraphTest, UnaryAndBinaryFolds) {
    // The own logarithm is never NaN, so ln(-1) folds.
    EXPECT_TRUE(is_const_value(g.unary(UnaryOp::Ln, g.constant(-1.0)), f64_from_bits(0xc05144f69ff9ffc4ull)));
    // NaN results are not folded.
    NodeId asin2 = g.unary(UnaryOp::Asin, g.constant(2.0));
    // asin(2) is NaN, so the Unary node is kept instead of being folded.
    EXPECT_EQ(g.node(asin2).kind, NodeKind::Unary);
    // sin(0) folds to 0.0, which is the shared zero node.
    EXPECT_EQ(g.unary(UnaryOp::Sin, g.zero()), g.zero());
    EXPECT_EQ(g.unary(UnaryOp::Ceil, g.constant(-0.5)), g.zero());  // -0.0 folds to +0.0
    NodeId abs_x = g.unary(UnaryOp::Abs, x);
    // Abs ignores sign: three negations reduce to a single negation of x, and abs of that is
    // abs(x)'s node.
    EXPECT_EQ(g.unary(UnaryOp::Abs, g.neg(g.neg(g.neg(x)))), abs_x);
    // abs is idempotent, and a Sqrt result counts as already non-negative, so abs(sqrt x) and
    // abs(-sqrt x) both return sqrt x.
    EXPECT_EQ(g.unary(UnaryOp::Abs, abs_x), abs_x);
    NodeId sq = g.unary(UnaryOp::Sqrt, x);
    EXPECT_EQ(g.unary(UnaryOp::Abs, sq), sq);
    EXPECT_EQ(g.unary(UnaryOp::Abs, g.neg(sq)), sq);
    // The folded Mod takes the sign of the dividend: -7 mod 3 gives -1, not 2.
    EXPECT_TRUE(is_const_value(g.binary(BinaryOp::Mod, g.constant(-7.0), g.constant(3.0)), -1.0));
    // Mod by zero would give NaN, so the node stays Binary.
    EXPECT_EQ(g.node(g.binary(BinaryOp::Mod, g.constant(1.0), g.zero())).kind, NodeKind::Binary);
    // Atan2 is not commutative: the two argument orders make distinct nodes.
    EXPECT_NE(g.binary(BinaryOp::Atan2, x, y), g.binary(BinaryOp::Atan2, y, x));
}

TEST_F(GraphTest, ComparisonsAndSelect) {
    NodeId nan = g.constant(kNaN);
    // Comparisons of constants fold to one or zero; with NaN, Ne is true and Eq is false.
    EXPECT_EQ(g.cmp(CmpOp::Ne, nan, nan), g.one());
    EXPECT_EQ(g.cmp(CmpOp::Eq, nan, nan), g.zero());
    // Gt(x, y) and Lt(y, x) are not rewritten into a single form.
    EXPECT_NE(g.cmp(CmpOp::Gt, x, y), g.cmp(CmpOp::Lt, y, x));
    // A constant condition picks a branch: NaN counts as true and zero as false.
    EXPECT_EQ(g.select(nan, x, y), x);
    EXPECT_EQ(g.select(g.zero(), x, y), y);
    NodeId c = g.cmp(CmpOp::Gt, x, y);
    // Equal branches make the condition irrelevant, so the result is that branch.
    EXPECT_EQ(g.select(c, x, x), x);
    EXPECT_EQ(g.node(g.select(c, x, y)).kind, NodeKind::Select);
}

TEST_F(GraphTest, Reductions) {
    NodeId one = g.one();
    // The constants 1, 2 and 0 fold into one constant 3, leaving x, y and 3 as the operands.
    NodeId s = g.reduce(ReduceOp::Sum, std::vector<NodeId>{x, one, y, g.constant(2.0), g.zero()});
    ASSERT_EQ(g.node(s).kind, NodeKind::Reduce);
    auto ops = g.operands(s);
    ASSERT_EQ(ops.size(), 3u);
    NodeId three = g.constant(3.0);
    std::vector<NodeId> members(ops.begin(), ops.end());
    EXPECT_TRUE(std::is_permutation(members.begin(), members.end(), std::vector<NodeId>{x, y, three}.begin()));
    // Reduce operands are stored in strictly increasing order of structural hash.
    for (std::size_t i = 1; i < members.size(); ++i) EXPECT_LT(g.hash(members[i - 1]), g.hash(members[i]));

    // Constant factors fold: 2 * 0.5 = 1 drops out, leaving a single operand, which is returned as
    // is.
    EXPECT_EQ(g.reduce(ReduceOp::Product, std::vector<NodeId>{x, g.constant(2.0), g.constant(0.5)}), x);
    // A zero factor absorbs x, so the whole product is the zero node.
    EXPECT_EQ(g.reduce(ReduceOp::Product, std::vector<NodeId>{x, g.zero()}), g.zero());
    // 1e-200 * 1e-200 underflows to 0.0, so the folded factor is zero and the product collapses to
    // zero.
    EXPECT_EQ(g.reduce(ReduceOp::Product, std::vector<NodeId>{x, g.constant(1e-200), g.constant(1e-200)}), g.zero());
    // Sum keeps duplicate operands: x + x has two operands, not one.
    EXPECT_EQ(g.operands(g.reduce(ReduceOp::Sum, std::vector<NodeId>{x, x})).size(), 2u);
    EXPECT_EQ(g.reduce(ReduceOp::Max, std::vector<NodeId>{x}), x);
    // Empty lists give the identity of each op: zero for Sum and one for Product.
    EXPECT_EQ(g.reduce(ReduceOp::Sum, std::vector<NodeId>{}), g.zero());
    EXPECT_EQ(g.reduce(ReduceOp::Product, std::vector<NodeId>{}), g.one());
    // Constants cancelling to zero leave nothing behind; a NaN is kept.
    EXPECT_EQ(g.reduce(ReduceOp::Sum, std::vector<NodeId>{x, g.constant(2.0), g.constant(-2.0)}), x);
    // The NaN constant is kept as an operand, so a Reduce node remains.
    NodeId with_nan = g.reduce(ReduceOp::Sum, std::vector<NodeId>{x, g.constant(kNaN)});
    EXPECT_EQ(g.node(with_nan).kind, NodeKind::Reduce);
    // Min and Max keep duplicates and constants.
    EXPECT_EQ(g.operands(g.reduce(ReduceOp::Min, std::vector<NodeId>{x, x, g.one()})).size(), 3u);
    // The operand order does not depend on the order given.
    EXPECT_EQ(g.reduce(ReduceOp::Max, std::vector<NodeId>{z, y, x}), g.reduce(ReduceOp::Max, std::vector<NodeId>{x, z, y}));
    // Long lists (general sort) order the same way as short ones.
    std::vector<NodeId> many;
    // Forty inputs named v0 to v39 make a list long enough for the general sort.
    for (int i = 0; i < 40; ++i) {
        std::string name = std::to_string(i);
        name.insert(0, 1, 'v');
        many.push_back(g.input(name));
    }
    auto long_ops = g.operands(g.reduce(ReduceOp::Sum, many));
    // The long list must meet the same strictly increasing hash order as the short one.
    for (std::size_t i = 1; i < long_ops.size(); ++i) EXPECT_LT(g.hash(long_ops[i - 1]), g.hash(long_ops[i]));
}

TEST_F(GraphTest, DotAndSolve) {
    // A one-term dot is built as a plain product, and an empty dot is zero.
    EXPECT_EQ(g.dot(std::vector<NodeId>{x}, std::vector<NodeId>{y}), g.mul(x, y));
    EXPECT_EQ(g.dot(std::vector<NodeId>{}, std::vector<NodeId>{}), g.zero());
    // Two terms stay a Dot, and its operands read the whole left side, then the whole right side.
    NodeId d = g.dot(std::vector<NodeId>{x, y}, std::vector<NodeId>{y, x});
    EXPECT_EQ(g.node(d).kind, NodeKind::Dot);
    auto dops = g.operands(d);
    EXPECT_EQ(std::vector<NodeId>(dops.begin(), dops.end()), (std::vector<NodeId>{x, y, y, x}));
    auto one = g.solve(std::vector<NodeId>{x}, std::vector<NodeId>{y});
    ASSERT_EQ(one.size(), 1u);
    // Solving the 1x1 system with entry x and right-hand value y gives y * x^-1.
    EXPECT_EQ(one[0], g.mul(y, g.powi(x, -1)));
    EXPECT_TRUE(g.solve(std::vector<NodeId>{}, std::vector<NodeId>{}).empty());
    // Four matrix entries and two right-hand values give one node per unknown, created with
    // consecutive ids.
    auto sol = g.solve(std::vector<NodeId>{x, y, y, x}, std::vector<NodeId>{g.one(), z});
    ASSERT_EQ(sol.size(), 2u);
    EXPECT_EQ(sol[1], sol[0] + 1);
    // Equal operand lists share one arena range.
    EXPECT_EQ(g.node(sol[0]).b, g.node(sol[1]).b);
    // Solving the same system again returns the same nodes and leaves the list arena the same
    // size.
    std::size_t arena = g.list_arena_size();
    EXPECT_EQ(g.solve(std::vector<NodeId>{x, y, y, x}, std::vector<NodeId>{g.one(), z}), sol);
    EXPECT_EQ(g.list_arena_size(), arena);
    // Lengths must match: dot needs sides of equal length, and solve needs n*n entries for n
    // right-hand values, not 3 for 2.
    EXPECT_THROW(g.dot(std::vector<NodeId>{x}, std::vector<NodeId>{}), InternalError);
    EXPECT_THROW(g.solve(std::vector<NodeId>{x, y, z}, std::vector<NodeId>{x, y}), InternalError);
}

// A Dot keeps its two sides as separate interned lists: the products of one
// row with many columns store the row once, the operand view reads the left
// side then the right one, and a side may be a view of the arena itself.
TEST_F(GraphTest, DotSidesAreSharedLists) {
    // Six row inputs r0 to r5 and six column inputs c0 to c5.
    std::vector<NodeId> row, cols;
    for (int k = 0; k < 6; ++k) {
        row.push_back(g.input("r" + std::to_string(k)));
        cols.push_back(g.input("c" + std::to_string(k)));
    }
    const NodeId d0 = g.dot(row, cols);
    const std::size_t arena = g.list_arena_size();
    std::vector<NodeId> other(cols.rbegin(), cols.rend());
    // The reversed columns are a new list, so the arena grows by six entries.
    const NodeId d1 = g.dot(row, other);
    EXPECT_EQ(g.list_arena_size(), arena + other.size());  // the row is not stored again
    // Both dots hold the same a value because the row is interned only once.
    EXPECT_EQ(g.node(d0).a, g.node(d1).a);
    const Operands ops = g.operands(d1);
    ASSERT_EQ(ops.size(), 12u);
    std::vector<NodeId> seen(ops.begin(), ops.end());
    for (std::uint32_t i = 0; i < ops.size(); ++i) {
        EXPECT_EQ(seen[i], i < 6 ? row[i] : other[i - 6]);
        EXPECT_EQ(ops[i], seen[i]);
    }
    // Sides viewed straight from the arena, which interning may grow.
    const Node& n1 = g.node(d1);
    // list(n1.a, n1.b) reads the row and list(n1.c, n1.b) reads the reversed columns, as the
    // checks below confirm; the left side is copied out before dot is called.
    const std::vector<NodeId> left(g.list(n1.a, n1.b).begin(), g.list(n1.a, n1.b).end());
    // The right side is passed as a view into the arena, while dot interns the other side.
    const NodeId d2 = g.dot(g.list(n1.c, n1.b), left);
    const Operands ops2 = g.operands(d2);
    for (std::uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(ops2[i], other[i]);
        EXPECT_EQ(ops2[6 + i], row[i]);
    }
    // The structural hash reads the operands in order, left side first.
    Graph h;
    // A separate graph builds the same dot from inputs with the same names, so equal hashes show
    // the hash follows structure and names, not node ids.
    std::vector<NodeId> hl, hr;
    for (int k = 0; k < 6; ++k) hl.push_back(h.input("r" + std::to_string(k)));
    for (int k = 5; k >= 0; --k) hr.push_back(h.input("c" + std::to_string(k)));
    EXPECT_EQ(h.hash(h.dot(hl, hr)), g.hash(d1));
    // Swapping the two sides changes the hash, because the left side is read first.
    EXPECT_NE(g.hash(d1), g.hash(d2));
    // Walks for non-constant nodes skip a side of constants only.
    const std::vector<NodeId> consts = {g.constant(2.0), g.constant(3.0), g.constant(5.0)};
    const std::vector<NodeId> mixed = {row[0], g.constant(7.0), row[1]};
    const std::vector<NodeId> some = {row[0], row[1], row[2]};
    // Each case holds a dot, the op flags expected on it, and the factors that walk_operands
    // should yield.
    struct Case {
        NodeId dot;
        std::uint8_t flags;
        std::vector<NodeId> walked;
    };
    // A side made only of constants sets its flag and is skipped by the walk; a mixed side is
    // walked whole, constant included; two constant sides leave nothing to walk.
    const Case cases[] = {
        {g.dot(consts, some), kDotLeftConstant, some},
        {g.dot(some, consts), kDotRightConstant, some},
        {g.dot(mixed, some), 0, {row[0], g.constant(7.0), row[1], row[0], row[1], row[2]}},
        {g.dot(consts, consts), kDotLeftConstant | kDotRightConstant, {}},
    };
    // One list on both sides, and a right side stored just before the left
    // one: the operand view still reads n left, then n right factors.
    const std::vector<NodeId> fresh_right = {row[3], row[4]}, fresh_left = {row[5], row[3]};
    // fresh_right is interned first, so it sits in the arena just before fresh_left, which dot
    // interns next.
    g.intern_list(fresh_right);
    const NodeId same = g.dot(some, some), adjacent = g.dot(fresh_left, fresh_right);
    const Operands so = g.operands(same), ao = g.operands(adjacent);
    const std::vector<NodeId> twice = {row[0], row[1], row[2], row[0], row[1], row[2]};
    EXPECT_EQ(std::vector<NodeId>(so.begin(), so.end()), twice);
    EXPECT_EQ(std::vector<NodeId>(ao.begin(), ao.end()), (std::vector<NodeId>{row[5], row[3], row[3], row[4]}));
    for (const Case& c : cases) {
        EXPECT_EQ(g.node(c.dot).op, c.flags);
        const Operands w = g.walk_operands(c.dot);
        EXPECT_EQ(std::vector<NodeId>(w.begin(), w.end()), c.walked);
        // Whatever the walk skips, operands still reports all six factors.
        EXPECT_EQ(g.operands(c.dot).size(), 6u);
    }
}

TEST_F(GraphTest, RebuildingAddsNothing) {
    // Builds a product of a and a^-1 together with x; the lambda runs twice.
    auto build = [&] {
        NodeId a = g.add(g.mul(x, y), g.unary(UnaryOp::Sin, z));
        return g.reduce(ReduceOp::Product, std::vector<NodeId>{a, g.powi(a, -1), x});
    };
    NodeId first = build();
    std::size_t n = g.n_nodes();
    // The second build returns the same root and adds no nodes, because each construction step
    // finds its existing node.
    EXPECT_EQ(build(), first);
    EXPECT_EQ(g.n_nodes(), n);
}

TEST_F(GraphTest, BadIdsAreInternalErrors) {
    // Ids past the end of the graph throw InternalError, whether they are node ids or input
    // indices.
    EXPECT_THROW(g.add(x, 1000), InternalError);
    EXPECT_THROW(g.node(1000), InternalError);
    EXPECT_THROW(g.input_name(99), InternalError);
}

TEST(StructuralHash, MatchesTheRecipe) {
    Graph g;
    NodeId x = g.input("x");
    NodeId y = g.input("y");
    NodeId z = g.input("z");
    // Fixed expected values: any change to the hash recipe or to the fold rules changes these.
    EXPECT_EQ(g.hash(g.zero()), 0x916e274aadc059d7ull);
    EXPECT_EQ(g.hash(g.one()), 0x806244c54b90d6c6ull);
    EXPECT_EQ(g.hash(g.constant(-0.0)), 0x24de9b1020911363ull);
    EXPECT_EQ(g.hash(x), 0x9db4846e5317f79dull);
    EXPECT_EQ(g.hash(g.input("")), 0x756d0a56bf2c8a48ull);
    EXPECT_EQ(g.hash(g.input("a_long_name")), 0xa5aa473fd295030dull);
    EXPECT_EQ(g.hash(g.add(x, y)), 0x0ef3242af5a931deull);
    EXPECT_EQ(g.hash(g.mul(y, x)), 0x6d742617198e71fbull);
    EXPECT_EQ(g.hash(g.neg(x)), 0xf89de11917f38e54ull);
    EXPECT_EQ(g.hash(g.powi(x, -1)), 0x33a0bb8f485b759eull);
    EXPECT_EQ(g.hash(g.unary(UnaryOp::Sin, x)), 0xb25aefdfa8ac50f8ull);
    EXPECT_EQ(g.hash(g.binary(BinaryOp::Atan2, x, y)), 0x9aee4ea0d51383d6ull);
    NodeId gt = g.cmp(CmpOp::Gt, x, y);
    EXPECT_EQ(g.hash(gt), 0xb3b0236f897e50a1ull);
    EXPECT_EQ(g.hash(g.select(gt, x, y)), 0x3973713b1c332d81ull);
    EXPECT_EQ(g.hash(g.dot(std::vector<NodeId>{x, y}, std::vector<NodeId>{y, x})), 0x34af6bc5047c874eull);
    auto sol = g.solve(std::vector<NodeId>{x, y, y, x}, std::vector<NodeId>{g.one(), g.constant(2.0)});
    EXPECT_EQ(g.hash(sol[1]), 0xbf40b4c152b552eeull);
    // The hash decides the operand order of a reduction.
    NodeId c3 = g.constant(3.0);
    NodeId s = g.reduce(ReduceOp::Sum, std::vector<NodeId>{x, y, z, c3});
    auto ops = g.operands(s);
    // The hash sets the operand order, here c3, y, x, z, which differs from the order given.
    EXPECT_EQ(std::vector<NodeId>(ops.begin(), ops.end()), (std::vector<NodeId>{c3, y, x, z}));
    EXPECT_EQ(g.hash(s), 0x7ff6fc9c6c74da65ull);
}

// -- Transplanting -------------------------------------------------------------

TEST(Transplant, RebuildsEveryKindWithInputsReplaced) {
    Graph from;
    NodeId x = from.input("x"), y = from.input("y");
    // The four entries and two right-hand values of a 2x2 system; s holds its two solution nodes.
    const NodeId m[] = {x, y, from.constant(1.0), from.constant(3.0)};
    const NodeId b[] = {from.one(), x};
    std::vector<NodeId> s = from.solve(m, b);
    const NodeId l[] = {x, y}, r[] = {y, x};
    // The terms cover Dot, a solution, Powi, Unary, Binary, Select, Cmp, Neg and Const, all under
    // one Max reduce.
    const NodeId terms[] = {from.dot(l, r), s[1], from.powi(x, -3), from.unary(UnaryOp::Sin, y),
                            from.binary(BinaryOp::Hypot, x, y),
                            from.select(from.cmp(CmpOp::Lt, x, y), from.neg(x), from.constant(2.5))};
    const NodeId root = from.reduce(ReduceOp::Max, terms);

    // Into another graph: x -> a * b, y -> 0.5.
    Graph to;
    NodeId a = to.input("a"), bb = to.input("b");
    // Replacements are given in input order: x becomes a*b and y becomes 0.5.
    const NodeId repl[] = {to.mul(a, bb), to.constant(0.5)};
    const NodeId roots[] = {root, s[0]};
    // transplant rebuilds the nodes under each root in the target graph and returns one new node
    // per root.
    std::vector<NodeId> got = transplant(from, roots, to, repl);
    // The same replacement nodes built again; interning returns the existing ids.
    const NodeId direct[] = {to.mul(a, bb), to.constant(0.5)};
    // Rebuilding again gives the same nodes: nothing new.
    const std::size_t n = to.n_nodes();
    EXPECT_EQ(transplant(from, roots, to, direct), got);
    EXPECT_EQ(to.n_nodes(), n);
    // b is set to 2.0, so a*b equals 2a and x is evaluated at twice a, for example 0.7 gives 1.4;
    // the results must match bit for bit.
    for (double av : {0.7, 1.3}) {
        const double xv = av * 2.0;
        EXPECT_EQ(f64_bits(ref::GraphEval(to, {av, 2.0})(got[0])), f64_bits(ref::GraphEval(from, {xv, 0.5})(root)));
        EXPECT_EQ(f64_bits(ref::GraphEval(to, {av, 2.0})(got[1])), f64_bits(ref::GraphEval(from, {xv, 0.5})(s[0])));
    }
    // Into the same graph (a substitution); constants fold.
    const NodeId swap[] = {y, x};
    // Transplanting into the same graph with x and y swapped must match the original evaluated
    // with the two input values swapped.
    NodeId swapped = transplant(from, {&root, 1}, from, swap)[0];
    EXPECT_EQ(f64_bits(ref::GraphEval(from, {0.4, 0.9})(swapped)), f64_bits(ref::GraphEval(from, {0.9, 0.4})(root)));
    const NodeId consts[] = {from.constant(2.0), from.constant(3.0)};
    NodeId xy = from.mul(x, y);
    // Both replacements are constants, so x*y folds to a Const while it is rebuilt.
    EXPECT_TRUE(from.is_const(transplant(from, {&xy, 1}, from, consts)[0]));
    // Too few replacements is a broken invariant.
    EXPECT_THROW(transplant(from, {&xy, 1}, to, {repl, 1}), InternalError);
}
