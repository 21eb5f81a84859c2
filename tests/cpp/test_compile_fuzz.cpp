// Random graphs compiled and interpreted against a direct node-by-node
// evaluation of the graph: the two must agree bit for bit (any NaN equals
// any NaN). The generator builds the shapes the compiler treats specially:
// dot products sharing rows and columns (Gemv, Gemm), dependent rows, sums
// and differences of kernel outputs (accumulators), linear systems sharing
// a matrix or batched side by side, single-use products and negations
// under additions (MulAdd, Sub), inputs without a position and inputs
// listed twice.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "eval/interp.hpp"
#include "graph/graph.hpp"
#include "graph/semantics.hpp"
#include "graph_eval.hpp"
#include "random_graph.hpp"
#include "tape/compile.hpp"

using namespace vantu;
using vantu::random_graph::Generator;
using vantu::random_graph::Rng;

namespace {

double input_value(Rng& rng) {
    static const double special[] = {0.0, -0.0, 1.0, -2.5, 1e-3, 4.0, 0.75, -7.0};
    if (rng.chance(85)) return static_cast<double>(static_cast<std::int64_t>(rng.below(2001)) - 1000) / 97.0;
    return special[rng.below(8)];
}

bool same(double a, double b) { return f64_bits(a) == f64_bits(b) || (a != a && b != b); }

std::string hex(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a", v);
    return buf;
}

struct Case {
    std::vector<NodeId> outputs;
    std::vector<std::uint32_t> positions;  // graph input number per positional input
};

// One random program over a random graph; returns a failure description or
// "", and the listing in `listing`.
std::string check_seed(std::uint64_t seed, std::string& listing) {
    Generator gen(seed);
    Rng& rng = gen.rng;
    gen.n_inputs = 1 + rng.below(6);
    for (std::uint32_t i = 0; i < gen.n_inputs; ++i) gen.keep(gen.g.input("x" + std::to_string(i)));
    gen.keep(gen.constant());
    std::uint32_t steps = 5 + rng.below(40);
    for (std::uint32_t s = 0; s < steps; ++s) gen.step();

    Case c;
    std::uint32_t n_out = 1 + rng.below(6);
    for (std::uint32_t i = 0; i < n_out; ++i)
        c.outputs.push_back(i == 0 ? gen.pool.back() : gen.pick());
    // Mostly every graph input at its own position; sometimes one missing
    // (it reads NaN), one listed twice (the later position wins) or a
    // number past the graph's inputs (ignored).
    for (std::uint32_t i = 0; i < gen.n_inputs; ++i) c.positions.push_back(i);
    if (rng.chance(20)) c.positions.erase(c.positions.begin() + rng.below(c.positions.size()));
    if (rng.chance(20)) c.positions.push_back(rng.below(gen.n_inputs));
    if (rng.chance(5)) c.positions.push_back(gen.n_inputs + 3);

    Tape tape = compile_tape(gen.g, c.outputs, c.positions, c.positions.size());
    Tape again = compile_tape(gen.g, c.outputs, c.positions, c.positions.size());
    listing = tape.dump();
    if (listing != again.dump()) return "the same trace gave two different tapes";

    std::vector<double> work(tape.work_len());
    std::vector<double> out(tape.outputs.size());
    for (int round = 0; round < 3; ++round) {
        std::vector<double> values(c.positions.size());
        for (double& v : values) v = input_value(rng);
        // Supplying fewer values than positions leaves the rest NaN.
        if (round == 2 && !values.empty()) values.pop_back();
        std::vector<double> by_graph_input(gen.n_inputs, f64_from_bits(kCanonicalNanBits));
        for (std::size_t i = 0; i < c.positions.size(); ++i)
            if (c.positions[i] < gen.n_inputs)
                by_graph_input[c.positions[i]] = i < values.size() ? values[i] : f64_from_bits(kCanonicalNanBits);
        ref::GraphEval reference(gen.g, by_graph_input);

        // A poisoned work array: a slot read before it is written shows.
        std::fill(work.begin(), work.end(), 12345.678);
        eval(tape, values, work, out);
        for (std::size_t i = 0; i < out.size(); ++i) {
            double want = reference(c.outputs[i]);
            if (!same(out[i], want))
                return "output " + std::to_string(i) + " differs in round " + std::to_string(round) + ": got " + hex(out[i]) +
                       ", want " + hex(want) + "\n" + tape.dump();
        }
    }
    return "";
}

// Whether some Gemv, Gemm or Solve line of a listing reads a block in place
// from the slots ("s3..s7").
bool kernel_reads_slot_range(const std::string& listing) {
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t arrow = line.find("<- ");
        if (arrow == std::string::npos) continue;
        std::string text = line.substr(arrow + 3);
        if (text.rfind("Gemv(", 0) != 0 && text.rfind("Gemm(", 0) != 0 && text.rfind("Solve", 0) != 0) continue;
        for (std::size_t p = text.find("..s"); p != std::string::npos; p = text.find("..s", p + 1)) {
            std::size_t q = p;
            while (q > 0 && std::isdigit(static_cast<unsigned char>(text[q - 1]))) --q;
            if (q < p && q > 0 && text[q - 1] == 's' && (q < 2 || !std::isalnum(static_cast<unsigned char>(text[q - 2]))))
                return true;
        }
    }
    return false;
}

}  // namespace

TEST(CompileFuzz, CompiledProgramsMatchTheGraph) {
    // The shapes the generator must keep producing for the comparison to
    // mean something, with how many listings showed each.
    auto has = [](const char* text) {
        return [text](const std::string& listing) { return listing.find(text) != std::string::npos; };
    };
    struct Shape {
        const char* name;
        std::function<bool(const std::string&)> seen_in;
        int count = 0;
    } shapes[] = {
        {"Gemv", has("Gemv(")},
        {"Gemm", has("Gemm(")},
        {"shared-matrix solve", has("SolveMany(")},
        {"batched solve", has("SolveBatch(")},
        {"single solve", has("Solve(")},
        {"plain Dot", has("Dot(")},
        {"MulAdd", has("MulAdd(")},
        {"Sub", has("Sub(")},
        {"accumulator without source", has(" acc - [")},
        {"accumulator reading another output", has("#")},
        {"accumulator reading a List", has(" acc pool")},
        {"accumulator reading slots", has(" acc s")},
        {"kernel reading a slot range", kernel_reads_slot_range},
        {"NaN constant", has("Const(NaN)")},
    };
    int failures = 0;
    for (std::uint64_t seed = 1; seed <= 3000 && failures < 3; ++seed) {
        std::string listing;
        std::string why = check_seed(seed, listing);
        if (!why.empty()) {
            ++failures;
            ADD_FAILURE() << "seed " << seed << ": " << why;
        }
        for (Shape& sh : shapes) sh.count += sh.seen_in(listing);
    }
    for (const Shape& sh : shapes) EXPECT_GE(sh.count, 10) << sh.name;
}
