// The same bits on every architecture. This suite runs natively (x86-64) and,
// cross-built, under qemu-aarch64 (tools/arm64/run-tests.sh); both runs
// compare against one stored table of expected bits computed independently
// by tools/gen_cross_arch.py from the written definitions.
//
// What is promised, and so compared: the same bits across architectures for
// every operation: the program's own operations, the exact ones (floor, ceil,
// trunc, round, abs, sign, sqrt, fmod, comparisons, the integer power, the
// folds) and the elementary functions (src/math, which the catalogue's C
// names resolve to), in every form the machine has. A NaN matches any NaN:
// the sign of a NaN made by an invalid operation differs between the
// architectures (x86-64 makes it negative, AArch64 positive). Each recorded
// call of an elementary function inside an operation's definition is checked
// too, so a difference is reported where it starts. On each architecture,
// folding constants in the graph gives the bits of evaluating the same
// expression.
//
// Adding an evaluator: every way of computing a value belongs in one of the
// tables below (kScalarEvaluators, kReduceEvaluators, kDotEvaluators,
// kGraphEvaluators), and every stored case then runs through it on both
// architectures. kGraphEvaluators is where compiled programs go: the
// interpreter over a tape from compile_tape, and native code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "eval/interp.hpp"
#include "eval/kernels.hpp"
#include "graph/error.hpp"
#include "graph/graph.hpp"
#include "graph/ops.hpp"
#include "graph/semantics.hpp"
#include "jit/native.hpp"
#include "math/elementary.hpp"
#include "tape/compile.hpp"
#include "tape/tape.hpp"

using namespace vantu;

namespace {

enum class Kind { Unary, Binary, Powi, Cmp };

struct ScalarCase {
    Kind kind;
    const char* op;
    std::uint64_t a;
    std::uint64_t b;
    std::uint64_t expected;
    std::size_t first_call;
    std::size_t n_calls;
};

struct MathCall {
    const char* name;
    std::uint64_t arg;
    std::uint64_t result;
};

struct MathCase {
    const char* name;
    std::uint64_t a, b;   // b: the second argument, 0 for functions of one argument
    std::uint64_t expected;
};

struct ReduceCase {
    const char* op;
    std::size_t first;
    std::size_t n;
    std::uint64_t expected;
};

struct DotCase {
    std::size_t first;
    std::size_t n;
    std::uint64_t expected;
};

#include "../data/cross_arch_cases.inc"

bool is_nan_bits(std::uint64_t b) { return (b & 0x7fffffffffffffffull) > 0x7ff0000000000000ull; }

// Across architectures a NaN matches any NaN; everything else bit for bit.
bool same_across(std::uint64_t got, std::uint64_t want) {
    return got == want || (is_nan_bits(got) && is_nan_bits(want));
}

std::string hex(std::uint64_t bits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a [0x%016" PRIx64 "]", f64_from_bits(bits), bits);
    return buf;
}

// -- Operations by name --------------------------------------------------------

CmpOp cmp_by_symbol(std::string_view sym) {
    for (int i = 0; i < kCmpOps; ++i)
        if (cmp_symbol(static_cast<CmpOp>(i)) == sym) return static_cast<CmpOp>(i);
    fail("unknown comparison in the case table");
}

ReduceOp reduce_by_name(std::string_view name) {
    for (int i = 0; i < kReduceOps; ++i)
        if (text_name(static_cast<ReduceOp>(i)) == name) return static_cast<ReduceOp>(i);
    fail("unknown reduction in the case table");
}

std::int32_t case_exponent(const ScalarCase& c) { return static_cast<std::int32_t>(static_cast<std::int64_t>(c.b)); }

std::string describe(const ScalarCase& c) {
    std::string s = c.op;
    s += "(" + hex(c.a);
    if (c.kind == Kind::Powi)
        s += ", " + std::to_string(case_exponent(c));
    else if (c.kind != Kind::Unary)
        s += ", " + hex(c.b);
    return s + ")";
}

// -- Evaluators ----------------------------------------------------------------

// The scalar definitions themselves.
double eval_semantics(const ScalarCase& c) {
    double a = f64_from_bits(c.a), b = f64_from_bits(c.b);
    switch (c.kind) {
        case Kind::Unary: return eval_unary(*unary_by_name(c.op), a);
        case Kind::Binary: return eval_binary(*binary_by_name(c.op), a, b);
        case Kind::Powi: return powi_value(a, case_exponent(c));
        case Kind::Cmp: return eval_cmp(cmp_by_symbol(c.op), a, b);
    }
    fail("unknown case kind");
}

// Runs `t` on `inputs` and returns its one output.
double run_tape(Tape& t, std::span<const double> inputs) {
    t.dests.assign(t.instrs.size(), 0);
    t.outputs = {0};
    t.n_slots = 1;
    t.n_inputs = inputs.size();
    std::vector<double> work(t.work_len());
    double out = 0.0;
    eval(t, inputs, work, std::span<double>(&out, 1));
    return out;
}

// The interpreter on a one-instruction tape reading the operands as inputs.
double eval_interp(const ScalarCase& c) {
    const Operand x = input_operand(0), y = input_operand(1);
    Tape t;
    switch (c.kind) {
        case Kind::Unary:
            t.instrs.push_back(Instr::make(InstrKind::Unary, x, 0, 0, static_cast<std::uint8_t>(*unary_by_name(c.op))));
            break;
        case Kind::Binary:
            t.instrs.push_back(Instr::make(InstrKind::Binary, x, y, 0, static_cast<std::uint8_t>(*binary_by_name(c.op))));
            break;
        case Kind::Cmp:
            t.instrs.push_back(Instr::make(InstrKind::Cmp, x, y, 0, static_cast<std::uint8_t>(cmp_by_symbol(c.op))));
            break;
        case Kind::Powi: t.instrs.push_back(Instr::powi(x, case_exponent(c))); break;
    }
    const double in[2] = {f64_from_bits(c.a), f64_from_bits(c.b)};
    return run_tape(t, in);
}

// A reduction over a list of values, or a dot product of two halves.
double reduce_interp(ReduceOp op, std::span<const double> xs) {
    Tape t;
    for (std::uint32_t i = 0; i < xs.size(); ++i) t.pool.push_back(input_operand(i));
    t.n_gather = xs.size();
    t.instrs.push_back(Instr::make(InstrKind::Reduce, 0, static_cast<std::uint32_t>(xs.size()), 0,
                                   static_cast<std::uint8_t>(op)));
    return run_tape(t, xs);
}

double reduce_direct(ReduceOp op, std::span<const double> xs) { return reduce_values(op, xs.data(), xs.size()); }

double dot_direct(std::span<const double> a, std::span<const double> b) { return dot_ref(a.data(), b.data(), a.size()); }

// The Dot instruction: left factors, then right factors, as inputs.
double dot_interp(std::span<const double> a, std::span<const double> b) {
    std::vector<double> in(a.begin(), a.end());
    in.insert(in.end(), b.begin(), b.end());
    Tape t;
    for (std::uint32_t i = 0; i < in.size(); ++i) t.pool.push_back(input_operand(i));
    t.n_gather = in.size();
    t.instrs.push_back(Instr::make(InstrKind::Dot, 0, static_cast<std::uint32_t>(a.size())));
    return run_tape(t, in);
}

// gemv and gemm over copies of the one row, so that every row and column
// position of their tiles computes the case; all outputs must agree.
double agree(const char* kernel, const std::vector<double>& out) {
    for (std::size_t i = 1; i < out.size(); ++i)
        if (f64_bits(out[i]) != f64_bits(out[0])) ADD_FAILURE() << kernel << ": output " << i << " differs from output 0";
    return out[0];
}

double dot_gemv(std::span<const double> a, std::span<const double> b) {
    constexpr std::size_t m = 5;
    std::vector<double> rows, out(m);
    for (std::size_t i = 0; i < m; ++i) rows.insert(rows.end(), a.begin(), a.end());
    gemv(rows, b, m, a.size(), out);
    return agree("gemv", out);
}

double dot_gemm(std::span<const double> a, std::span<const double> b) {
    constexpr std::size_t m = 3, n = 5;
    std::vector<double> left, right, out(m * n);
    for (std::size_t i = 0; i < m; ++i) left.insert(left.end(), a.begin(), a.end());
    for (std::size_t j = 0; j < n; ++j) right.insert(right.end(), b.begin(), b.end());
    gemm(left, right, m, a.size(), n, out);
    return agree("gemm", out);
}

template <class Fn>
struct Named {
    const char* name;
    Fn* run;
};

// Every way of computing one scalar case.
const Named<double(const ScalarCase&)> kScalarEvaluators[] = {
    {"semantics", eval_semantics},
    {"interpreter", eval_interp},
};

// Every way of computing a reduction in list order.
const Named<double(ReduceOp, std::span<const double>)> kReduceEvaluators[] = {
    {"reduce_values", reduce_direct},
    {"interpreter", reduce_interp},
};

// Every way of computing a dot product: the reference, the Dot instruction
// and the kernels.
const Named<double(std::span<const double>, std::span<const double>)> kDotEvaluators[] = {
    {"dot_ref", dot_direct},
    {"interpreter", dot_interp},
    {"gemv", dot_gemv},
    {"gemm", dot_gemm},
};

// The case's expression in graph g, over operands x and y (node ids).
NodeId build(Graph& g, const ScalarCase& c, NodeId x, NodeId y) {
    switch (c.kind) {
        case Kind::Unary: return g.unary(*unary_by_name(c.op), x);
        case Kind::Binary: return g.binary(*binary_by_name(c.op), x, y);
        case Kind::Powi: return g.powi(x, case_exponent(c));
        case Kind::Cmp: return g.cmp(cmp_by_symbol(c.op), x, y);
    }
    fail("unknown case kind");
}

// Node-by-node evaluation of the small expressions built here, straight from
// the scalar definitions.
double eval_nodes(const Graph& g, NodeId id, std::span<const double> inputs) {
    const Node& n = g.node(id);
    auto at = [&](std::uint32_t k) { return eval_nodes(g, k, inputs); };
    switch (n.kind) {
        case NodeKind::Const: return g.constant_value(id);
        case NodeKind::Input: return n.a < inputs.size() ? inputs[n.a] : std::nan("");
        case NodeKind::Unary: return eval_unary(static_cast<UnaryOp>(n.op), at(n.a));
        case NodeKind::Binary: return eval_binary(static_cast<BinaryOp>(n.op), at(n.a), at(n.b));
        case NodeKind::Cmp: return eval_cmp(static_cast<CmpOp>(n.op), at(n.a), at(n.b));
        case NodeKind::Powi: return powi_value(at(n.a), static_cast<std::int32_t>(powi_exponent(n)));
        case NodeKind::Neg: return -at(n.a);
        case NodeKind::Add: return at(n.a) + at(n.b);
        case NodeKind::Mul: return at(n.a) * at(n.b);
        case NodeKind::Dot: {
            std::vector<double> v;
            for (NodeId k : g.operands(id)) v.push_back(at(k));
            return dot_ref(v.data(), v.data() + v.size() / 2, v.size() / 2);
        }
        default: break;
    }
    fail("node kind outside the scalar cases");
}

// The graph compiled into a tape with input k at position k.
Tape compile_one(const Graph& g, NodeId out, std::size_t n_inputs) {
    std::vector<std::uint32_t> order(n_inputs);
    for (std::uint32_t k = 0; k < n_inputs; ++k) order[k] = k;
    return compile_tape(g, std::span<const NodeId>(&out, 1), order, n_inputs);
}

double eval_program(const Graph& g, NodeId out, std::span<const double> inputs) {
    Tape t = compile_one(g, out, inputs.size());
    std::vector<double> work(t.work_len());
    double r = 0.0;
    eval(t, inputs, work, std::span<double>(&r, 1));
    return r;
}

// Native code, where the machine has a target (x86-64; AArch64 natively or
// under qemu-aarch64).
[[maybe_unused]] double eval_native_program(const Graph& g, NodeId out, std::span<const double> inputs) {
    NativeCompile c = compile_native_code(compile_one(g, out, inputs.size()));
    if (!c.code) fail("native compilation failed: " + debug_form(*c.error));
    std::vector<double> in(inputs.begin(), inputs.end());
    in.resize(std::max<std::size_t>(in.size(), c.code->input_width), std::nan(""));
    std::vector<double> work(c.code->work_len);
    double r = 0.0;
    eval_native(*c.code, in, work, std::span<double>(&r, 1));
    return r;
}

// Whole-graph evaluators: the value of node `out` of `g` for `inputs`
// (graph input k reads inputs[k]): node by node, the compiled program in
// the interpreter, and native code where the machine runs it.
const Named<double(const Graph&, NodeId, std::span<const double>)> kGraphEvaluators[] = {
    {"nodes", eval_nodes},
    {"program", eval_program},
#if defined(__aarch64__) || defined(__x86_64__)
    {"native", eval_native_program},
#endif
};

// The case as a graph over inputs: every operand an input, so that no
// constant-dependent rewrite applies and the node is the operation itself.
template <class Fn>
double through_graph(const Named<Fn>& ev, const ScalarCase& c) {
    Graph g;
    NodeId x = g.input("x");
    NodeId y = g.input("y");
    NodeId out = build(g, c, x, c.kind == Kind::Unary || c.kind == Kind::Powi ? x : y);
    const double in[2] = {f64_from_bits(c.a), f64_from_bits(c.b)};
    return ev.run(g, out, std::span<const double>(in, 2));
}

// Checks the case's recorded elementary function calls on this machine;
// returns the first call whose result differs, or nullptr.
const MathCall* call_differs(const ScalarCase& c) {
    for (std::size_t i = c.first_call; i < c.first_call + c.n_calls; ++i) {
        const MathCall& call = kCalls[i];
        const double x = f64_from_bits(call.arg);
        double r = 0.0;
        bool known = false;
        for (math::Fn fn : math::all_fns)
            if (std::string_view(math::fn_name(fn)) == call.name) {
                known = math::apply(fn, math::Form::scalar, &x, &r, 1);
                break;
            }
        if (!known) fail("unknown elementary function call in the case table");
        if (!same_across(f64_bits(r), call.result)) return &call;
    }
    return nullptr;
}

}  // namespace

// Every operation of the catalogue has at least one stored case, so a new
// operation cannot slip past the cross-architecture check.
TEST(CrossArch, EveryOperationHasCases) {
    std::vector<int> unary(kUnaryOps), binary(kBinaryOps), cmp(kCmpOps), reduce(kReduceOps);
    for (const ScalarCase& c : kScalarCases) {
        if (c.kind == Kind::Unary) ++unary[static_cast<int>(*unary_by_name(c.op))];
        if (c.kind == Kind::Binary) ++binary[static_cast<int>(*binary_by_name(c.op))];
        if (c.kind == Kind::Cmp) ++cmp[static_cast<int>(cmp_by_symbol(c.op))];
    }
    for (const ReduceCase& c : kReduceCases) ++reduce[static_cast<int>(reduce_by_name(c.op))];
    for (int i = 0; i < kUnaryOps; ++i) EXPECT_GT(unary[i], 0) << text_name(static_cast<UnaryOp>(i));
    for (int i = 0; i < kBinaryOps; ++i) EXPECT_GT(binary[i], 0) << text_name(static_cast<BinaryOp>(i));
    for (int i = 0; i < kCmpOps; ++i) EXPECT_GT(cmp[i], 0) << cmp_symbol(static_cast<CmpOp>(i));
    for (int i = 0; i < kReduceOps; ++i) EXPECT_GT(reduce[i], 0) << text_name(static_cast<ReduceOp>(i));
}

// The stored bits, through every scalar and whole-graph evaluator.
TEST(CrossArch, ScalarCasesMatchStoredBits) {
    for (const ScalarCase& c : kScalarCases) {
        if (const MathCall* call = call_differs(c))
            ADD_FAILURE() << describe(c) << ": " << call->name << "(" << hex(call->arg) << ") differs from "
                          << hex(call->result);
        for (const auto& ev : kScalarEvaluators) {
            std::uint64_t got = f64_bits(ev.run(c));
            EXPECT_TRUE(same_across(got, c.expected))
                << ev.name << " " << describe(c) << " = " << hex(got) << ", want " << hex(c.expected);
        }
        for (const auto& ev : kGraphEvaluators) {
            std::uint64_t via = f64_bits(through_graph(ev, c));
            EXPECT_TRUE(same_across(via, c.expected))
                << ev.name << " " << describe(c) << " = " << hex(via) << ", want " << hex(c.expected);
        }
    }
}

// Every elementary function in every form this machine has, against the bits
// its scalar form gave on the generating machine. All of a function's cases
// run as one array, so every lane sees special and huge neighbours.
TEST(CrossArch, ElementaryFunctionsMatchStoredBitsInEveryForm) {
    std::vector<std::string> names;
    for (math::Fn fn : math::all_fns) names.push_back(math::fn_name(fn));
    for (math::Fn2 fn : math::all_fn2s) names.push_back(math::fn_name(fn));
    for (const std::string& name : names) {
        std::vector<double> a, b;
        std::vector<std::uint64_t> want;
        for (const MathCase& c : kMathCases)
            if (name == c.name) {
                a.push_back(f64_from_bits(c.a));
                b.push_back(f64_from_bits(c.b));
                want.push_back(c.expected);
            }
        EXPECT_GT(want.size(), 30u) << name << " has too few stored cases";
        for (math::Form form : math::all_forms) {
            if (!math::form_available(form)) continue;
            std::vector<double> got(a.size());
            bool ran = false;
            for (math::Fn fn : math::all_fns)
                if (name == math::fn_name(fn)) ran = math::apply(fn, form, a.data(), got.data(), a.size());
            for (math::Fn2 fn : math::all_fn2s)
                if (name == math::fn_name(fn)) ran = math::apply(fn, form, a.data(), b.data(), got.data(), a.size());
            ASSERT_TRUE(ran) << name;
            for (std::size_t i = 0; i < got.size(); ++i)
                EXPECT_TRUE(same_across(f64_bits(got[i]), want[i]))
                    << name << "(" << hex(f64_bits(a[i])) << ", " << hex(f64_bits(b[i])) << ") form "
                    << static_cast<int>(form) << " = " << hex(f64_bits(got[i])) << ", want " << hex(want[i]);
        }
    }
}

TEST(CrossArch, ReductionsMatchStoredBits) {
    for (const ReduceCase& c : kReduceCases) {
        std::vector<double> xs;
        for (std::size_t i = 0; i < c.n; ++i) xs.push_back(f64_from_bits(kReduceValues[c.first + i]));
        for (const auto& ev : kReduceEvaluators) {
            std::uint64_t got = f64_bits(ev.run(reduce_by_name(c.op), xs));
            EXPECT_TRUE(same_across(got, c.expected)) << ev.name << " " << c.op << " of case at " << c.first
                                                      << " (n = " << c.n << ") = " << hex(got) << ", want "
                                                      << hex(c.expected);
        }
    }
}

TEST(CrossArch, DotProductsMatchStoredBits) {
    for (const DotCase& c : kDotCases) {
        std::span<const std::uint64_t> bits(kDotValues + c.first, 2 * c.n);
        std::vector<double> v;
        for (std::uint64_t b : bits) v.push_back(f64_from_bits(b));
        std::span<const double> all(v);
        for (const auto& ev : kDotEvaluators) {
            std::uint64_t got = f64_bits(ev.run(all.first(c.n), all.subspan(c.n)));
            EXPECT_TRUE(same_across(got, c.expected)) << ev.name << " of case at " << c.first << " (n = " << c.n
                                                      << ") = " << hex(got) << ", want " << hex(c.expected);
        }
        // The same product traced as a Dot node over inputs, then compiled.
        Graph g;
        std::vector<NodeId> left, right;
        for (std::size_t i = 0; i < c.n; ++i) left.push_back(g.input("a" + std::to_string(i)));
        for (std::size_t i = 0; i < c.n; ++i) right.push_back(g.input("b" + std::to_string(i)));
        NodeId out = g.dot(left, right);
        for (const auto& ev : kGraphEvaluators) {
            std::uint64_t got = f64_bits(ev.run(g, out, all));
            EXPECT_TRUE(same_across(got, c.expected)) << ev.name << " dot of case at " << c.first << " (n = " << c.n
                                                      << ") = " << hex(got) << ", want " << hex(c.expected);
        }
    }
}

// On one machine, folding constants gives exactly what evaluating the same
// expression gives. The first operand becomes an input while the second
// stays a constant, so that the graph's rewrites keyed on a constant operand
// (an integral exponent turning pow into an integer power) apply on both
// sides. Folded constants are canonical (NaN quiet and positive, zero
// positive), so evaluated values are compared after canonicalising; an
// expression whose value is NaN is not folded and evaluates through its
// nodes on both sides.
TEST(CrossArch, FoldingMatchesEvaluation) {
    const double inf = INFINITY;
    const double operands[] = {0.0,  -0.0,  1.0,  -1.0, 0.5,   -0.5,   2.0,   3.0,    -3.0,
                               2.5,  -2.5,  80.0, 81.0, 1e-30, -1e-30, 1e300, -1e300, 0x1p-1074,
                               inf,  -inf,  NAN,  0.1,  6.0,   -7.25,  0x1.8p+52, 64.0, 65.0};
    const std::int32_t exponents[] = {0, 1, 2, 3, -1, -2, 5, 31, -31, 1023, -1074};
    std::vector<ScalarCase> cases;
    for (double a : operands) {
        ScalarCase c{Kind::Unary, "", f64_bits(a), 0, 0, 0, 0};
        for (const OpInfo& info : kUnaryTable) {
            c.op = info.text.data();
            cases.push_back(c);
        }
        c.kind = Kind::Powi;
        c.op = "powi";
        for (std::int32_t n : exponents) {
            c.b = static_cast<std::uint64_t>(static_cast<std::int64_t>(n));
            cases.push_back(c);
        }
        for (double b : operands) {
            c.b = f64_bits(b);
            c.kind = Kind::Binary;
            for (const OpInfo& info : kBinaryTable) {
                c.op = info.text.data();
                cases.push_back(c);
            }
            c.kind = Kind::Cmp;
            for (int k = 0; k < kCmpOps; ++k) {
                c.op = cmp_symbol(static_cast<CmpOp>(k)).data();
                cases.push_back(c);
            }
        }
    }
    for (const ScalarCase& c : cases) {
        const bool two = c.kind == Kind::Binary || c.kind == Kind::Cmp;
        const double a = f64_from_bits(c.a);
        Graph folded;
        NodeId fx = folded.constant(a);
        NodeId f_out = build(folded, c, fx, two ? folded.constant(f64_from_bits(c.b)) : fx);
        const std::uint64_t want = f64_bits(canonical(eval_nodes(folded, f_out, {})));

        Graph g;
        NodeId x = g.input("x");
        NodeId out = build(g, c, x, two ? g.constant(f64_from_bits(c.b)) : x);
        for (const auto& ev : kGraphEvaluators) {
            std::uint64_t got = f64_bits(canonical(ev.run(g, out, std::span<const double>(&a, 1))));
            EXPECT_EQ(got, want) << ev.name << " " << describe(c) << " = " << hex(got) << ", folded " << hex(want);
        }
    }
}
