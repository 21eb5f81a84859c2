// A generator of random expression graphs for the compile and format
// fuzz tests: dot products sharing rows and columns (Gemv, Gemm), dependent
// rows, sums and differences of kernel outputs (accumulators), linear
// systems sharing a matrix or batched side by side, and scalar operations of
// every kind, from a seed that gives the same graph on every machine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "graph/graph.hpp"

namespace vantu::random_graph {

// splitmix64: the same sequence on every machine and library.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    bool chance(std::uint32_t percent) { return below(100) < percent; }
};

struct Generator {
    Rng rng;
    Graph g;
    std::vector<NodeId> pool;       // every value built so far
    std::vector<NodeId> dots;       // results of dot products
    std::vector<NodeId> solutions;  // results of solves
    std::vector<std::vector<NodeId>> vectors;   // rows and columns to reuse
    std::vector<std::vector<NodeId>> matrices;  // system matrices to reuse
    std::uint32_t n_inputs = 0;

    explicit Generator(std::uint64_t seed) : rng{seed} {}

    NodeId pick() {
        // Favour recent values so that structures chain into each other.
        if (rng.chance(60)) {
            std::uint32_t window = std::min<std::uint32_t>(8, static_cast<std::uint32_t>(pool.size()));
            return pool[pool.size() - 1 - rng.below(window)];
        }
        return pool[rng.below(static_cast<std::uint32_t>(pool.size()))];
    }
    NodeId pick_from(const std::vector<NodeId>& v) { return v.empty() ? pick() : v[rng.below(v.size())]; }
    std::vector<NodeId> pick_vector(std::uint32_t len) {
        if (rng.chance(40))
            for (const auto& v : vectors)
                if (v.size() == len && rng.chance(50)) return v;
        std::vector<NodeId> v(len);
        // Freshly computed entries let the compiler lay the block out in
        // consecutive slots.
        bool computed = rng.chance(30);
        for (NodeId& x : v) x = computed ? g.unary(UnaryOp::Atan, pick()) : pick();
        vectors.push_back(v);
        return v;
    }
    NodeId constant() {
        static const double values[] = {2.0, -0.5, 3.25, 0.1, -0.0, 1e300, 7.0};
        return g.constant(values[rng.below(7)]);
    }
    void keep(NodeId id) { pool.push_back(id); }

    // Dot products of every row against every column, so shared columns
    // become Gemv and shared row sets Gemm.
    void dot_block() {
        std::uint32_t m = 1 + rng.below(4), n = 1 + rng.below(3), k = 2 + rng.below(5);
        std::vector<std::vector<NodeId>> rows, cols;
        for (std::uint32_t i = 0; i < m; ++i) rows.push_back(pick_vector(k));
        for (std::uint32_t j = 0; j < n; ++j) cols.push_back(pick_vector(k));
        for (const auto& r : rows)
            for (const auto& c : cols)
                if (rng.chance(90)) {
                    NodeId d = g.dot(r, c);
                    dots.push_back(d);
                    keep(d);
                }
        if (rng.chance(25)) {
            // A row that reads another row's value against the same column.
            std::vector<NodeId> r = rows[0];
            r[rng.below(k)] = dots.empty() ? pick() : dots.back();
            NodeId d = g.dot(r, cols[0]);
            dots.push_back(d);
            keep(d);
        }
    }

    // Additions, differences and negations of kernel outputs.
    void kernel_readers() {
        NodeId d = pick_from(dots);
        NodeId other = rng.chance(30) ? pick_from(dots) : rng.chance(30) ? g.unary(UnaryOp::Cos, pick()) : pick();
        switch (rng.below(5)) {
            case 0: keep(g.add(other, d)); break;
            case 1: keep(g.add(other, g.neg(d))); break;
            case 2: keep(g.add(d, g.neg(other))); break;
            case 3: keep(g.neg(d)); break;
            default:
                // A source that itself reads a kernel output.
                keep(g.add(g.unary(UnaryOp::Sin, pick_from(dots)), g.neg(d)));
                break;
        }
    }

    void solve_block() {
        std::uint32_t n = 2 + rng.below(3);
        if (rng.chance(10)) n = 5 + rng.below(4);
        if (rng.chance(2)) n = 17;
        std::uint32_t systems = 1 + rng.below(3);
        for (std::uint32_t s = 0; s < systems; ++s) {
            std::vector<NodeId> a;
            bool reuse = rng.chance(40);
            for (const auto& mat : matrices)
                if (reuse && mat.size() == n * n) a = mat;
            if (a.empty()) {
                a.resize(n * n);
                for (NodeId& x : a) x = pick();
                // A symmetric matrix repeats values inside the block.
                if (rng.chance(30))
                    for (std::uint32_t i = 0; i < n; ++i)
                        for (std::uint32_t j = 0; j < i; ++j) a[i * n + j] = a[j * n + i];
                matrices.push_back(a);
            }
            std::vector<NodeId> b(n);
            for (NodeId& x : b) x = rng.chance(20) && !solutions.empty() ? pick_from(solutions) : pick();
            std::vector<NodeId> x = g.solve(a, b);
            for (NodeId c : x)
                if (rng.chance(80)) {
                    solutions.push_back(c);
                    keep(c);
                }
        }
    }

    void step() {
        std::uint32_t r = rng.below(100);
        NodeId a = pick(), b = pick();
        if (r < 10) {
            keep(g.add(a, b));
        } else if (r < 18) {
            keep(g.add(g.mul(a, b), pick()));
        } else if (r < 24) {
            keep(g.add(a, g.neg(b)));
        } else if (r < 30) {
            keep(g.mul(a, b));
        } else if (r < 33) {
            keep(g.mul(a, g.powi(b, -1)));
        } else if (r < 36) {
            keep(g.neg(a));
        } else if (r < 42) {
            static const UnaryOp ops[] = {UnaryOp::Sin, UnaryOp::Exp,  UnaryOp::Sqrt, UnaryOp::Abs,
                                          UnaryOp::Ln,  UnaryOp::Tanh, UnaryOp::Floor, UnaryOp::Atan};
            keep(g.unary(ops[rng.below(8)], a));
        } else if (r < 45) {
            keep(g.binary(static_cast<BinaryOp>(rng.below(4)), a, b));
        } else if (r < 48) {
            keep(g.select(g.cmp(static_cast<CmpOp>(rng.below(6)), a, b), pick(), pick()));
        } else if (r < 51) {
            keep(g.powi(a, static_cast<std::int64_t>(rng.below(7)) - 3));
        } else if (r < 56) {
            std::vector<NodeId> xs(1 + rng.below(7));
            for (NodeId& x : xs) x = pick();
            keep(g.reduce(static_cast<ReduceOp>(rng.below(4)), xs));
        } else if (r < 72) {
            dot_block();
        } else if (r < 84) {
            kernel_readers();
        } else if (r < 92) {
            solve_block();
        } else {
            keep(constant());
        }
    }
};

}  // namespace vantu::random_graph
