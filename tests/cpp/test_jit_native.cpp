// Native code against the interpreter, bit for bit. The execution tests need
// a native target (x86-64, or AArch64 natively or emulated) and skip
// elsewhere; the code-shape tests run everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "eval/interp.hpp"
#include "eval/pool.hpp"
#include "graph/error.hpp"
#include "graph/graph.hpp"
#include "graph/semantics.hpp"
#include "jit/aarch64.hpp"
#include "jit/host.hpp"
#include "jit/ir.hpp"
#include "jit/native.hpp"
#include "jit/x86_64.hpp"
#include "jit/x86_64_cpu.hpp"
#include "tape/compile.hpp"
#include "test_jit_programs.hpp"

using namespace vantu;
using namespace jit_test;

namespace {

// Runs f and returns the message of an InternalError it throws, or "no failure" if it returns
// normally; any other exception type passes through. Callers compare the whole string or search
// within it.
template <class F>
std::string failure_of(F f) {
    try {
        f();
    } catch (const InternalError& e) {
        return e.what();
    }
    return "no failure";
}

// Prints both the hexadecimal float and the raw 64-bit pattern, so a failure message shows the
// sign of a zero and the payload of a NaN, which decimal output hides.
std::string hex(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%a (0x%016llx)", v, static_cast<unsigned long long>(f64_bits(v)));
    return buf;
}


// Each call gets a fresh zeroed work array and an output vector sized to the tape's outputs, so
// runs never share state.
std::vector<double> run_interp(const Tape& t, const std::vector<double>& inputs) {
    std::vector<double> work(t.work_len() + 1, 0.0), out(t.outputs.size());
    eval(t, inputs, work, out);
    return out;
}

// Inputs padded with NaN to the code's input width, as the callers do.
std::vector<double> run_native(const NativeCode& code, std::vector<double> inputs) {
    // The inputs are taken by value, so padding with NaN up to input_width never changes the
    // caller's vector; the interpreter run of the same case still sees the unpadded one.
    if (inputs.size() < code.input_width) inputs.resize(code.input_width, kNaN);
    std::vector<double> work(code.work_len, 0.0), out(code.n_outputs());
    eval_native(code, inputs, work, out);
    return out;
}

// Any compile error gives null. NATIVE_OR_SKIP then compiles again to find out which error it was.
std::unique_ptr<NativeCode> compile_or_skip(const Tape& t) {
    NativeCompile c = compile_native_code(t);
    if (c.error) return nullptr;
    return std::move(c.code);
}

// Only an Unsupported error may turn into a skip; any other error fails through ASSERT_EQ. Both
// ASSERT_EQ and GTEST_SKIP return from the enclosing function, so inside
// random_tapes_match_the_interpreter a skip ends the whole loop over tapes.
#define NATIVE_OR_SKIP(var, tape)                                                                 \
    auto var = compile_or_skip(tape);                                                             \
    if (!var) {                                                                                   \
        NativeCompile again = compile_native_code(tape);                                          \
        ASSERT_EQ(again.error->kind, NativeError::Kind::Unsupported) << debug_form(*again.error); \
        GTEST_SKIP() << "needs a native target";                                                   \
    }

// Same bits, or NaN on both sides. Which NaN an operation with two NaN
// operands returns depends on their order, and the C++ compiler may swap
// the operands of an addition or product in the interpreter's folds, so
// the sign and payload of a NaN result are not reproducible.
bool same_value(double a, double b) { return f64_bits(a) == f64_bits(b) || (a != a && b != b); }

// The first output that differs, or -1.
long first_difference(const Tape& t, const NativeCode& code, const std::vector<double>& inputs) {
    // Both evaluators get the same input vector; only the native run pads it with NaN. Outputs are
    // compared in order, so the lowest differing index is reported.
    std::vector<double> want = run_interp(t, inputs), got = run_native(code, inputs);
    for (std::size_t i = 0; i < want.size(); ++i)
        if (!same_value(got[i], want[i])) return static_cast<long>(i);
    return -1;
}

// The last instructions of a short prefix of the tape that still differs,
// found by bisection (a difference usually persists once it appears).
std::string shortest_failing_prefix(const Tape& t, const std::vector<double>& inputs) {
    // Cuts instrs and dests to the same length so they stay parallel. It then replaces the outputs
    // with every written slot, so a wrong intermediate value shows up even if the full tape never
    // outputs it.
    auto prefix = [&](std::size_t n) {
        Tape p = t;
        p.instrs.resize(n);
        p.dests.resize(n);
        p.outputs.clear();
        output_every_written_slot(p);
        return p;
    };
    // A prefix that fails to compile counts as agreeing, so bisection only narrows among prefixes
    // that native code can run.
    auto differs = [&](std::size_t n) {
        Tape p = prefix(n);
        NativeCompile c = compile_native_code(p);
        return c.code && first_difference(p, *c.code, inputs) >= 0;
    };
    std::size_t lo = 0, hi = t.instrs.size();  // prefix lo agrees, prefix hi differs
    // If the full tape with every slot output agrees, there is nothing to bisect.
    if (!differs(hi)) return "(no prefix differs)";
    // Halving keeps the invariant stated above. A 3000-instruction tape needs about a dozen
    // compiles. If differences come and go, hi is a differing prefix but not always the shortest
    // one.
    while (hi - lo > 1) {
        std::size_t mid = lo + (hi - lo) / 2;
        (differs(mid) ? hi : lo) = mid;
    }
    // The dump's trailing outputs list is cut off, leaving only instruction lines, and then the
    // last few of those are kept.
    std::string listing = prefix(hi).dump();
    listing.resize(listing.rfind("outputs ["));
    std::size_t at = listing.size();
    // Each rfind starts just before the previous newline, so the loop steps back over up to six
    // line breaks. The returned tail ends with the instruction where the difference first appears.
    for (int lines = 0; lines < 6 && at > 0; ++lines) at = listing.rfind('\n', at - 1);
    return listing.substr(at == std::string::npos ? 0 : at);
}

// Interpreter and native results agree on every input vector.
void expect_same(const Tape& t, const NativeCode& code, const std::vector<std::vector<double>>& cases,
                 const std::string& what) {
    // Only the first differing output of a case is reported. FAIL() returns from this function, so
    // the cases after a failing one are not checked.
    for (const auto& inputs : cases) {
        long i = first_difference(t, code, inputs);
        if (i < 0) continue;
        // Both evaluators run again just to fetch the two values for the message.
        double want = run_interp(t, inputs)[i], got = run_native(code, inputs)[i];
        // The output operand is shown as "i" plus an input index, or "s" plus a slot index.
        FAIL() << what << ": output " << i << " (" << (is_input(t.outputs[i]) ? "i" : "s")
               << operand_index(t.outputs[i]) << ") native " << hex(got) << " interpreter " << hex(want)
               << "\nshortest failing prefix:\n"
               << shortest_failing_prefix(t, inputs);
    }
}



}  // namespace

// Every program from the shared catalogue is built with every written slot as an output. Input 0
// is also added as a plain pass-through output, so forwarding an input unchanged is checked too.
TEST(JitNative, EveryKindMatchesTheInterpreter) {
    for (const Program& p : programs()) {
        TapeBuilder b;
        b.t.n_inputs = p.n_inputs;
        p.build(b);
        output_every_written_slot(b.t);
        b.t.outputs.push_back(in(0));
        NATIVE_OR_SKIP(code, b.t);
        expect_same(b.t, *code, input_cases(p.n_inputs), p.name);
    }
}

// Declared here so the x86-64 feature suite below can run the random tapes again under hidden CPU
// features.
void random_tapes_match_the_interpreter();
// These query the real host CPU. The expectations below compare them with what the code generator
// chooses while features are hidden.
bool host_cpu_sse41() { return x64::host_cpu_features().sse41; }
bool host_cpu_avx() { return x64::host_cpu_features().avx; }

// Without SSE4.1 floor, ceil and trunc become host calls; without AVX the
// arithmetic takes the two-operand SSE2 forms. The results stay the same.
class JitNativeX86Features : public testing::TestWithParam<std::pair<bool, bool>> {};

// The hiding object is built before any compile, so every program and random tape compiled in this
// body sees the reduced feature set.
TEST_P(JitNativeX86Features, EveryKindMatchesTheInterpreter) {
    if (host_target() != &kX86_64Target) GTEST_SKIP() << "needs the x86-64 target";
    HideCpuFeatures hide(GetParam().first, GetParam().second);
    // A feature is used only if it is not hidden and the host has it. For example, with the
    // parameter {true, false} on an AVX host, roundsd is off and AVX is still on.
    EXPECT_EQ(x86_64_uses_roundsd(), !GetParam().first && host_cpu_sse41());
    EXPECT_EQ(x86_64_uses_avx(), !GetParam().second && host_cpu_avx());
    for (const Program& p : programs()) {
        TapeBuilder b;
        b.t.n_inputs = p.n_inputs;
        p.build(b);
        output_every_written_slot(b.t);
        NATIVE_OR_SKIP(code, b.t);
        expect_same(b.t, *code, input_cases(p.n_inputs), p.name);
    }
    random_tapes_match_the_interpreter();
}

// Three of the four combinations; all features visible is already covered by the plain JitNative
// tests. The parameter {true, false} is named "NoSse41Avx".
INSTANTIATE_TEST_SUITE_P(Hidden, JitNativeX86Features,
                         testing::Values(std::pair{true, false}, std::pair{false, true}, std::pair{true, true}),
                         [](const auto& info) {
                             return std::string(info.param.first ? "NoSse41" : "Sse41") +
                                    (info.param.second ? "NoAvx" : "Avx");
                         });

// The NaN and signed-zero rules of Min, Max, compares, select, sign, sqrt,
// abs, neg and rounding, by hand, on every evaluator: constant folding,
// the interpreter and native code.
TEST(JitNative, NaNAndZeroRulesOnEveryEvaluator) {
    // snan is built from its bit pattern because arithmetic would not produce it. sub = 1e-310
    // lies below the smallest normal double, so the subnormal path is exercised too.
    const double snan = f64_from_bits(0x7ff4000000000000ull), nz = -0.0, sub = 1e-310;
    using Build = NodeId (*)(Graph&, const NodeId*);
    struct Case {
        const char* what;
        Build build;
        std::vector<double> in;
        double want;  // NaN: any NaN
    };
    // Reductions take a list of operands, so the two or three arguments are copied into an array
    // first.
    const Build min2 = [](Graph& g, const NodeId* x) {
        const NodeId l[] = {x[0], x[1]};
        return g.reduce(ReduceOp::Min, l);
    };
    const Build max2 = [](Graph& g, const NodeId* x) {
        const NodeId l[] = {x[0], x[1]};
        return g.reduce(ReduceOp::Max, l);
    };
    const Build min3 = [](Graph& g, const NodeId* x) {
        const NodeId l[] = {x[0], x[1], x[2]};
        return g.reduce(ReduceOp::Min, l);
    };
    const Build lt = [](Graph& g, const NodeId* x) { return g.cmp(CmpOp::Lt, x[0], x[1]); };
    const Build le = [](Graph& g, const NodeId* x) { return g.cmp(CmpOp::Le, x[0], x[1]); };
    const Build gt = [](Graph& g, const NodeId* x) { return g.cmp(CmpOp::Gt, x[0], x[1]); };
    const Build eq = [](Graph& g, const NodeId* x) { return g.cmp(CmpOp::Eq, x[0], x[1]); };
    const Build ne = [](Graph& g, const NodeId* x) { return g.cmp(CmpOp::Ne, x[0], x[1]); };
    const Build sel = [](Graph& g, const NodeId* x) { return g.select(x[0], x[1], x[2]); };
    const Build sign = [](Graph& g, const NodeId* x) { return g.unary(UnaryOp::Sign, x[0]); };
    const Build sqrt = [](Graph& g, const NodeId* x) { return g.unary(UnaryOp::Sqrt, x[0]); };
    const Build abs = [](Graph& g, const NodeId* x) { return g.unary(UnaryOp::Abs, x[0]); };
    const Build neg = [](Graph& g, const NodeId* x) { return g.neg(x[0]); };
    const Build floor = [](Graph& g, const NodeId* x) { return g.unary(UnaryOp::Floor, x[0]); };
    const Build ceil = [](Graph& g, const NodeId* x) { return g.unary(UnaryOp::Ceil, x[0]); };
    const Build trunc = [](Graph& g, const NodeId* x) { return g.unary(UnaryOp::Trunc, x[0]); };
    // A few cases that fix unusual rules: sqrt of any negative, even -inf, is +0. Min and Max skip
    // a quiet NaN but give NaN when an snan takes part. A NaN condition selects the first value.
    // Both -0 and +0 as a condition select the second value, while a subnormal condition selects
    // the first.
    const Case cases[] = {
        {"min(+0, -0)", min2, {0.0, nz}, nz},          {"min(-0, +0)", min2, {nz, 0.0}, nz},
        {"max(+0, -0)", max2, {0.0, nz}, 0.0},         {"max(-0, +0)", max2, {nz, 0.0}, 0.0},
        {"min(qnan, 1)", min2, {kNaN, 1.0}, 1.0},      {"min(1, qnan)", min2, {1.0, kNaN}, 1.0},
        {"max(qnan, -1)", max2, {kNaN, -1.0}, -1.0},   {"max(-inf, qnan)", max2, {-kInf, kNaN}, -kInf},
        {"min(snan, 1)", min2, {snan, 1.0}, kNaN},     {"min(1, snan)", min2, {1.0, snan}, kNaN},
        {"max(snan, qnan)", max2, {snan, kNaN}, kNaN}, {"min(qnan, qnan)", min2, {kNaN, -kNaN}, kNaN},
        {"min(2, qnan, 1)", min3, {2.0, kNaN, 1.0}, 1.0},
        {"min(sub, -sub, 0)", min3, {sub, -sub, 0.0}, -sub},
        {"nan < 1", lt, {kNaN, 1.0}, 0.0},             {"-0 < +0", lt, {nz, 0.0}, 0.0},
        {"+0 <= -0", le, {0.0, nz}, 1.0},              {"nan <= nan", le, {kNaN, kNaN}, 0.0},
        {"1 > nan", gt, {1.0, kNaN}, 0.0},             {"inf > 1e308", gt, {kInf, 1e308}, 1.0},
        {"-0 == +0", eq, {nz, 0.0}, 1.0},              {"nan == nan", eq, {kNaN, kNaN}, 0.0},
        {"nan != nan", ne, {kNaN, kNaN}, 1.0},         {"snan != 1", ne, {snan, 1.0}, 1.0},
        {"select(nan, 1, 2)", sel, {kNaN, 1.0, 2.0}, 1.0},
        {"select(-0, 1, 2)", sel, {nz, 1.0, 2.0}, 2.0},
        {"select(sub, -0, +0)", sel, {sub, nz, 0.0}, nz},
        {"select(0, 1, -0)", sel, {0.0, 1.0, nz}, nz},
        {"sign(-0)", sign, {nz}, nz},                  {"sign(+0)", sign, {0.0}, 0.0},
        {"sign(nan)", sign, {kNaN}, kNaN},             {"sign(-inf)", sign, {-kInf}, -1.0},
        {"sign(sub)", sign, {sub}, 1.0},               {"sign(-sub)", sign, {-sub}, -1.0},
        {"sqrt(-0)", sqrt, {nz}, 0.0},                 {"sqrt(-1)", sqrt, {-1.0}, 0.0},
        {"sqrt(-inf)", sqrt, {-kInf}, 0.0},            {"sqrt(inf)", sqrt, {kInf}, kInf},
        {"sqrt(nan)", sqrt, {kNaN}, kNaN},             {"sqrt(snan)", sqrt, {snan}, kNaN},
        {"sqrt(4)", sqrt, {4.0}, 2.0},                 {"sqrt(sub)", sqrt, {sub}, std::sqrt(sub)},
        {"abs(-0)", abs, {nz}, 0.0},                   {"abs(-inf)", abs, {-kInf}, kInf},
        {"neg(+0)", neg, {0.0}, nz},                   {"neg(nan)", neg, {kNaN}, kNaN},
        {"floor(-0.5)", floor, {-0.5}, -1.0},          {"ceil(-0.5)", ceil, {-0.5}, nz},
        {"trunc(-0.7)", trunc, {-0.7}, nz},            {"floor(-0)", floor, {nz}, nz},
        {"ceil(snan)", ceil, {snan}, kNaN},            {"trunc(-inf)", trunc, {-kInf}, -kInf},
    };
    // When want is NaN any NaN passes. Otherwise the bits must match, so +0 and -0 count as
    // different.
    auto agrees = [](double got, double want) { return want != want ? got != got : f64_bits(got) == f64_bits(want); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Folding: every operand a constant. Folded values are canonical
        // (a zero of either sign is +0.0) except that a select picks its
        // operand node; a NaN result and lists of constants are not folded.
        {
            Graph g;
            std::vector<NodeId> xs;
            for (double v : c.in) xs.push_back(g.constant(v));
            const NodeId out = c.build(g, xs.data());
            // For example, "min(+0, -0)" expects -0 from the evaluators but +0 from folding, while
            // "select(sub, -0, +0)" keeps -0 because folding picks the operand node itself.
            const double canonical = c.want == 0.0 && c.build != sel ? 0.0 : c.want;
            // The check runs only when the result really folded to a constant; nodes that stay
            // unfolded are left to the evaluator checks below.
            if (g.kind(out) == NodeKind::Const) {
                EXPECT_TRUE(agrees(g.constant_value(out), canonical)) << "folding gives " << hex(g.constant_value(out));
            }
        }
        // The interpreter and native code: every operand an input.
        Graph g;
        std::vector<NodeId> xs;
        std::vector<std::uint32_t> order;
        // Input i of the graph goes to position i, so c.in can be passed straight to both
        // evaluators.
        for (std::size_t i = 0; i < c.in.size(); ++i) {
            xs.push_back(g.input("x" + std::to_string(i)));
            order.push_back(static_cast<std::uint32_t>(i));
        }
        const NodeId out = c.build(g, xs.data());
        const Tape t = compile_tape(g, std::span<const NodeId>(&out, 1), order, c.in.size());
        const double interp = run_interp(t, c.in)[0];
        EXPECT_TRUE(agrees(interp, c.want)) << "interpreter gives " << hex(interp);
        NativeCompile nc = compile_native_code(t);
        // When native compilation fails for any reason, only the interpreter result is checked; no
        // error kind is required here, unlike with NATIVE_OR_SKIP.
        if (!nc.code) continue;
        const double native = run_native(*nc.code, c.in)[0];
        EXPECT_TRUE(agrees(native, c.want)) << "native code gives " << hex(native);
    }
}

// A product and a sum whose exact value differs from the rounded one: a
// fused multiply-add anywhere would give -2^-60 instead of 0.
TEST(JitNative, ProductsAreRoundedBeforeTheyAreAdded) {
    TapeBuilder b;
    b.op(InstrKind::MulAdd, 0, in(0), in(1), in(2));
    b.dot(1, {in(0), in(3)}, {in(1), in(4)});
    b.outputs({0, 1});
    NATIVE_OR_SKIP(code, b.t);
    const double a = 0x1.00000004p0, c = 0x1.fffffff8p-1;  // 1 + 2^-30, 1 - 2^-30
    // a * c is exactly 1 - 2^-60, which rounds to 1.0. Adding -1 then gives +0. The dot product
    // computes in0*in1 + in3*in4 = a*c + (-1)(1) and must round the same way.
    std::vector<double> out = run_native(*code, {a, c, -1.0, -1.0, 1.0});
    // Bits are compared, so a result of -0 would also fail; under round-to-nearest, 1.0 + (-1.0)
    // gives +0.
    EXPECT_EQ(f64_bits(out[0]), f64_bits(0.0)) << hex(out[0]);
    EXPECT_EQ(f64_bits(out[1]), f64_bits(0.0)) << hex(out[1]);
}

TEST(JitNative, KnownValues) {
    TapeBuilder b;
    b.op(InstrKind::Unary, 0, in(0), 0, 0, static_cast<std::uint8_t>(UnaryOp::Sqrt));
    b.op(InstrKind::Unary, 1, in(1), 0, 0, static_cast<std::uint8_t>(UnaryOp::Sqrt));
    b.op(InstrKind::Unary, 2, in(2), 0, 0, static_cast<std::uint8_t>(UnaryOp::Sqrt));
    b.reduce(ReduceOp::Min, 3, {in(1), in(2), in(0)});
    b.reduce(ReduceOp::Sum, 4, {in(3), in(4), in(5), in(4), in(4)});
    b.op(InstrKind::Cmp, 5, in(1), in(1), 0, static_cast<std::uint8_t>(CmpOp::Ne));
    b.op(InstrKind::Select, 6, in(1), in(0), in(2));
    b.outputs({0, 1, 2, 3, 4, 5, 6});
    NATIVE_OR_SKIP(code, b.t);
    // Inputs: in0 = -4, in1 = NaN, in2 = 9, in3 = 1e16, in4 = 1, in5 = -1e16. Slot 4 adds 1e16, 1,
    // -1e16, 1, 1. A left-to-right sum would give 2.0, because 1e16 + 1 rounds back to 1e16 and
    // only the last two 1s survive. So the expected 1.0 fixes the order of additions.
    std::vector<double> out = run_native(*code, {-4.0, kNaN, 9.0, 1e16, 1.0, -1e16});
    EXPECT_EQ(f64_bits(out[0]), f64_bits(0.0));       // sqrt(-4) is 0
    EXPECT_TRUE(std::isnan(out[1]));                   // sqrt(NaN) is NaN
    EXPECT_EQ(out[2], 3.0);
    EXPECT_EQ(out[3], -4.0);                           // Min ignores NaN
    EXPECT_EQ(out[4], 1.0);                            // four lanes, then the fifth
    EXPECT_EQ(out[5], 1.0);                            // NaN != NaN
    EXPECT_EQ(out[6], -4.0);                           // a NaN condition selects the first
}

void random_tapes_match_the_interpreter() {
    for (const RandomTape& r : random_tapes()) {
        NATIVE_OR_SKIP(code, r.tape);
        // For example, a tape of n instructions with segments of k nodes must have at least ceil(n
        // / k) entry points, the bound computed here.
        EXPECT_GE(code->entries.size(), (r.tape.instrs.size() + kSegmentNodes - 1) / kSegmentNodes);
        auto cases = input_cases(r.n_inputs);
        // The list of input vectors is cut to four to keep the many random tapes quick.
        cases.resize(4);
        expect_same(r.tape, *code, cases, r.name);
    }
}

TEST(JitNative, RandomTapesMatchTheInterpreter) { random_tapes_match_the_interpreter(); }

// Random graphs through the whole tape compiler: its slot reuse, fused
// kernels with accumulators, shared rows and solves reach native code as
// they will from Python.
TEST(JitNative, CompiledGraphsMatchTheInterpreter) {
    // The generator is seeded from the loop counter alone, so the graph built for a failing seed
    // can be reproduced exactly.
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        std::uint64_t state = seed * 0x9e3779b97f4a7c15ull;
        // below(n) returns a value in [0, n). n must not be zero; pool always holds at least the
        // six inputs.
        auto below = [&](std::uint64_t n) {
            std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            return static_cast<std::uint32_t>((z ^ (z >> 31)) % n);
        };
        Graph g;
        const std::uint32_t n_in = 6;
        std::vector<NodeId> pool;
        std::vector<std::uint32_t> positions;
        for (std::uint32_t i = 0; i < n_in; ++i) {
            pool.push_back(g.input("x" + std::to_string(i)));
            positions.push_back(i);
        }
        // Half the picks take one of the ten newest nodes, which builds long dependency chains;
        // the other half pick uniformly from the whole pool.
        auto pick = [&] {
            std::size_t window = std::min<std::size_t>(pool.size(), 10);
            return below(2) ? pool[pool.size() - 1 - below(window)] : pool[below(pool.size())];
        };
        auto picks = [&](std::size_t n) {
            std::vector<NodeId> v;
            for (std::size_t i = 0; i < n; ++i) v.push_back(pick());
            return v;
        };
        // Each of the 120 steps chooses on below(100): 35 arithmetic, 15 unary, 5 binary, 7
        // compare-and-select, 8 reduction, 20 matrix product, 10 solve.
        for (int step = 0; step < 120; ++step) {
            const std::uint32_t what = below(100);
            if (what < 35) {
                NodeId a = pick(), b = pick();
                switch (below(5)) {
                    case 0: pool.push_back(g.add(a, b)); break;
                    case 1: pool.push_back(g.mul(a, b)); break;
                    case 2: pool.push_back(g.add(a, g.neg(b))); break;
                    // A quotient, built as a product with powi(b, -1).
                    case 3: pool.push_back(g.mul(a, g.powi(b, -1))); break;
                    default: pool.push_back(g.add(g.mul(a, b), pick())); break;
                }
            } else if (what < 50) {
                // The unary code is drawn from all but the last UnaryOp value.
                pool.push_back(g.unary(static_cast<UnaryOp>(below(kUnaryOps - 1)), pick()));
            } else if (what < 55) {
                pool.push_back(g.binary(static_cast<BinaryOp>(below(kBinaryOps)), pick(), pick()));
            } else if (what < 62) {
                pool.push_back(g.select(g.cmp(static_cast<CmpOp>(below(kCmpOps)), pick(), pick()), pick(), pick()));
            } else if (what < 70) {
                // Only the first four ReduceOp values are drawn, each over 1 to 20 picked
                // operands.
                pool.push_back(g.reduce(static_cast<ReduceOp>(below(4)), picks(1 + below(20))));
            } else if (what < 90) {
                // A matrix product as dot products sharing rows and columns,
                // with sums and differences around some results.
                const std::size_t m = 1 + below(12), k = 1 + below(5), n = 1 + below(3);
                std::vector<std::vector<NodeId>> rows, cols;
                for (std::size_t i = 0; i < m; ++i) rows.push_back(picks(k));
                for (std::size_t j = 0; j < n; ++j) cols.push_back(picks(k));
                for (std::size_t i = 0; i < m; ++i)
                    for (std::size_t j = 0; j < n; ++j) {
                        NodeId d = g.dot(rows[i], cols[j]);
                        switch (below(4)) {
                            case 0: d = g.add(d, pick()); break;
                            case 1: d = g.add(pick(), g.neg(d)); break;
                            case 2: d = g.neg(d); break;
                            default: break;
                        }
                        pool.push_back(d);
                    }
            } else {
                const std::size_t n = 1 + below(4);
                std::vector<NodeId> a = picks(n * n);
                // a is row-major, n by n, so a[i * n + i] is the diagonal; 4.0 is added to each
                // diagonal entry before the solve.
                for (std::size_t i = 0; i < n; ++i) a[i * n + i] = g.add(a[i * n + i], g.constant(4.0));
                for (NodeId x : g.solve(a, picks(n))) pool.push_back(x);
            }
        }
        // The 30 newest nodes become outputs, plus ten more picked as above, which may repeat.
        std::vector<NodeId> outputs(pool.end() - 30, pool.end());
        for (int i = 0; i < 10; ++i) outputs.push_back(pick());
        Tape t = compile_tape(g, outputs, positions, n_in);
        NATIVE_OR_SKIP(code, t);
        auto cases = input_cases(n_in);
        cases.resize(8);
        expect_same(t, *code, cases, "compiled graph " + std::to_string(seed));
    }
}

// One node reads 24 and more distinct values while all of them are live in
// registers; the allocator must never pin every register.
TEST(JitNative, NodesReadingManyValues) {
    TapeBuilder b;
    std::vector<Operand> many;
    for (std::uint32_t i = 0; i < 40; ++i) {
        // Slots 0 to 39 each hold a product of two of the five inputs. All 40 stay live until the
        // additions at the end.
        b.op(InstrKind::Mul, i, in(i % 5), in((i + 1) % 5));
        many.push_back(i);
    }
    std::uint32_t d = 40;
    std::vector<Operand> half(many.begin(), many.begin() + 20);
    std::vector<Operand> other(many.begin() + 20, many.end());
    // Four reductions over all 40 values and four over the first 16 fill slots 40 to 47. The dot
    // product pairs the first 20 values with the last 20 and goes to slot 48.
    for (ReduceOp op : {ReduceOp::Sum, ReduceOp::Product, ReduceOp::Min, ReduceOp::Max}) {
        b.reduce(op, d++, many);
        b.reduce(op, d++, std::vector<Operand>(many.begin(), many.begin() + 16));
    }
    b.dot(d++, half, other);
    std::uint32_t a = b.pool(many);
    // The pooled 40 values feed an 8 by 5 matrix-vector kernel whose eight results take slots 49
    // to 56.
    b.kernel(InstrKind::Gemv, gemv(8, 5, listed(a), inputs(0)), d);
    d += 8;
    // The 40 values are still needed after the wide nodes.
    for (std::uint32_t i = 0; i < 40; ++i) b.op(InstrKind::Add, d++, i, in(0));
    output_every_written_slot(b.t);
    NATIVE_OR_SKIP(code, b.t);
    auto cases = input_cases(5);
    cases.resize(6);
    expect_same(b.t, *code, cases, "wide nodes");
}

// Values cross segment boundaries through the work array.
TEST(JitNative, LongChainsAcrossSegments) {
    TapeBuilder b;
    b.op(InstrKind::Add, 0, in(0), in(1));
    for (std::uint32_t i = 1; i < 3000; ++i)
        b.op(i % 3 ? InstrKind::Add : InstrKind::Mul, i, i - 1, i >= 1500 ? i - 1500 : in(i % 2));
    // Slots 1023, 1024 and 2048 sit around power-of-two boundaries; slot 2999 depends on the whole
    // chain.
    b.outputs({2999, 1023, 1024, 2048});
    NATIVE_OR_SKIP(code, b.t);
    EXPECT_EQ(code->entries.size(), 3u);
    expect_same(b.t, *code, {{0.5, 0.25}, {1.0, -1.0}}, "chain");
}

// An input index past the program's inputs reads as NaN in both evaluators;
// native callers pad the inputs to the code's input width.
TEST(JitNative, MissingInputsReadAsNaN) {
    TapeBuilder b;
    b.t.n_inputs = 3;
    // in(5) lies past n_inputs = 3, so slot 0 is 1 + NaN.
    b.op(InstrKind::Add, 0, in(0), in(5));
    // The kernel's eight-row matrix spans inputs 0 to 7, which sets the input width of 8 checked
    // below. Its vector starts at input 4, which is NaN, so all eight results are NaN too.
    b.kernel(InstrKind::Gemv, gemv(8, 1, inputs(0), inputs(4)), 1);
    b.outputs({0, 1, 8, in(5)});
    IrProgram ir = lower_to_ir(b.t);
    EXPECT_EQ(ir.input_width, 8u);
    NATIVE_OR_SKIP(code, b.t);
    EXPECT_EQ(code->input_width, 8u);
    std::vector<double> interp = run_interp(b.t, {1.0, 2.0, 3.0});
    std::vector<double> native = run_native(*code, {1.0, 2.0, 3.0});
    for (std::size_t i = 0; i < interp.size(); ++i) {
        EXPECT_TRUE(std::isnan(interp[i])) << i;
        // Here bits are compared, not just NaN-ness, so even the NaN payloads must agree.
        EXPECT_EQ(f64_bits(native[i]), f64_bits(interp[i])) << i;
    }
}

TEST(JitNative, BufferChecks) {
    TapeBuilder b;
    b.op(InstrKind::Add, 3, in(0), in(2));
    // Twenty copies of slot 3 (= 1 + 1) give a maximum of 2.0. work_len grows by 20 past the four
    // slots 0 to 3.
    b.reduce(ReduceOp::Max, 0, std::vector<Operand>(20, 3));
    b.outputs({0});
    NATIVE_OR_SKIP(code, b.t);
    EXPECT_EQ(code->work_len, 4u + 20u);
    std::vector<double> inputs(3, 1.0), work(code->work_len), out(1);
    eval_native(*code, inputs, work, out);
    EXPECT_EQ(out[0], 2.0);
    std::vector<double> short_work(code->work_len - 1);
    // Shortened work or input buffers both give the same message.
    EXPECT_EQ(failure_of([&] { eval_native(*code, inputs, short_work, out); }), "buffers not prepared by this tape");
    std::vector<double> short_inputs(2);
    EXPECT_EQ(failure_of([&] { eval_native(*code, short_inputs, work, out); }), "buffers not prepared by this tape");
    std::vector<double> long_out(2);
    // rfind with a start position of 0 checks only that the message begins with this text.
    EXPECT_EQ(failure_of([&] { eval_native(*code, inputs, work, long_out); }).rfind("output buffer of the wrong size", 0),
              0u);
}

// A failed check inside a host function called from generated code comes
// back as an internal error of the evaluation, after the segment returned.
TEST(JitNative, HostFailuresSurfaceAfterTheSegment) {
    TapeBuilder b;
    b.kernel(InstrKind::Solve, solve(2, 1, 1, inputs(0), inputs(4)), 0);
    b.op(InstrKind::Add, 2, 0, 1);
    b.outputs({2});
    NATIVE_OR_SKIP(code, b.t);
    // The matrix inputs 2, 1, 1, 3 are symmetric, so row or column order gives the same system.
    // With right-hand side 1, 2 the exact solution is 0.2 and 0.6, so slot 2 is about 0.8.
    std::vector<double> inputs = {2.0, 1.0, 1.0, 3.0, 1.0, 2.0};
    EXPECT_EQ(run_native(*code, inputs), run_interp(b.t, inputs));
    code->host.kernels[0].workspace_len = 3;  // less than the 2 x 3 values the solve needs
    // The message must mention the solve workspace; only its presence is checked.
    EXPECT_NE(failure_of([&] { run_native(*code, inputs); }).find("solve workspace"), std::string::npos);
    code->host.kernels[0].workspace_len = 6;
    // Restoring the size gives interpreter results again, so the earlier failure leaves no pending
    // state behind.
    EXPECT_EQ(run_native(*code, inputs), run_interp(b.t, inputs));
}

TEST(JitNative, EmptyProgramMapsAndEvaluates) {
    TapeBuilder b;
    // No instructions; the outputs just swap the two inputs.
    b.outputs({in(1), in(0)});
    NATIVE_OR_SKIP(code, b.t);
    // Even with no segment entries the code has a non-empty mapping, and evaluation still copies
    // the inputs to the outputs.
    EXPECT_GE(code->mapping.len(), 1u);
    EXPECT_TRUE(code->entries.empty());
    EXPECT_EQ(run_native(*code, {4.0, 5.0}), (std::vector<double>{5.0, 4.0}));
}

TEST(JitNative, ThreadsShareOneCompiledProgram) {
    TapeBuilder b;
    // The unary code cycles through 0 to 32, which covers the whole unary table, since 33 is out
    // of range as the host tests show.
    for (std::uint32_t i = 0; i < 50; ++i) b.op(InstrKind::Unary, i, in(i % 3), 0, 0, static_cast<std::uint8_t>(i % 33));
    b.kernel(InstrKind::Solve, solve(3, 1, 1, inputs(0), inputs(0)), 50);
    output_every_written_slot(b.t);
    NATIVE_OR_SKIP(code, b.t);
    const std::size_t runs = 64;
    std::vector<std::vector<double>> results(runs);
    // Each run writes only its own results[r], so the 64 concurrent evaluations share the compiled
    // code but no output storage.
    parallel_for(runs, [&](std::size_t r) { results[r] = run_native(*code, {0.5 + double(r % 4), -1.5, 2.0}); });
    for (std::size_t r = 0; r < runs; ++r) {
        std::vector<double> want = run_interp(b.t, {0.5 + double(r % 4), -1.5, 2.0});
        ASSERT_EQ(results[r].size(), want.size());
        // Every thread's result must match the interpreter bit for bit for its input vector, which
        // cycles with r % 4.
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(f64_bits(results[r][i]), f64_bits(want[i])) << r;
    }
}

// -- Host functions, called directly ----------------------------------------

TEST(JitHost, FailuresAreRecordedNotThrown) {
    // The out-of-range unary index returns NaN and records a failure instead of throwing.
    EXPECT_TRUE(std::isnan(vantu_host_unary(33, 1.0)));
    // kBinaryOps is one past the binary table. Its failure is dropped because one is already
    // pending.
    EXPECT_TRUE(std::isnan(vantu_host_binary(kBinaryOps, 1.0, 2.0)));  // only the first failure is kept
    EXPECT_EQ(failure_of([] { host_raise_pending(); }), "unary operation table index out of range");
    // Raising clears the pending failure, so a second raise finds nothing.
    EXPECT_EQ(failure_of([] { host_raise_pending(); }), "no failure");
    // A kernel index past the descriptors.
    HostContext ctx;
    // A default context has no kernel descriptors, so index 0 is already past them.
    vantu_host_kernel(nullptr, nullptr, &ctx, 0);
    EXPECT_NE(failure_of([] { host_raise_pending(); }).find("kernel descriptor"), std::string::npos);
}

TEST(JitHost, ReductionsAndPowers) {
    const double xs[] = {1.0, kNaN, 3.0, -2.0};
    // As these expectations show, code 3 acts as a maximum that skips the NaN. Code 2 acts as a
    // minimum, and on an empty list it gives +inf.
    EXPECT_EQ(vantu_host_reduce(3, xs, 4), 3.0);
    // A code outside the catalogue is refused, not read as another reduction.
    EXPECT_TRUE(std::isnan(vantu_host_reduce(7, xs, 4)));
    EXPECT_EQ(failure_of([] { host_raise_pending(); }), "reduction code out of range");
    EXPECT_EQ(vantu_host_reduce(2, xs, 4), -2.0);
    EXPECT_EQ(vantu_host_reduce(2, xs, 0), kInf);
    // The exponent comes first: 2.0 to the power -3 is 0.125.
    EXPECT_EQ(vantu_host_powi(-3, 2.0), 0.125);
}

// -- Code shape, checked on any host ------------------------------------------

namespace {

// Emits the AArch64 code for one segment covering every IR node without running it, which is why
// these shape checks work on any host. The code is read back as 32-bit instruction words.
std::vector<std::uint32_t> body_words(const Tape& t) {
    IrProgram ir = lower_to_ir(t);
    HostContext ctx = build_host_context(ir);
    const CodeBuffer code = kAArch64Target.emit_segment(ir, ctx, 0, static_cast<std::uint32_t>(ir.nodes.size())).code;
    std::vector<std::uint32_t> words(code.size() / 4);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = code.read32(4 * i);
    return words;
}

// True when seq appears as a contiguous run of words.
bool contains(const std::vector<std::uint32_t>& words, std::initializer_list<std::uint32_t> seq) {
    return std::search(words.begin(), words.end(), seq.begin(), seq.end()) != words.end();
}

}  // namespace

TEST(JitCodegen, ConstantsAndLargeOffsets) {
    TapeBuilder b;
    b.constant(0.0, 0);
    b.constant(1.0, 1);
    b.op(InstrKind::Add, 2, 0, 1);
    b.op(InstrKind::Neg, 5000, 2);  // byte offset 40000
    b.outputs({5000});
    std::vector<std::uint32_t> w = body_words(b.t);
    bool zero = false, one = false;
    // Adjacent words are examined as a pair, so the scan stops one word early.
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
        zero |= (w[i] & ~0x1fu) == 0x9e6703e0u && (w[i] & 0x1f) >= 8;  // fmov dN, xzr
        one |= w[i] == 0xd2e7fe0au && (w[i + 1] & ~0x1fu) == 0x9e670140u;  // mov x10, #0x3ff0 << 48; fmov dN, x10
    }
    EXPECT_TRUE(zero);
    EXPECT_TRUE(one);
    // The result of slot 5000 is stored through x9 = x19 + 32768 at 7232.
    EXPECT_TRUE(contains(w, {0x91402269}));  // add x9, x19, #8, lsl #12
    bool stored = false;
    for (std::uint32_t word : w) stored |= (word & 0xffffffe0u) == 0xfd0e2120u;  // str dN, [x9, #7232]
    EXPECT_TRUE(stored);
}

TEST(JitCodegen, NeverFusesAndPrefetchesEvery32Words) {
    TapeBuilder b;
    for (std::uint32_t i = 0; i < 900; ++i) {
        // 900 multiply-adds, each reading the previous result, reuse 200 slots; every fifth step
        // also writes a five-term dot product. The body exceeds 1000 words.
        b.op(InstrKind::MulAdd, i % 200, in(i % 7), i ? (i - 1) % 200 : in(1), in(2));
        if (i % 5 == 0) b.dot(i % 200, {in(0), (i + 3) % 200, in(2), in(3), in(4)}, {in(5), in(6), i % 200, in(1), in(0)});
    }
    b.outputs({0, 199});
    std::vector<std::uint32_t> w = body_words(b.t);
    ASSERT_GT(w.size(), 1000u);
    for (std::size_t i = 0; i < w.size(); ++i) {
        // Floating-point data processing with three sources (fmadd and its kin).
        EXPECT_NE(w[i] & 0x1f000000u, 0x1f000000u) << "word " << i;
        // The prefetch word must sit at each positive multiple of 32 and at no other index, so
        // word 0 never holds one.
        EXPECT_EQ(w[i] == 0xd800400au, i % 32 == 0 && i > 0) << "word " << i;
    }
}

// The driver lays a target's segments out at its code alignment, pads the
// gaps with its padding byte, and places each segment's bytes unchanged.
TEST(JitCodegen, ImageLayoutFollowsTheTarget) {
    TapeBuilder b;
    b.op(InstrKind::Add, 0, in(0), in(1));
    // 2500 chained nodes need three segments.
    for (std::uint32_t i = 1; i < 2500; ++i) b.op(i % 3 ? InstrKind::Add : InstrKind::Mul, i, i - 1, in(i % 2));
    b.outputs({2499});
    const Target& t = kAArch64Target;
    const NativeImage image = build_native_image(b.t, t);
    ASSERT_EQ(image.entry_offsets.size(), 3u);
    ASSERT_EQ(image.segment_bytes.size(), 3u);
    IrProgram ir = lower_to_ir(b.t);
    HostContext ctx = build_host_context(ir);
    std::size_t end = 0;
    for (std::size_t s = 0; s < 3; ++s) {
        SCOPED_TRACE(s);
        const std::size_t at = image.entry_offsets[s];
        // Each segment starts aligned and after the previous one, with a gap smaller than one
        // alignment unit filled only with the pad byte.
        EXPECT_EQ(at % t.code_align, 0u);
        EXPECT_GE(at, end);
        EXPECT_LT(at - end, t.code_align);
        for (std::size_t i = end; i < at; ++i) EXPECT_EQ(image.bytes[i], t.pad_byte);
        // Segment s covers nodes [s * kSegmentNodes, min(node count, (s + 1) * kSegmentNodes));
        // the last one may be short.
        const auto first = static_cast<std::uint32_t>(s * kSegmentNodes);
        const auto last = static_cast<std::uint32_t>(std::min<std::size_t>(ir.nodes.size(), (s + 1) * kSegmentNodes));
        // Emitting the segment again must reproduce the image bytes exactly.
        const std::vector<std::uint8_t> want = t.emit_segment(ir, ctx, first, last).code.bytes();
        ASSERT_EQ(image.segment_bytes[s], want.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), image.bytes.begin() + static_cast<std::ptrdiff_t>(at)));
        end = at + want.size();
    }
    // The image ends at the last segment, with no trailing padding.
    EXPECT_EQ(image.bytes.size(), end);
}

// The x86-64 code for every kind of node, as the GNU disassembler reads
// it: no fused multiply-add, no MXCSR access, no VEX form without AVX, no
// roundsd without SSE4.1, and a code prefetch at least every 64 bytes plus
// one node's code (checked on long straight-line code).
TEST(JitCodegen, X86_64CodeAsDisassembled) {
    // The shell pipeline succeeds only if objdump lists x86-64 among its targets.
    if (std::system("objdump --help 2>/dev/null | grep -q x86-64") != 0) GTEST_SKIP() << "no objdump for x86-64";
    // Writes the image to a temporary file, disassembles it as raw x86-64 in Intel syntax, and
    // keeps the address and mnemonic of each code line.
    auto listing = [](const Tape& t) {
        const NativeImage image = build_native_image(t, kX86_64Target);
        const std::string path = ::testing::TempDir() + "vantu_x86_64_image.bin";
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(image.bytes.data(), 1, image.bytes.size(), f);
        std::fclose(f);
        std::vector<std::pair<std::uint64_t, std::string>> lines;  // (address, mnemonic), code only
        FILE* p = popen(("objdump -D -b binary -m i386:x86-64 -M intel " + path + " 2>/dev/null").c_str(), "r");
        char buf[512];
        bool code = false;
        std::size_t next_entry = 0;
        while (p != nullptr && std::fgets(buf, sizeof buf, p)) {
            std::string s(buf);
            // An instruction line has "address:" then a tab, the bytes, a tab and the text. Lines
            // without that second tab, such as headers and wrapped byte lines, are skipped.
            const std::size_t colon = s.find(':'), tab = s.find('\t', colon + 2);
            if (colon == std::string::npos || tab == std::string::npos) continue;
            const std::uint64_t at = std::strtoull(s.c_str(), nullptr, 16);
            // Code starts at each segment entry, so padding before an entry is never read as
            // instructions.
            if (next_entry < image.entry_offsets.size() && at >= image.entry_offsets[next_entry]) {
                code = true;
                ++next_entry;
            }
            // The mnemonic is the first token after the second tab.
            const std::string mnem = s.substr(tab + 1, s.find_first_of(" \t\n", tab + 1) - tab - 1);
            if (code) lines.emplace_back(at, mnem);
            if (mnem == "ret") code = false;  // the constant pool follows
        }
        if (p != nullptr) pclose(p);
        return lines;
    };
    // Runs once with the host's features and once with both SSE4.1 and AVX hidden.
    for (auto [no_sse41, no_avx] : {std::pair{false, false}, std::pair{true, true}}) {
        SCOPED_TRACE(no_avx ? "without SSE4.1 and AVX" : "with the host's features");
        HideCpuFeatures hide(no_sse41, no_avx);
        for (const Program& prog : programs()) {
            TapeBuilder b;
            b.t.n_inputs = prog.n_inputs;
            prog.build(b);
            output_every_written_slot(b.t);
            auto lines = listing(b.t);
            // An empty listing means objdump produced nothing, and the whole test is skipped.
            if (lines.empty()) GTEST_SKIP() << "the disassembler could not be run here";
            for (const auto& [at, m] : lines) {
                EXPECT_EQ(m.find("fma"), std::string::npos) << prog.name << " at " << at;
                EXPECT_EQ(m.find("mxcsr"), std::string::npos) << prog.name << " at " << at;
                // Any mnemonic starting with 'v' is counted as a VEX form.
                EXPECT_FALSE(no_avx && m[0] == 'v') << m << " in " << prog.name;
                EXPECT_FALSE(!x86_64_uses_roundsd() && m == "roundsd") << prog.name;
            }
        }
    }
    TapeBuilder b;
    for (std::uint32_t i = 0; i < 900; ++i)
        b.op(i % 3 ? InstrKind::Add : InstrKind::MulAdd, i, in(i % 7), in((i * 5) % 11), in(3));
    b.t.n_inputs = 11;
    output_every_written_slot(b.t);
    auto lines = listing(b.t);
    if (lines.empty()) GTEST_SKIP() << "the disassembler could not be run here";
    // Distances count from the first code line until the first prefetch is seen.
    std::uint64_t last = lines.front().first;
    for (const auto& [at, m] : lines) {
        if (m == "prefetcht1") last = at;
        // A prefetch may trail by 64 bytes plus up to 40 bytes for one node's code, so every
        // instruction must lie fewer than 104 bytes past the latest prefetcht1.
        EXPECT_LT(at - last, 64u + 40u) << "no prefetch since " << last;
    }
}
