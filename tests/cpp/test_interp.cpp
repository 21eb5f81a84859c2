// The interpreter on hand-built tapes: every instruction kind against
// hand-derived values, operand and block resolution (in place, gathered,
// missing inputs), the entry and kernel checks with their messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "eval/interp.hpp"
#include "eval/kernels.hpp"
#include "graph/error.hpp"
#include "graph/semantics.hpp"
#include "tape_fixture.hpp"

using namespace vantu;
using namespace vantu::fixture;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The only int32 exponent whose negation is not an int32, which is why it has its own powi rows.
constexpr std::int32_t kMinInt = std::numeric_limits<std::int32_t>::min();

using Vec = std::vector<double>;

// Turns an operation enum into the byte that Instr::make takes.
std::uint8_t code(auto op) { return static_cast<std::uint8_t>(op); }

// Copies input i exactly: a select on a missing input (NaN, so true).
Instr copy_input(std::uint32_t i) { return Instr::make(InstrKind::Select, in(1000), in(i), in(i)); }

Vec evaluate(const Tape& t, const Vec& x) {
    // Work starts at -99 so that a slot read before it is written shows up. out has exactly one
    // entry per tape output, the size eval checks.
    Vec work(t.work_len(), -99.0), out(t.outputs.size());
    eval(t, x, work, out);
    return out;
}

// The whole work array after running every instruction.
Vec run_all(const Tape& t, const Vec& x) {
    Vec work(t.work_len(), -99.0);
    // Runs instructions [0, n_ops) without producing outputs, so callers can look past the slots
    // into the gather area.
    run(t, x, work, 0, t.n_ops());
    return work;
}

}  // namespace

// One instruction reading inputs i0, i1, i2 into slot 0.
TEST(Interp, ScalarInstructions) {
    // Their exact product is 1 - 2^-60, which rounds to 1.0 as a double.
    const double a1 = 1 + 0x1p-30, b1 = 1 - 0x1p-30;
    // In the rows, 0.1 + 0.2 and 0.1 * 3 both round to 0x1.3333333333334p-2, one ulp above the
    // double nearest 0.3, and 1 - 2^-53 is exact. 2^kMinInt underflows to 0, -1 to an even power
    // is 1, and 0.5^kMinInt is 2^2147483648, which overflows to infinity. For select, NaN and any
    // nonzero condition pick the first value, and both zeros pick the second.
    struct Row {
        const char* name;
        Instr instr;
        Vec x;
        double want;
    } rows[] = {
        {"const keeps -0", Instr::constant(-0.0), {}, -0.0},
        {"add", Instr::make(InstrKind::Add, in(0), in(1)), {0.1, 0.2}, 0x1.3333333333334p-2},
        {"mul", Instr::make(InstrKind::Mul, in(0), in(1)), {0.1, 3}, 0x1.3333333333334p-2},
        {"sub", Instr::make(InstrKind::Sub, in(0), in(1)), {1, 0x1p-53}, 0x1.fffffffffffffp-1},
        // a*b rounds to 1 before -1 is added; fused it would be -2^-60.
        {"muladd is not fused", Instr::make(InstrKind::MulAdd, in(0), in(1), in(2)), {a1, b1, -1}, 0.0},
        {"neg flips zero", Instr::make(InstrKind::Neg, in(0)), {0.0}, -0.0},
        {"powi 0 of NaN", Instr::powi(in(0), 0), {kNaN}, 1.0},
        {"powi negative", Instr::powi(in(0), -3), {2}, 0.125},
        {"powi most negative", Instr::powi(in(0), kMinInt), {2}, 0.0},
        {"powi most negative of -1", Instr::powi(in(0), kMinInt), {-1}, 1.0},
        {"powi most negative of 0.5", Instr::powi(in(0), kMinInt), {0.5}, kInf},
        {"powi odd", Instr::powi(in(0), 5), {-3}, -243},
        {"select NaN condition", Instr::make(InstrKind::Select, in(0), in(1), in(2)), {kNaN, 4, 5}, 4},
        {"select zero condition", Instr::make(InstrKind::Select, in(0), in(1), in(2)), {0.0, 4, 5}, 5},
        {"select -0 condition", Instr::make(InstrKind::Select, in(0), in(1), in(2)), {-0.0, 4, 5}, 5},
        {"select true", Instr::make(InstrKind::Select, in(0), in(1), in(2)), {-2, 4, 5}, 4},
        {"missing input reads NaN", Instr::make(InstrKind::Add, in(0), in(3)), {1, 2, 3}, kNaN},
    };
    for (const Row& r : rows) {
        // One slot: the instruction writes slot 0, and the tape's single output reads it.
        Builder b(1);
        b.add(r.instr, 0).out({s(0)});
        // same_bits is used rather than == so that the -0.0 and NaN expectations are checked as
        // well.
        EXPECT_TRUE(same_bits(evaluate(b.t, r.x)[0], r.want)) << r.name;
    }
}

// Each predicate over ordered, equal and NaN pairs.
TEST(Interp, Comparisons) {
    // The last two pairs hold the edge cases: a NaN operand makes every predicate but Ne false,
    // and -0 and +0 compare equal.
    const std::pair<double, double> pairs[] = {{1, 2}, {2, 1}, {1, 1}, {kNaN, 1}, {-0.0, 0.0}};
    struct Row {
        CmpOp op;
        double want[5];
    } rows[] = {
        {CmpOp::Gt, {0, 1, 0, 0, 0}}, {CmpOp::Ge, {0, 1, 1, 0, 1}}, {CmpOp::Lt, {1, 0, 0, 0, 0}},
        {CmpOp::Le, {1, 0, 1, 0, 1}}, {CmpOp::Eq, {0, 0, 1, 0, 1}}, {CmpOp::Ne, {1, 1, 0, 1, 0}},
    };
    for (const Row& r : rows) {
        for (int p = 0; p < 5; ++p) {
            Builder b(1);
            // Operands come from inputs 0 and 1, and the last argument is the predicate byte.
            b.add(Instr::make(InstrKind::Cmp, in(0), in(1), 0, code(r.op)), 0).out({s(0)});
            EXPECT_EQ(evaluate(b.t, {pairs[p].first, pairs[p].second})[0], r.want[p])
                << static_cast<int>(r.op) << " pair " << p;
        }
    }
}

// The op byte reaches the one scalar definition for every operation.
TEST(Interp, UnaryAndBinaryDecodeTheirOperation) {
    // Each op code below kUnaryOps is checked at three arguments against eval_unary itself, so
    // this covers decoding the byte, not the arithmetic.
    for (int op = 0; op < kUnaryOps; ++op) {
        for (double x : {0.3, -1.7, 2.5}) {
            Builder b(1);
            b.add(Instr::make(InstrKind::Unary, in(0), 0, 0, static_cast<std::uint8_t>(op)), 0).out({s(0)});
            EXPECT_TRUE(same_bits(evaluate(b.t, {x})[0], eval_unary(static_cast<UnaryOp>(op), x))) << op;
        }
    }
    // The same check for each binary op code, on one operand pair.
    for (int op = 0; op < kBinaryOps; ++op) {
        Builder b(1);
        b.add(Instr::make(InstrKind::Binary, in(0), in(1), 0, static_cast<std::uint8_t>(op)), 0).out({s(0)});
        EXPECT_TRUE(same_bits(evaluate(b.t, {2.5, -0.75})[0], eval_binary(static_cast<BinaryOp>(op), 2.5, -0.75)))
            << op;
    }
}

TEST(Interp, ReduceAndDot) {
    const double a1 = 1 + 0x1p-30, b1 = 1 - 0x1p-30;
    // The rows fill slots from inputs. For dot, with four operands and n = 2, the row expects -1*1
    // + a1*b1: the product rounds to 1, giving exactly 0, where a fused multiply-add would leave
    // -2^-60. The empty rows expect each operation's identity, and -0 ranks below +0 for min and
    // max.
    struct Row {
        const char* name;
        ReduceOp op;  // ignored for dot
        bool dot;
        Vec x;
        double want;
    } rows[] = {
        // The fifth value is added after the four lanes combine; left to
        // right would give 2.
        {"sum fold order", ReduceOp::Sum, false, {1e16, 1, -1e16, 1, 1}, 1.0},
        {"empty sum is +0", ReduceOp::Sum, false, {}, 0.0},
        {"empty product", ReduceOp::Product, false, {}, 1.0},
        {"empty min", ReduceOp::Min, false, {}, kInf},
        {"empty max", ReduceOp::Max, false, {}, -kInf},
        {"min ignores NaN", ReduceOp::Min, false, {kNaN, 3}, 3},
        {"min of NaN", ReduceOp::Min, false, {kNaN}, kNaN},
        {"min of zeros", ReduceOp::Min, false, {0.0, -0.0}, -0.0},
        {"max of zeros", ReduceOp::Max, false, {-0.0, 0.0}, 0.0},
        {"product", ReduceOp::Product, false, {2, 3, 4, 5, 6}, 720},
        {"dot is not fused", ReduceOp::Sum, true, {-1, a1, 1, b1}, 0.0},
    };
    for (const Row& r : rows) {
        // One slot per value plus one for the result, and a gather area as long as the operand
        // list.
        Builder b(r.x.size() + 1, r.x.size());
        // Operands from slots and inputs alike: slot i holds input i.
        std::vector<std::uint32_t> ops;
        for (std::uint32_t i = 0; i < r.x.size(); ++i) {
            b.add(copy_input(i), i);
            // Even operands name slots and odd ones name inputs. Both hold the same values, so the
            // result shows that either kind resolves.
            ops.push_back(i % 2 ? in(i) : s(i));
        }
        // pool returns the index where the operand list starts.
        const std::uint32_t at = b.pool(ops);
        // A Dot's count is the number of pairs, half the operand list, while Reduce takes every
        // operand.
        const auto n = static_cast<std::uint32_t>(r.dot ? r.x.size() / 2 : r.x.size());
        // The result goes in the slot after the copies, which is slot 0 for the empty rows.
        b.add(r.dot ? Instr::make(InstrKind::Dot, at, n) : Instr::make(InstrKind::Reduce, at, n, 0, code(r.op)),
              static_cast<std::uint32_t>(r.x.size()))
            .out({s(static_cast<std::uint32_t>(r.x.size()))});
        EXPECT_TRUE(same_bits(evaluate(b.t, r.x)[0], r.want)) << r.name;
    }
}

TEST(Interp, OperandsAndOutputs) {
    Builder b(2);
    // Trace: slot 0 becomes 3, then 3 + 3 = 6, then slot 1 = 6 * 10 = 60. The outputs read slot 1,
    // input 0, the absent input 2 and slot 0.
    b.add(Instr::constant(3), 0)
        .add(Instr::make(InstrKind::Add, s(0), s(0)), 0)  // reads its own destination
        .add(Instr::make(InstrKind::Mul, s(0), in(1)), 1)
        .out({s(1), in(0), in(2), s(0)});
    const Vec got = evaluate(b.t, {7, 10});
    EXPECT_EQ(got[0], 60);
    EXPECT_EQ(got[1], 7);
    EXPECT_TRUE(std::isnan(got[2])) << "output naming a missing input";
    EXPECT_EQ(got[3], 6);
    // A half-open range runs just those instructions.
    Vec work(2, 0.0);
    // Instructions 1 and 2 only: the constant is skipped, so add and mul see slot 0 at 0, and both
    // slots stay 0.
    run(b.t, Vec{7, 10}, work, 1, 3);
    EXPECT_EQ(work[0], 0.0);
    EXPECT_EQ(work[1], 0.0);
    // Instructions 0 and 1: slot 0 becomes 3, then 3 + 3.
    run(b.t, Vec{7, 10}, work, 0, 2);
    EXPECT_EQ(work[0], 6.0);
    // An empty range changes nothing.
    run(b.t, Vec{7, 10}, work, 2, 2);
    EXPECT_EQ(work[1], 0.0);
    // Only the chosen operand of a select is read: the other names a slot
    // past the slot area and is never touched.
    Builder sel(1);
    sel.add(Instr::make(InstrKind::Select, in(0), in(1), s(5)), 0).out({s(0)});
    EXPECT_EQ(evaluate(sel.t, {1, 4})[0], 4);
    // With a zero condition, the second value is read: slot 5 of a one-slot tape, so the bounds
    // check throws.
    EXPECT_THROW(evaluate(sel.t, {0, 4}), InternalError);
}

// Gemv with every block kind and accumulator form, against the kernels on
// hand-assembled arrays.
TEST(Interp, GemvBlocksAndAccumulators) {
    const Vec x = {0.5, -1.25, 3, 7, 11, -2, 0.1, 0.3, 4, 9, -6, 1.5};  // inputs
    // Slots 0..5 hold inputs 0..5 (A, 2x3), slots 6..8 inputs 6..8 (x),
    // slots 9..10 inputs 9..10 (source); output at 12.
    auto base = [&](std::size_t gather) {
        // 14 slots: slots 0 to 10 copy inputs 0 to 10, and slots 12 and 13 receive the two
        // results; `gather` sizes the gather area that follows them.
        Builder b(14, gather);
        for (std::uint32_t i = 0; i < 11; ++i) b.add(copy_input(i), i);
        return b;
    };
    const Vec A(x.begin(), x.begin() + 6), X(x.begin() + 6, x.begin() + 9), S(x.begin() + 9, x.begin() + 11);
    Vec plain(2);
    // The 2x3 product on plain arrays is the reference every row is checked against.
    gemv(A, X, 2, 3, plain);
    // One role code per output row.
    const std::vector<std::uint32_t> codes = {role_code(Role::Sub), role_code(Role::Add, 0)};
    // Applies the role codes to a copy of the reference, reading `src` as the accumulator source;
    // the no-source row passes an empty span.
    auto with_roles = [&](std::span<const double> src) {
        Vec o = plain;
        apply_roles(codes, src, o);
        return o;
    };
    // The rows pair acc 2 with a source in slots, 0 with one from inputs and 1 with one from a
    // pool list; acc_base 9 is slot 9, input 9 or pool index 9 accordingly.
    struct Row {
        const char* name;
        Block a, xb;
        std::int32_t acc;
        std::uint32_t acc_base;
        Vec want;
    } rows[] = {
        {"slot blocks", slots(0), slots(6), kAccNone, 0, plain},
        {"input blocks in place", inputs(0), inputs(6), kAccNone, 0, plain},
        {"list blocks", list(0), list(6), kAccNone, 0, plain},
        {"roles without source", slots(0), slots(6), kAccNoSource, 0, with_roles({})},
        {"source in slots", slots(0), slots(6), 2, 9, with_roles(S)},
        {"source from inputs", slots(0), slots(6), 0, 9, with_roles(S)},
        {"source from a list", list(0), list(6), 1, 9, with_roles(S)},
    };
    for (const Row& r : rows) {
        Builder b = base(11);
        // Pool entries 0 to 10 mix slot and input operands for the same values: list(0) reads
        // entries 0 to 5 as A, list(6) reads entries 6 to 8 as x, and a source list at 9 reads
        // input 9 and slot 10. The role codes follow at 11.
        b.pool({s(0), in(1), s(2), in(3), s(4), in(5), s(6), in(7), s(8), in(9), s(10)});
        const std::uint32_t roles = b.pool(codes);
        // The shape 2 and 3 match the reference gemv call, and the triple gives the source kind,
        // source base and role code index.
        b.kernel(InstrKind::Gemv, kern(r.a, r.xb, 2, 0, 3, 0, {r.acc, r.acc_base, roles}), 12).out({s(12), s(13)});
        const Vec got = evaluate(b.t, x);
        EXPECT_TRUE(same_bits(got[0], r.want[0]) && same_bits(got[1], r.want[1])) << r.name;
    }
    // Inputs past those supplied are gathered as NaN: only x[2] is missing.
    Builder b = base(3);
    b.kernel(InstrKind::Gemv, kern(slots(0), inputs(6), 2, 0, 3), 12).out({s(12), s(13)});
    const Vec got = evaluate(b.t, Vec(x.begin(), x.begin() + 8));
    EXPECT_TRUE(std::isnan(got[0]) && std::isnan(got[1]));
    Vec work = run_all(b.t, Vec(x.begin(), x.begin() + 8));
    // The gathered copy sits right after the 14 slots, so work[14], work[15] and work[16] hold
    // inputs 6, 7 and NaN.
    EXPECT_EQ(work[14], x[6]);
    EXPECT_EQ(work[15], x[7]);
    EXPECT_TRUE(std::isnan(work[16]));
}

// Non-contiguous blocks are packed A, then B, then the accumulator source,
// one cursor per instruction; the kernel then reads the packed copies.
TEST(Interp, GemmGathersInOrder) {
    // 12 slots for two 2x3 results, and a 16-entry gather area.
    Builder b(12, 16);
    const std::uint32_t la = b.pool({in(0), in(1), in(2), in(3)});            // A 2x2
    const std::uint32_t lb = b.pool({in(4), in(5), in(6), in(7), in(0), in(1)});  // Bt 3x2
    const std::uint32_t ls = b.pool({in(8), in(8), in(9), in(9), in(8), in(9)});  // source 2x3
    const std::uint32_t roles = b.pool({2, 2, 2, 1, 1, 1});
    const std::uint32_t la2 = b.pool({in(9), in(8), in(9), in(8)});
    // The first Gemm takes A from inputs 0 to 3, B from inputs 4 to 7 then 0 and 1, and the source
    // 100, 100, 1000, 1000, 100, 1000, and writes slots 0 to 5.
    b.kernel(InstrKind::Gemm, kern(list(la), list(lb), 2, 2, 3, 0, {1, ls, roles}), 0);
    // The second Gemm has no source; its A is 1000, 100, 1000, 100, and it writes slots 6 to 11.
    b.kernel(InstrKind::Gemm, kern(list(la2), list(lb), 2, 2, 3), 6).out({});
    const Vec x = {1, 2, 3, 4, 5, 6, 7, 8, 100, 1000};
    const Vec work = run_all(b.t, x);
    // The second gemm packs its blocks from the start of the area again.
    const Vec packed(work.begin() + 12, work.begin() + 28);
    EXPECT_EQ(packed, (Vec{1000, 100, 1000, 100, 5, 6, 7, 8, 1, 2, 100, 100, 1000, 1000, 100, 1000}));
    // A rows (1,2), (3,4) times Bt rows (5,6), (7,8), (1,2), then the roles
    // add to / subtract from the source.
    EXPECT_EQ(Vec(work.begin(), work.begin() + 6), (Vec{100 + 17, 100 + 23, 1000 + 5, 1000 - 39, 100 - 53, 1000 - 11}));
    // Both A rows are (1000, 100), so each row gives 5600, 7800, 1200.
    EXPECT_EQ(Vec(work.begin() + 6, work.begin() + 12), (Vec{5600, 7800, 1200, 5600, 7800, 1200}));
}

TEST(Interp, SolveBatchFromSlotsAndInputs) {
    // Two 2x2 systems with two right-hand sides each.
    const Vec a = {0, 1, 1, 0, 2, 1, 1, 3};
    // The first matrix has a zero leading entry, so its solve needs a pivot; its solutions are the
    // right-hand sides with their entries swapped, {3, 2, 5, 4}.
    const Vec rhs = {2, 3, 4, 5, 3, 5, 1, 2};
    Vec want(8), ws(solve_workspace(2, 2));
    lu_solve(a, rhs, 2, 2, 2, want, ws);
    // 16 slots: slots 0 to 7 copy the right-hand sides from inputs 8 to 15, and slots 8 to 15 take
    // the solutions, while the matrices are read from inputs 0 to 7 in place.
    Builder b(16, 0, solve_workspace(2, 2));
    for (std::uint32_t i = 0; i < 8; ++i) b.add(copy_input(8 + i), i);
    // The 2, 2, 2 after the leading 0 mirror the 2, 2, 2 passed to lu_solve above.
    b.kernel(InstrKind::Solve, kern(inputs(0), slots(0), 0, 2, 2, 2), 8);
    std::vector<Operand> outs;
    for (std::uint32_t i = 0; i < 8; ++i) outs.push_back(s(8 + i));
    b.out(outs);
    Vec x = a;
    x.insert(x.end(), rhs.begin(), rhs.end());
    // Exact equality with lu_solve on the same arrays.
    EXPECT_EQ(evaluate(b.t, x), want);
    EXPECT_EQ(Vec(want.begin(), want.begin() + 4), (Vec{3, 2, 5, 4}));
}

// Failures stop before `out` is written; messages are fixed where the
// failure is the tape's own.
TEST(Interp, Failures) {
    // In the rows, a 3-row Gemv at slot 6 writes past slot 7. The overlap rows place the matrix,
    // vector, source or right-hand sides so that they share a slot with the output block. The Dot
    // row needs 6 gathered operands against 4, and the Reduce and role-code rows read index 0 of
    // an empty pool.
    struct Row {
        const char* name;
        std::function<void(Builder&)> build;
        // Added to the correct work and out lengths.
        std::ptrdiff_t work_delta;
        std::ptrdiff_t out_delta;
        std::string message;  // exact, or a prefix ending in ':' for range errors
    } rows[] = {
        {"work one short", [](Builder&) {}, -1, 0, "work buffer too short"},
        {"out one long", [](Builder&) {}, 0, 1, "output buffer of the wrong size (3 != 2)"},
        {"kernel output past the slots",
         [](Builder& b) { b.kernel(InstrKind::Gemv, kern(slots(0), slots(0), 3, 0, 1), 6); },
         0, 0, "kernel output block past the work array"},
        {"matrix overlaps the output",
         [](Builder& b) { b.kernel(InstrKind::Gemv, kern(slots(0), slots(6), 2, 0, 2), 3); },
         0, 0, "kernel reads its own output block"},
        {"vector overlaps the output end",
         [](Builder& b) { b.kernel(InstrKind::Gemv, kern(slots(0), slots(5), 2, 0, 2), 4); },
         0, 0, "kernel reads its own output block"},
        {"accumulator source overlaps",
         [](Builder& b) {
             const std::uint32_t r = b.pool({0, 0});
             b.kernel(InstrKind::Gemm, kern(slots(0), slots(0), 2, 1, 1, 0, {2, 5, r}), 6);
         },
         0, 0, "kernel reads its own output block"},
        {"solve rhs overlaps",
         [](Builder& b) { b.kernel(InstrKind::Solve, kern(slots(0), slots(5), 0, 1, 1, 2), 6); },
         0, 0, "kernel reads its own output block"},
        {"slot operand past the slots",
         [](Builder& b) { b.add(Instr::make(InstrKind::Add, s(8), s(0)), 1); }, 0, 0, "work slots:"},
        {"destination past the slots", [](Builder& b) { b.add(Instr::constant(1), 8); }, 0, 0, "work slots:"},
        {"operand list past the pool",
         [](Builder& b) { b.add(Instr::make(InstrKind::Reduce, 0, 1), 1); }, 0, 0, "tape pool:"},
        {"operand list longer than the gather area",
         [](Builder& b) {
             b.add(Instr::make(InstrKind::Dot, b.pool({0, 0, 0, 0, 0, 0}), 3), 1);
         },
         0, 0, "gather area:"},
        {"role codes past the pool",
         [](Builder& b) { b.kernel(InstrKind::Gemv, kern(slots(0), slots(0), 2, 0, 1, 0, {-1, 0, 0}), 6); },
         0, 0, "tape pool:"},
        {"solve workspace short",
         [](Builder& b) { b.kernel(InstrKind::Solve, kern(slots(0), slots(4), 0, 1, 2, 1), 6); },
         0, 0, "solve workspace:"},
        {"output past the slots", [](Builder& b) { b.t.outputs[1] = s(8); }, 0, 0, "work slots:"},
    };
    for (const Row& r : rows) {
        // 8 slots, a gather area of 4 and a solve workspace of 5. The base tape writes slot 0 and
        // outputs slot 0 and input 0, so an out of length 2 is correct.
        Builder b(8, 4, 5);  // solve_workspace(2, 1) is 6
        b.add(Instr::constant(2), 0).out({s(0), in(0)});
        r.build(b);
        Vec work(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(b.t.work_len()) + r.work_delta), 0.0);
        Vec out(static_cast<std::size_t>(2 + r.out_delta), -5.0);
        // message_of captures the thrown error's text.
        const std::string msg = message_of([&] { eval(b.t, Vec{1}, work, out); });
        // Range errors are matched by prefix: rfind from 0 returns 0 only when msg starts with the
        // expected text.
        if (r.message.back() == ':')
            EXPECT_EQ(msg.rfind(r.message, 0), 0u) << r.name << ": " << msg;
        else
            EXPECT_EQ(msg, r.message) << r.name;
        // out was filled with -5, so any entry written before the failure shows here.
        for (double v : out) EXPECT_EQ(v, -5.0) << r.name << ": out written";
    }
}

// The interpreter keeps no state: two threads on one tape, each with its own
// buffers, get what one thread gets.
TEST(Interp, ThreadsShareATape) {
    // 40 slots, 8 gather entries, and a workspace for one 4x4 system with one right-hand side.
    Builder b(40, 8, solve_workspace(4, 1));
    std::vector<std::uint32_t> ops;
    for (std::uint32_t i = 0; i < 20; ++i) {
        // Slots 0 to 19 each combine three inputs around a ring of 20, so every slot depends on
        // the input values.
        b.add(Instr::make(InstrKind::MulAdd, in(i), in((i + 1) % 20), in((i + 7) % 20)), i);
        ops.push_back(s(i));
    }
    // Solves the matrix in slots 0 to 15 against the right-hand side from slot 16, writing from
    // slot 20.
    b.kernel(InstrKind::Solve, kern(slots(0), slots(16), 0, 1, 4, 1), 20);
    // A Dot of 4 pairs over the start of the 20-entry list fits the gather area of 8 and writes
    // slot 24.
    b.add(Instr::make(InstrKind::Dot, b.pool(ops), 4), 24);
    b.out({s(20), s(21), s(22), s(23), s(24)});
    auto inputs_for = [](int k) {
        Vec x(20);
        // Inputs depend only on k, so both threads and the serial pass see the same 400 input
        // sets.
        for (int i = 0; i < 20; ++i) x[static_cast<std::size_t>(i)] = std::sin(i * 1.7 + k);
        return x;
    };
    std::vector<Vec> serial;
    // The serial results are the reference, computed before any thread starts.
    for (int k = 0; k < 400; ++k) serial.push_back(evaluate(b.t, inputs_for(k)));
    std::vector<Vec> par[2];
    std::thread th[2];
    for (int w = 0; w < 2; ++w)
        th[w] = std::thread([&, w] {
            for (int k = 0; k < 400; ++k) par[w].push_back(evaluate(b.t, inputs_for(k)));
        });
    for (auto& t : th) t.join();
    // Compared after join, so both vectors are complete.
    EXPECT_EQ(par[0], serial);
    EXPECT_EQ(par[1], serial);
}
