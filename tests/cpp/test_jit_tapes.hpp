// Hand-built tapes for the native backend's tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "tape/tape.hpp"

namespace jit_test {

using namespace vantu;

// in(k) is the operand reading input k; plain integers passed as operands name slots.
inline Operand in(std::uint32_t k) { return input_operand(k); }

// Builds a Tape by appending; each helper returns the destination slot or pool offset it used.
struct TapeBuilder {
    Tape t;

    // Appends an instruction writing `dest`; the slot and gather areas grow
    // to cover it.
    std::uint32_t put(Instr instr, std::uint32_t dest, std::size_t out_len = 1) {
        t.instrs.push_back(instr);
        t.dests.push_back(dest);
        // n_slots only grows: a write of out_len slots from dest needs dest + out_len.
        t.n_slots = std::max<std::size_t>(t.n_slots, dest + out_len);
        return dest;
    }
    std::uint32_t constant(double v, std::uint32_t dest) { return put(Instr::constant(v), dest); }
    std::uint32_t op(InstrKind kind, std::uint32_t dest, Operand a, Operand b = 0, Operand c = 0,
                     std::uint8_t code = 0) {
        return put(Instr::make(kind, a, b, c, code), dest);
    }
    // Returns the offset of the first appended word; lists are named by that offset.
    std::uint32_t pool(std::initializer_list<std::uint32_t> words) { return pool(std::vector<std::uint32_t>(words)); }
    std::uint32_t pool(const std::vector<std::uint32_t>& words) {
        auto start = static_cast<std::uint32_t>(t.pool.size());
        t.pool.insert(t.pool.end(), words.begin(), words.end());
        return start;
    }
    std::uint32_t reduce(ReduceOp op, std::uint32_t dest, const std::vector<Operand>& xs) {
        std::uint32_t start = pool(xs);
        // n_gather is the most operands any one instruction gathers: a five-operand reduction
        // needs 5.
        t.n_gather = std::max(t.n_gather, xs.size());
        return put(Instr::make(InstrKind::Reduce, start, static_cast<std::uint32_t>(xs.size()), 0,
                               static_cast<std::uint8_t>(op)),
                   dest);
    }
    std::uint32_t dot(std::uint32_t dest, const std::vector<Operand>& xs, const std::vector<Operand>& ys) {
        std::uint32_t start = pool(xs);
        // ys follows xs directly, so the instruction records only xs's start and length n, ys
        // starting at start + n; both halves are gathered, 2n.
        pool(ys);
        t.n_gather = std::max(t.n_gather, 2 * xs.size());
        return put(Instr::make(InstrKind::Dot, start, static_cast<std::uint32_t>(xs.size())), dest);
    }
    std::uint32_t kernel(InstrKind kind, KernelInstr k, std::uint32_t dest) {
        // Dereferenced without a check, so kind must be a kernel kind.
        k.kind = *kernel_kind(kind);
        t.kernels.push_back(k);
        auto idx = static_cast<std::uint32_t>(t.kernels.size() - 1);
        std::size_t out = k.out_len();
        // List blocks are gathered, and so are input blocks when inputs are missing.
        auto gathered = [&](Block b, std::size_t len) { return b.kind == BlockKind::SlotRange ? 0 : len; };
        std::size_t g = gathered(k.a, k.a_len()) + gathered(k.b, k.b_len());
        // Product kernels whose accumulator kind is 0 or 1 also gather out_len source values.
        if (k.is_product() && (k.acc.kind == 0 || k.acc.kind == 1)) g += out;
        t.n_gather = std::max(t.n_gather, g);
        // Solves need scratch sized by solve_workspace(n, k).
        if (!k.is_product()) t.n_scratch = std::max(t.n_scratch, solve_workspace(k.n, k.k));
        // The instruction's operand is the kernel's index in t.kernels.
        return put(Instr::make(kind, idx), dest, out);
    }
    void outputs(std::initializer_list<Operand> outs) { t.outputs.assign(outs.begin(), outs.end()); }
};

inline KernelInstr gemv(std::uint32_t m, std::uint32_t n, Block a, Block x, Accumulator acc = {}) {
    KernelInstr k;
    k.a = a;
    k.b = x;
    k.acc = acc;
    k.m = m;
    k.n = n;
    return k;
}

inline KernelInstr gemm(std::uint32_t m, std::uint32_t kk, std::uint32_t n, Block a, Block bt,
                        Accumulator acc = {}) {
    // Bt goes into the b block, the same field gemv uses for x.
    KernelInstr k = gemv(m, n, a, bt, acc);
    k.k = kk;
    return k;
}

inline KernelInstr solve(std::uint32_t n, std::uint32_t nrhs, std::uint32_t batch, Block a, Block b) {
    KernelInstr k;
    k.a = a;
    k.b = b;
    k.n = n;
    // For a solve the k field holds the number of right-hand sides.
    k.k = nrhs;
    k.batch = batch;
    return k;
}

// A block names a run of slots or inputs from base, or a pool list starting at that offset.
inline Block slots(std::uint32_t base) { return Block{BlockKind::SlotRange, base}; }
inline Block inputs(std::uint32_t base) { return Block{BlockKind::InputRange, base}; }
inline Block listed(std::uint32_t pool_start) { return Block{BlockKind::List, pool_start}; }

}  // namespace jit_test
