// The x86-64 sequences of jit/x86_64_select against the scalar definitions
// of graph/semantics, bit for bit, over every pair of special values
// (±0, ±inf, quiet and signalling NaNs with payloads and both signs,
// subnormals, halves next to integers, the largest values), with the
// result register in every aliasing position the contract allows. The
// code is generated, mapped executable and run here, so these tests run on
// x86-64 Linux only. A first table records why plain minsd / maxsd are not
// enough.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "graph/semantics.hpp"
#include "jit/x86_64_cpu.hpp"
#include "jit/x86_64_select.hpp"
#include "x86_64_snippet.hpp"

using namespace vantu;
using namespace vantu::x64;

namespace {

using x64_test::Snippet;

constexpr std::uint64_t kQNaN = 0x7ff8000000000000ull;
constexpr std::uint64_t kSNaN = 0x7ff0000000000001ull;

// Special values as bit patterns, so no signalling NaN is ever quieted by
// a conversion on the way in.
const std::vector<std::uint64_t>& specials() {
    static const std::vector<std::uint64_t> v = {
        0x0000000000000000ull,  // +0
        0x8000000000000000ull,  // -0
        0x7ff0000000000000ull,  // +inf
        0xfff0000000000000ull,  // -inf
        kQNaN,
        0xfff800000000abcdull,  // negative quiet NaN with a payload
        kSNaN,
        0xfff4000000001234ull,  // negative signalling NaN with a payload
        0x0000000000000001ull,  // smallest subnormal
        0x800fffffffffffffull,  // largest negative subnormal
        0x0010000000000000ull,  // smallest normal
        0x3ff0000000000000ull,  // 1
        0xbff0000000000000ull,  // -1
        0x3fe0000000000000ull,  // 0.5
        0xbfe0000000000000ull,  // -0.5
        0x3ff8000000000000ull,  // 1.5
        0xc004000000000000ull,  // -2.5
        0x432fffffffffffffull,  // 2^52 - 0.5
        0xc32fffffffffffffull,  // -(2^52 - 0.5)
        0x4330000000000001ull,  // 2^52 + 1
        0x433fffffffffffffull,  // 2^53 - 1
        0x7fefffffffffffffull,  // largest
        0xffefffffffffffffull,  // most negative
    };
    return v;
}

std::string hex(std::uint64_t b) {
    std::ostringstream s;
    s << "0x" << std::hex << b;
    return s.str();
}

// Where the result register sits relative to the inputs.
enum class Alias { None, First, Second, Third, SameInputs };
const char* alias_name(Alias a) {
    switch (a) {
        case Alias::None: return "d distinct";
        case Alias::First: return "d is the first input";
        case Alias::Second: return "d is the second input";
        case Alias::Third: return "d is the third input";
        case Alias::SameInputs: return "both inputs in one register";
    }
    return "";
}

// Registers on both sides of 8, so REX bits are exercised.
constexpr Xmm kIn0 = xmm9, kIn1 = xmm2, kIn2 = xmm12, kOut = xmm5;
constexpr Xmm kT = xmm14, kU = xmm1, kK0 = xmm8, kK1 = xmm15;
constexpr Gpr kR = r11;

struct Regs {
    std::vector<Xmm> ins;
    Xmm d;
};

Regs regs_for(Alias alias, std::size_t n_inputs) {
    std::vector<Xmm> ins = {kIn0, kIn1, kIn2};
    ins.resize(n_inputs);
    if (alias == Alias::SameInputs) return {{kIn0}, kOut};
    if (alias == Alias::None) return {ins, kOut};
    return {ins, ins[static_cast<std::size_t>(alias) - 1]};
}

}  // namespace

// minsd d, s gives d < s ? d : s and maxsd d, s gives d > s ? d : s: the
// second operand whenever either is NaN (unquieted) or the two compare
// equal. Each row is an input where that differs from minNum / maxNum.
TEST(X64Select, PlainMinsdMaxsdAreNotMinNumMaxNum) {
    VANTU_SKIP_OFF_X64();
    struct Row {
        bool is_min;
        std::uint64_t a, b;
        std::uint64_t instruction;  // what minsd / maxsd a, b gives
        std::uint64_t definition;   // min_num / max_num
    };
    const Row table[] = {
        {true, 0x3ff0000000000000ull, kQNaN, kQNaN, 0x3ff0000000000000ull},          // quiet NaN not ignored
        {true, 0x8000000000000000ull, 0x0000000000000000ull, 0x0000000000000000ull,  // -0 not below +0
         0x8000000000000000ull},
        {true, kSNaN, 0x3ff0000000000000ull, 0x3ff0000000000000ull, kSNaN | (std::uint64_t{1} << 51)},  // sNaN lost
        {true, kQNaN, kSNaN, kSNaN, kSNaN | (std::uint64_t{1} << 51)},  // sNaN passed on signalling
        {false, 0x4000000000000000ull, kQNaN, kQNaN, 0x4000000000000000ull},
        {false, 0x0000000000000000ull, 0x8000000000000000ull, 0x8000000000000000ull, 0x0000000000000000ull},
    };
    for (const Row& row : table) {
        Snippet plain([&](CodeBuffer& c) { row.is_min ? minsd(c, kIn0, kIn1) : maxsd(c, kIn0, kIn1); }, {kIn0, kIn1},
                      kIn0);
        ASSERT_TRUE(plain.ok());
        const double a = f64_from_bits(row.a), b = f64_from_bits(row.b);
        const std::uint64_t def = f64_bits(row.is_min ? min_num(a, b) : max_num(a, b));
        ASSERT_EQ(def, row.definition) << hex(row.a) << " " << hex(row.b);
        EXPECT_EQ(plain({row.a, row.b}), row.instruction) << hex(row.a) << " " << hex(row.b);
        EXPECT_NE(row.instruction, row.definition);
    }
}

TEST(X64Select, MinMaxGiveTheDefinitionsBits) {
    VANTU_SKIP_OFF_X64();
    // The NaN path inline, and out of line after the return.
    for (bool out_of_line : {false, true}) {
        for (bool is_min : {true, false}) {
            for (Alias alias : {Alias::None, Alias::First, Alias::Second, Alias::SameInputs}) {
                const Regs rg = regs_for(alias, 2);
                const Xmm a = rg.ins[0], b = rg.ins.back();
                auto body = [&](CodeBuffer& c) {
                    if (!out_of_line) {
                        emit_min_max(c, is_min, rg.d, a, b, kT, kR);
                        return;
                    }
                    Label nan, done;
                    ASSERT_TRUE(emit_min_max_ordered(c, is_min, rg.d, a, b, kT, nan));
                    ASSERT_TRUE(bind(c, done));
                    // The store and return the snippet appends, then the NaN path.
                    movsd(c, Mem::at(rsi), rg.d);
                    ret(c);
                    ASSERT_TRUE(bind(c, nan));
                    ASSERT_TRUE(emit_min_max_nan(c, rg.d, a, b, kT, kR, &done));
                };
                Snippet f(body, rg.ins, rg.d);
                ASSERT_TRUE(f.ok());
                for (std::uint64_t x : specials()) {
                    for (std::uint64_t y : specials()) {
                        if (alias == Alias::SameInputs) y = x;
                        const double dx = f64_from_bits(x), dy = f64_from_bits(y);
                        const std::uint64_t want = f64_bits(is_min ? min_num(dx, dy) : max_num(dx, dy));
                        EXPECT_EQ(f({x, y}), want) << (is_min ? "min(" : "max(") << hex(x) << ", " << hex(y) << "), "
                                                   << alias_name(alias) << (out_of_line ? ", out of line" : "");
                    }
                }
            }
        }
    }
}

TEST(X64Select, ComparesGiveTheDefinitionsBits) {
    VANTU_SKIP_OFF_X64();
    for (CmpOp op : {CmpOp::Gt, CmpOp::Ge, CmpOp::Lt, CmpOp::Le, CmpOp::Eq, CmpOp::Ne}) {
        for (Alias alias : {Alias::None, Alias::First, Alias::Second, Alias::SameInputs}) {
            const Regs rg = regs_for(alias, 2);
            Snippet f(
                [&](CodeBuffer& c) {
                    emit_const_bits(c, kK0, kR, kOneBits);
                    emit_fcmp(c, op, rg.d, rg.ins[0], rg.ins.back(), kK0, kT);
                },
                rg.ins, rg.d);
            ASSERT_TRUE(f.ok());
            for (std::uint64_t x : specials()) {
                for (std::uint64_t y : specials()) {
                    if (alias == Alias::SameInputs) y = x;
                    const std::uint64_t want = f64_bits(eval_cmp(op, f64_from_bits(x), f64_from_bits(y)));
                    EXPECT_EQ(f({x, y}), want) << "op " << static_cast<int>(op) << " " << hex(x) << " " << hex(y)
                                               << ", " << alias_name(alias);
                }
            }
        }
    }
}

// The interpreter's select: cond != 0.0 ? then : else, NaN choosing then.
TEST(X64Select, SelectGivesTheChosenOperandsBits) {
    VANTU_SKIP_OFF_X64();
    for (Alias alias : {Alias::None, Alias::First, Alias::Second, Alias::Third}) {
        const Regs rg = regs_for(alias, 3);
        Snippet f([&](CodeBuffer& c) { emit_fselect(c, rg.d, rg.ins[0], rg.ins[1], rg.ins[2], kT); }, rg.ins, rg.d);
        ASSERT_TRUE(f.ok());
        for (std::uint64_t cond : specials())
            for (std::uint64_t x : specials())
                for (std::uint64_t y : {std::uint64_t{0x8000000000000000ull}, kSNaN, x ^ 1}) {
                    const std::uint64_t want = f64_from_bits(cond) != 0.0 ? x : y;
                    EXPECT_EQ(f({cond, x, y}), want)
                        << "cond " << hex(cond) << " " << hex(x) << " " << hex(y) << ", " << alias_name(alias);
                }
    }
    // Inputs sharing a register: then and else; the condition and one
    // branch, with d elsewhere or on that register too.
    struct Shared {
        Xmm d, cond, x, y;
    };
    const Shared shared[] = {
        {kOut, kIn0, kIn1, kIn1}, {kIn1, kIn0, kIn1, kIn1}, {kOut, kIn0, kIn0, kIn1},
        {kIn0, kIn0, kIn0, kIn1}, {kOut, kIn0, kIn1, kIn0}, {kIn0, kIn0, kIn1, kIn0},
    };
    for (const Shared& r : shared) {
        Snippet f([&](CodeBuffer& c) { emit_fselect(c, r.d, r.cond, r.x, r.y, kT); }, {kIn0, kIn1}, r.d);
        ASSERT_TRUE(f.ok());
        for (std::uint64_t a : specials())
            for (std::uint64_t b : specials()) {
                auto value = [&](Xmm reg) { return reg == kIn0 ? a : b; };
                const std::uint64_t want = f64_from_bits(value(r.cond)) != 0.0 ? value(r.x) : value(r.y);
                EXPECT_EQ(f({a, b}), want) << hex(a) << " " << hex(b) << ", d = xmm" << int{r.d.n} << ", cond = xmm"
                                           << int{r.cond.n} << ", x = xmm" << int{r.x.n} << ", y = xmm" << int{r.y.n};
            }
    }
}

TEST(X64Select, UnaryOperationsGiveTheDefinitionsBits) {
    VANTU_SKIP_OFF_X64();
    struct Row {
        const char* name;
        std::function<double(double)> definition;
        std::function<void(CodeBuffer&, Xmm d, Xmm x)> emit;
        bool needs_sse41;
    };
    const Row table[] = {
        {"neg", [](double x) { return -x; },
         [](CodeBuffer& c, Xmm d, Xmm x) {
             emit_const_bits(c, kK0, kR, kSignMaskBits);
             emit_fneg(c, d, x, kK0);
         },
         false},
        {"abs", [](double x) { return eval_unary(UnaryOp::Abs, x); },
         [](CodeBuffer& c, Xmm d, Xmm x) {
             emit_const_bits(c, kK0, kR, kAbsMaskBits);
             emit_fabs(c, d, x, kK0);
         },
         false},
        {"sign", [](double x) { return eval_unary(UnaryOp::Sign, x); },
         [](CodeBuffer& c, Xmm d, Xmm x) {
             emit_const_bits(c, kK0, kR, kOneBits);
             emit_const_bits(c, kK1, kR, kSignMaskBits);
             emit_fsign(c, d, x, kK0, kK1, kT, kU);
         },
         false},
        {"sqrt", [](double x) { return eval_unary(UnaryOp::Sqrt, x); },
         [](CodeBuffer& c, Xmm d, Xmm x) { emit_fsqrt(c, d, x, kT, kU); }, false},
        {"floor", [](double x) { return eval_unary(UnaryOp::Floor, x); },
         [](CodeBuffer& c, Xmm d, Xmm x) { emit_fround(c, Rounding::floor, d, x); }, true},
        {"ceil", [](double x) { return eval_unary(UnaryOp::Ceil, x); },
         [](CodeBuffer& c, Xmm d, Xmm x) { emit_fround(c, Rounding::ceil, d, x); }, true},
        {"trunc", [](double x) { return eval_unary(UnaryOp::Trunc, x); },
         [](CodeBuffer& c, Xmm d, Xmm x) { emit_fround(c, Rounding::trunc, d, x); }, true},
    };
    for (const Row& row : table) {
        if (row.needs_sse41 && !host_cpu_features().sse41) continue;
        for (Alias alias : {Alias::None, Alias::First}) {
            const Regs rg = regs_for(alias, 1);
            Snippet f([&](CodeBuffer& c) { row.emit(c, rg.d, rg.ins[0]); }, rg.ins, rg.d);
            ASSERT_TRUE(f.ok());
            for (std::uint64_t x : specials()) {
                const std::uint64_t want = f64_bits(row.definition(f64_from_bits(x)));
                EXPECT_EQ(f({x}), want) << row.name << "(" << hex(x) << "), " << alias_name(alias);
            }
        }
    }
}

// The detected features agree with the kernel's view of the processor.
TEST(X64Cpu, FeaturesMatchTheKernelsFlags) {
    const CpuFeatures f = detect_cpu_features();
    if (!x64_test::kRunsX64) {
        EXPECT_FALSE(f.sse41 || f.avx || f.avx2 || f.avx512f);
        return;
    }
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    while (std::getline(info, line) && line.rfind("flags", 0) != 0) {}
    if (line.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
    std::istringstream words(line.substr(line.find(':') + 1));
    std::vector<std::string> flags;
    for (std::string w; words >> w;) flags.push_back(w);
    auto has = [&](const char* name) { return std::find(flags.begin(), flags.end(), name) != flags.end(); };
    EXPECT_EQ(f.sse41, has("sse4_1"));
    EXPECT_EQ(f.avx, has("avx"));
    EXPECT_EQ(f.avx2, has("avx2"));
    EXPECT_EQ(f.avx512f, has("avx512f"));
    EXPECT_EQ(&host_cpu_features(), &host_cpu_features());
}
