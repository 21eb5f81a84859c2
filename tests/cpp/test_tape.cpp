// The tape listing, checked against hand-written text, and the sizes derived
// from kernel instructions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "graph/error.hpp"
#include "tape/tape.hpp"
#include "tape_fixture.hpp"

using namespace vantu;
using namespace vantu::fixture;

namespace {

// Spelled "inf" and "-inf" in the listing rows below.
constexpr double kInf = std::numeric_limits<double>::infinity();
// The listing prints both this value and its negation as "NaN", so a NaN's sign never shows.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Returns line i (counted from 0) of text without its newline, so a row of the listing can be
// checked on its own.
std::string line_of(const std::string& text, std::size_t i) {
    std::size_t at = 0;
    // Each step moves past the next newline; for "a\nb\n" and i = 1, at ends at 2.
    for (std::size_t k = 0; k < i; ++k) at = text.find('\n', at) + 1;
    // The length runs up to the following newline, so "a\nb\n" with i = 1 gives "b".
    return text.substr(at, text.find('\n', at) - at);
}

}  // namespace

// Operands print as i<n> for inputs and s<n> for slots, in the order given.
TEST(TapeDump, EmptyTapeListsOnlyTheOutputs) {
    Tape t;
    // With no instructions there are no numbered rows, only the outputs line, which always ends
    // with a newline.
    EXPECT_EQ(t.dump(), "outputs []\n");
    t.outputs = {in(0), s(3), in(12)};
    EXPECT_EQ(t.dump(), "outputs [i0, s3, i12]\n");
}

// Each constant prints in plain decimal, never with an exponent, with the fewest digits that read
// back to the same double: 1e21 prints as 22 digits and 5e-324 as "0.", 323 zeros, then 5; -0
// keeps its sign.
TEST(TapeDump, ConstantSpellings) {
    struct Row {
        double v;
        std::string text;
    } rows[] = {
        {2.0, "2"},
        {0.5, "0.5"},
        {0.0, "0"},
        {-0.0, "-0"},
        {kNaN, "NaN"},
        {-kNaN, "NaN"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        {1e6, "1000000"},
        {0.1, "0.1"},
        {1e-7, "0.0000001"},
        {-1.5, "-1.5"},
        {123.456, "123.456"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0x1p53, "9007199254740992"},
        {1e21, "1000000000000000000000"},
        {1e23, "100000000000000000000000"},
        {1.2345678901234568e20, "123456789012345680000"},
        {-2.5e-5, "-0.000025"},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
    };
    // A fresh one-instruction tape per row makes the listing exactly one numbered row plus the
    // outputs line.
    for (const Row& r : rows) {
        Builder b;
        // The second argument is the destination slot, printed as s0.
        b.add(Instr::constant(r.v), 0);
        // The row index is right-aligned in five columns, hence the four leading spaces before 0.
        EXPECT_EQ(b.t.dump(), "    0: s0 <- Const(" + r.text + ")\noutputs []\n") << r.text;
    }
}

TEST(TapeDump, ScalarInstructions) {
    Builder b;
    // pool returns the offset where its operands start, so red and dot point at separate blocks of
    // one shared pool.
    const std::uint32_t red = b.pool({s(0), in(1), s(2)});
    const std::uint32_t dot = b.pool({s(0), s(1), in(0), s(3)});
    // Destinations need not increase or be unique (s7 is written before s3, s5 twice); the listing
    // prints them as given. The fourth field of Unary, Binary, Cmp and Reduce is the catalogue
    // code, printed by name first.
    b.add(Instr::constant(2.0), 0)
        .add(Instr::make(InstrKind::Add, in(0), s(0)), 1)
        .add(Instr::make(InstrKind::Mul, s(1), in(1)), 2)
        .add(Instr::make(InstrKind::MulAdd, in(0), s(3), s(5)), 7)
        .add(Instr::make(InstrKind::Sub, s(2), s(1)), 3)
        .add(Instr::make(InstrKind::Neg, s(3)), 4)
        .add(Instr::powi(s(4), -3), 5)
        .add(Instr::powi(s(4), std::numeric_limits<std::int32_t>::min()), 5)
        .add(Instr::make(InstrKind::Unary, s(5), 0, 0, static_cast<std::uint8_t>(UnaryOp::Sin)), 6)
        .add(Instr::make(InstrKind::Unary, s(5), 0, 0, static_cast<std::uint8_t>(UnaryOp::RandUniform)), 6)
        .add(Instr::make(InstrKind::Binary, s(6), in(2), 0, static_cast<std::uint8_t>(BinaryOp::Atan2)), 8)
        .add(Instr::make(InstrKind::Cmp, s(8), s(0), 0, static_cast<std::uint8_t>(CmpOp::Ne)), 9)
        .add(Instr::make(InstrKind::Select, s(9), s(1), in(0)), 10)
        .add(Instr::make(InstrKind::Reduce, red, 3, 0, static_cast<std::uint8_t>(ReduceOp::Max)), 11)
        .add(Instr::make(InstrKind::Reduce, red, 0, 0, static_cast<std::uint8_t>(ReduceOp::Product)), 11)
        .add(Instr::make(InstrKind::Dot, dot, 2), 12);
    // Outputs may name inputs as well as slots.
    b.t.outputs = {s(12), in(7)};
    EXPECT_EQ(b.t.dump(),
              "    0: s0 <- Const(2)\n"
              "    1: s1 <- Add(i0, s0)\n"
              "    2: s2 <- Mul(s1, i1)\n"
              "    3: s7 <- MulAdd(i0, s3, s5)\n"
              "    4: s3 <- Sub(s2, s1)\n"
              "    5: s4 <- Neg(s3)\n"
              "    6: s5 <- Powi(s4, -3)\n"
              "    7: s5 <- Powi(s4, -2147483648)\n"
              "    8: s6 <- Unary(Sin, s5)\n"
              "    9: s6 <- Unary(RandUniform, s5)\n"
              "   10: s8 <- Binary(Atan2, s6, i2)\n"
              "   11: s9 <- Cmp(Ne, s8, s0)\n"
              "   12: s10 <- Select(s9, s1, i0)\n"
              "   13: s11 <- Reduce(Max, [s0, i1, s2])\n"
              "   14: s11 <- Reduce(Product, [])\n"
              "   15: s12 <- Dot([s0, s1], [i0, s3])\n"
              "outputs [s12, i7]\n");
}

// Operands given as slots(k) or inputs(k) print as half-open ranges such as s0..s6, while
// list(offset) prints the pooled operands in brackets.
TEST(TapeDump, KernelInstructions) {
    Builder b;
    const std::uint32_t a_list = b.pool({s(0), s(1), in(0), in(1), s(2), s(3)});
    const std::uint32_t roles3 = b.pool({role_code(Role::Add), role_code(Role::Add), role_code(Role::Sub)});
    // 5 is role 1 referencing element 0, 14 role 2 referencing element 1.
    const std::uint32_t roles4 = b.pool({role_code(Role::Keep), 5, 14, role_code(Role::Neg)});
    const std::uint32_t src_list = b.pool({s(1), s(2), s(3), s(4)});
    // The accumulator triple selects how it prints: -1 prints "-", 0 an input range (i5..i8), 2 a
    // slot range (s40..s43), 1 a pool block shown by offset and length; its range length follows
    // the output length.
    b.kernel(InstrKind::Gemv, kern(list(a_list), inputs(3), 2, 0, 3), 20)
        .kernel(InstrKind::Gemv, kern(slots(0), slots(6), 3, 0, 2, 0, {2, 40, roles3}), 20)
        .kernel(InstrKind::Gemv, kern(slots(0), slots(6), 3, 0, 2, 0, {-1, 0, roles3}), 20)
        .kernel(InstrKind::Gemv, kern(slots(0), slots(6), 3, 0, 2, 0, {0, 5, roles3}), 20)
        .kernel(InstrKind::Gemm, kern(slots(0), list(a_list), 2, 3, 2, 0, {1, src_list, roles4}), 30)
        .kernel(InstrKind::Gemm, kern(inputs(0), slots(6), 2, 3, 2), 30)
        .kernel(InstrKind::Solve, kern(slots(0), slots(4), 0, 1, 2, 1), 50)
        .kernel(InstrKind::Solve, kern(slots(0), slots(4), 0, 2, 2, 1), 50)
        .kernel(InstrKind::Solve, kern(inputs(0), slots(9), 0, 1, 3, 0), 50)
        .kernel(InstrKind::Solve, kern(slots(0), slots(12), 0, 1, 2, 3), 50)
        .kernel(InstrKind::Solve, kern(slots(0), list(a_list), 0, 3, 1, 2), 50);
    // The Solve rows show the name following the last shape field: 1 with one right-hand side
    // gives Solve, 1 with two or 0 gives SolveMany, above 1 gives SolveBatch.
    EXPECT_EQ(b.t.dump(),
              "    0: s20 <- Gemv(2x3 [s0, s1, i0, i1, s2, s3], i3..i6) -> 2\n"
              "    1: s20 <- Gemv(3x2 s0..s6, s6..s8) acc s40..s43 [+,+,-] -> 3\n"
              "    2: s20 <- Gemv(3x2 s0..s6, s6..s8) acc - [+,+,-] -> 3\n"
              "    3: s20 <- Gemv(3x2 s0..s6, s6..s8) acc i5..i8 [+,+,-] -> 3\n"
              "    4: s30 <- Gemm(2x3 s0..s6, 2x3 [s0, s1, i0, i1, s2, s3]) acc pool13[4] [=,-#0,+#1,neg] -> 4\n"
              "    5: s30 <- Gemm(2x3 i0..i6, 2x3 s6..s12) -> 4\n"
              "    6: s50 <- Solve(2x2 s0..s4, s4..s6) -> 2\n"
              "    7: s50 <- SolveMany(2x2 s0..s4, 2 rhs s4..s8) -> 4\n"
              "    8: s50 <- SolveMany(3x3 i0..i9, 1 rhs s9..s12) -> 3\n"
              "    9: s50 <- SolveBatch(3 of 2x2 s0..s12, 1 rhs s12..s18) -> 6\n"
              "   10: s50 <- SolveBatch(2 of 1x1 s0..s2, 3 rhs [s0, s1, i0, i1, s2, s3]) -> 6\n"
              "outputs []\n");
}

// The index column is five wide; six-digit indices overflow it with no leading space.
TEST(TapeDump, IndexFieldWidens) {
    Builder b;
    for (std::uint32_t i = 0; i < 100001; ++i) b.add(Instr::constant(1.0), i);
    const std::string text = b.t.dump();
    EXPECT_EQ(line_of(text, 0), "    0: s0 <- Const(1)");
    EXPECT_EQ(line_of(text, 9999), " 9999: s9999 <- Const(1)");
    EXPECT_EQ(line_of(text, 99999), "99999: s99999 <- Const(1)");
    EXPECT_EQ(line_of(text, 100000), "100000: s100000 <- Const(1)");
    EXPECT_EQ(line_of(text, 100001), "outputs []");
}

// A broken tape stops the listing with an internal error naming the array.
TEST(TapeDump, BrokenTapesStop) {
    // Each row breaks a valid tape one way and names a substring the error message must contain.
    struct Row {
        const char* name;
        void (*breakit)(Builder&);
        const char* mentions;
    } rows[] = {
        {"missing dests entry", [](Builder& b) { b.t.dests.pop_back(); }, "dests"},
        {"reduce list past the pool",
         [](Builder& b) { b.add(Instr::make(InstrKind::Reduce, 1, 3), 0); }, "pool"},
        {"second dot list past the pool", [](Builder& b) { b.add(Instr::make(InstrKind::Dot, 0, 2), 0); }, "pool"},
        {"list block past the pool",
         [](Builder& b) { b.kernel(InstrKind::Gemv, kern(list(2), slots(0), 1, 0, 2), 0); }, "pool"},
        {"role codes past the pool",
         [](Builder& b) { b.kernel(InstrKind::Gemv, kern(slots(0), slots(0), 3, 0, 1, 0, {-1, 0, 1}), 0); },
         "pool"},
        {"accumulator list past the pool",
         [](Builder& b) { b.kernel(InstrKind::Gemv, kern(slots(0), slots(0), 2, 0, 1, 0, {1, 2, 0}), 0); },
         "pool"},
        {"kernel index past the table", [](Builder& b) { b.add(Instr::make(InstrKind::Gemm, 5), 0); }, "kernels"},
        {"kernel entry of another kind",
         [](Builder& b) {
             // Kernel entry 0 is a Gemv, and the next line points a Solve instruction at it.
             b.kernel(InstrKind::Gemv, kern(slots(0), slots(0), 1, 0, 1), 0);
             b.add(Instr::make(InstrKind::Solve, 0), 0);
         },
         "kernel entry of another kind"},
        {"accumulator of unknown kind",
         [](Builder& b) { b.kernel(InstrKind::Gemv, kern(slots(0), slots(0), 1, 0, 1, 0, {7, 0, 0}), 0); },
         "accumulator of unknown kind"},
        {"unary code outside the catalogue",
         [](Builder& b) { b.add(Instr::make(InstrKind::Unary, 0, 0, 0, kUnaryOps), 0); }, "catalogue"},
        {"instruction of unknown kind",
         [](Builder& b) { b.add(Instr::make(static_cast<InstrKind>(16), 0), 0); }, "unknown kind"},
    };
    for (const Row& r : rows) {
        Builder b;
        // Three pool entries make each short read overrun: a reduce at offset 1 of length 3, or a
        // dot reading two lists of 2, needs a fourth.
        b.pool({s(0), s(1), s(2)});
        b.add(Instr::constant(1.0), 0);
        r.breakit(b);
        try {
            b.t.dump();
            ADD_FAILURE() << r.name << ": no error";
        } catch (const InternalError& e) {
            // Only a substring is matched, so the rest of the message may vary.
            EXPECT_NE(std::string(e.what()).find(r.mentions), std::string::npos) << r.name << ": " << e.what();
        }
    }
}

// Block lengths of every kernel kind; a dimension product past the size
// range saturates instead of wrapping to a small length.
TEST(TapeSizes, KernelShapeLengths) {
    // Saturated lengths equal the largest size_t.
    constexpr std::size_t kMax = ~std::size_t{0};
    constexpr std::uint32_t kBig = 0xffffffffu;
    struct Row {
        const char* name;
        KernelShape shape;
        std::size_t a, b, out, gather;
    };
    // Gemv 7 by 3 gives a = 21, b = 3, out = 7 and gather = 21 + 3 + 7 = 31; Gemm gives 35, 15, 21
    // and 71. The solve batch of 4 with 3 unknowns and 2 right-hand sides gives a = 36 and b = 24,
    // and its gather is 36 + 24 = 60 without the output. In huge gemm kBig * kBig still fits 64
    // bits but the gather sum does not, so only it saturates.
    const Row rows[] = {
        {"gemv", {KernelKind::Gemv, 7, 0, 3, 0}, 21, 3, 7, 31},
        {"gemm", {KernelKind::Gemm, 7, 5, 3, 0}, 35, 15, 21, 71},
        {"solve batch", {KernelKind::Solve, 0, 2, 3, 4}, 36, 24, 24, 60},
        {"empty solve batch", {KernelKind::Solve, 0, 2, 3, 0}, 0, 0, 0, 0},
        {"huge solve", {KernelKind::Solve, 0, kBig, kBig, kBig}, kMax, kMax, kMax, kMax},
        {"huge gemm", {KernelKind::Gemm, kBig, kBig, 2, 0}, std::size_t{kBig} * kBig, 2 * std::size_t{kBig},
         2 * std::size_t{kBig}, kMax},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.shape.a_len(), r.a);
        EXPECT_EQ(r.shape.b_len(), r.b);
        EXPECT_EQ(r.shape.out_len(), r.out);
        EXPECT_EQ(r.shape.gather_len(), r.gather);
    }
}

// The panel buffers appear from 65 unknowns on, twice as wide from 512.
TEST(TapeSizes, SolveWorkspace) {
    struct Row {
        std::size_t n, nrhs, len;
    } rows[] = {{0, 2, 0}, {1, 1, 2}, {64, 1, 4160}, {65, 1, 5674}, {511, 3, 272998}, {512, 3, 282348}};
    // Zero unknowns give an empty workspace whatever the number of right-hand sides.
    for (const Row& r : rows) EXPECT_EQ(solve_workspace(r.n, r.nrhs), r.len) << r.n << " " << r.nrhs;
}
