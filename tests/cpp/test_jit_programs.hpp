// Programs for the native backend's tests: a table that uses every
// instruction kind and host function, random tapes, and input vectors with
// every special value.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "test_jit_tapes.hpp"

namespace jit_test {

// Quiet NaN and infinity are used both as constants in programs and as entries of the input
// vectors; -kNaN is a NaN with the sign bit set.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Every slot the tape writes becomes an output, so every intermediate value
// is compared, not only the final ones.
inline void output_every_written_slot(Tape& t) {
    // written[s] marks each slot that some instruction's destination range covers: one slot for a
    // scalar instruction, out_len consecutive slots from dest for a kernel.
    std::vector<bool> written(t.n_slots, false);
    for (std::size_t i = 0; i < t.instrs.size(); ++i) {
        std::size_t len = 1;
        const Instr& in = t.instrs[i];
        // kernel_kind tests true only for kernel instruction kinds, whose output length comes from
        // their KernelInstr rather than being one.
        if (kernel_kind(in.kind)) len = kernel_of(t, in).out_len();
        // Relies on dests[i] + len <= n_slots, which TapeBuilder::put keeps by growing n_slots to
        // cover each write.
        for (std::size_t s = 0; s < len; ++s) written[t.dests[i] + s] = true;
    }
    // Outputs are appended after any already on the tape, in ascending slot order, each slot once.
    for (std::uint32_t s = 0; s < t.n_slots; ++s)
        if (written[s]) t.outputs.push_back(s);
}

// Input vectors of `n` values: ordinary numbers of both signs and sizes, and
// every special value in every position.
inline std::vector<std::vector<double>> input_cases(std::size_t n) {
    // Eighteen values: both signed zeros, NaN of both signs, both infinities, ordinary numbers, a
    // huge value, a tiny one and a subnormal one.
    const double specials[] = {0.0, -0.0, kNaN, -kNaN, kInf, -kInf, 1.0, -1.0, 0.5, -2.5, 3.75, 1e300, -1e-300, 81.0,
                               -7.0, 1e-310, 100.0, 0.1};
    const std::size_t ns = sizeof specials / sizeof specials[0];
    std::vector<std::vector<double>> cases;
    // One case per shift: position i takes specials[(7i + shift) % 18], so over the 18 shifts
    // every position sees every special value, and since 7 and 18 are coprime no value repeats
    // within a vector of up to 18. With n = 3 and shift 2 the indices are 2, 9, 16: NaN, -2.5,
    // 100.
    for (std::size_t shift = 0; shift < ns; ++shift) {
        std::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = specials[(i * 7 + shift) % ns];
        cases.push_back(v);
    }
    // Six more cases from a fixed-seed 64-bit linear congruential step, so every run sees the same
    // inputs.
    std::uint64_t s = 12345;
    for (int r = 0; r < 6; ++r) {
        std::vector<double> v(n);
        for (double& x : v) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            // The top 53 bits times 2^-53 give a value in [0, 1); subtracting 0.5 and scaling by 8
            // maps it to [-4, 4).
            x = (static_cast<double>(s >> 11) * 0x1.0p-53 - 0.5) * 8.0;
        }
        cases.push_back(v);
    }
    return cases;
}

// -- Programs that use every instruction kind and host function ----------

struct Program {
    const char* name;
    std::size_t n_inputs;
    // Appends the program's instructions to the builder it is given.
    std::function<void(TapeBuilder&)> build;
};

// Consecutive input operands from `from`: inputs_list(10, 3) is in(10), in(11), in(12); count 0
// gives an empty list.
inline std::vector<Operand> inputs_list(std::uint32_t from, std::uint32_t count) {
    std::vector<Operand> v;
    for (std::uint32_t i = 0; i < count; ++i) v.push_back(in(from + i));
    return v;
}

// One role code per accumulator element, varied by salt so different kernels get different mixes;
// the low bits cycle as (5e + salt) % 4. With len 0 the loop never runs, so the later % len never
// divides by zero.
inline std::vector<std::uint32_t> role_codes(std::size_t len, std::uint32_t salt) {
    std::vector<std::uint32_t> codes(len);
    for (std::size_t e = 0; e < len; ++e) {
        std::uint32_t c = static_cast<std::uint32_t>((e * 5 + salt) % 4);
        // On every third element, codes other than Keep and Neg become references: the ref bit is
        // set and the target (7e + salt) % len, always below len, goes from bit 3 up. For e = 3,
        // salt 0: c = 15 % 4 = 3, and unless 3 is Keep or Neg it refers to element 21 % len.
        if ((e + salt) % 3 == 0 && c != role_code(Role::Keep) && c != role_code(Role::Neg))
            c |= kRoleRefBit | static_cast<std::uint32_t>(((e * 7 + salt) % len) << 3);
        codes[e] = c;
    }
    return codes;
}

// Built once on the first call as a function-local static and returned by reference; destination
// slots and pool offsets in each program are chosen by hand.
inline const std::vector<Program>& programs() {
    static const std::vector<Program> table = {
        {"arithmetic", 3,
         [](TapeBuilder& b) {
             b.op(InstrKind::Add, 0, in(0), in(1));
             b.op(InstrKind::Mul, 1, 0, in(2));
             b.op(InstrKind::MulAdd, 2, in(0), in(1), 1);
             b.op(InstrKind::Sub, 3, 2, in(0));
             b.op(InstrKind::Neg, 4, 3);
             b.op(InstrKind::Sub, 4, 4, 4);  // reads and writes the same slot
             // Constants cover both signed zeros, a value with no exact binary form, NaN and
             // negative infinity, each in its own slot.
             b.constant(0.0, 5);
             b.constant(-0.0, 6);
             b.constant(1.0, 7);
             b.constant(0.1, 8);
             b.constant(kNaN, 9);
             b.constant(-kInf, 10);
         }},
        {"powi", 2,
         [](TapeBuilder& b) {
             // Exponents include zero, negatives and both int32 extremes.
             const std::int32_t exps[] = {2, -1, 3, 0, 1, -2, 7, -5, 31, INT_MIN, INT_MAX};
             std::uint32_t d = 0;
             // Each exponent writes two slots, one per input: slot 2i from input 0 and 2i + 1 from
             // input 1, 22 slots for 11 exponents.
             for (std::int32_t e : exps) {
                 b.put(Instr::powi(in(0), e), d++);
                 b.put(Instr::powi(in(1), e), d++);
             }
         }},
        {"every unary operation", 2,
         [](TapeBuilder& b) {
             // Every op code 0 .. kUnaryOps - 1 gets slots 2op and 2op + 1, including the last
             // code, which random_tapes leaves out.
             for (std::uint8_t op = 0; op < kUnaryOps; ++op) {
                 b.op(InstrKind::Unary, 2u * op, in(0), 0, 0, op);
                 b.op(InstrKind::Unary, 2u * op + 1, in(1), 0, 0, op);
             }
         }},
        {"binary and comparisons", 2,
         [](TapeBuilder& b) {
             std::uint32_t d = 0;
             // Each binary op runs with its operands in both orders, so non-commutative ops are
             // checked both ways.
             for (std::uint8_t op = 0; op < kBinaryOps; ++op) {
                 b.op(InstrKind::Binary, d++, in(0), in(1), 0, op);
                 b.op(InstrKind::Binary, d++, in(1), in(0), 0, op);
             }
             // Comparisons run once on distinct inputs and once on input 1 against itself, where a
             // NaN input is unequal to itself.
             for (std::uint8_t op = 0; op < kCmpOps; ++op) {
                 b.op(InstrKind::Cmp, d++, in(0), in(1), 0, op);
                 b.op(InstrKind::Cmp, d++, in(1), in(1), 0, op);
             }
             // Plain numbers as operands name slots: the defaulted third operand here is slot 0,
             // written by the first binary op.
             b.op(InstrKind::Select, d++, in(0), in(1), 0);
             b.op(InstrKind::Select, d++, in(1), 0, in(0));
         }},
        {"reductions and dots of every length", 20,
         [](TapeBuilder& b) {
             std::uint32_t d = 0;
             // Lengths cross 0, 1 and the edges around 4, 8 and 16; each length writes four
             // reductions and, up to length 10, a dot of inputs 0.. with inputs 10.., keeping both
             // halves inside the 20 inputs.
             for (std::uint32_t len : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 16u, 17u, 20u}) {
                 for (ReduceOp op : {ReduceOp::Sum, ReduceOp::Product, ReduceOp::Min, ReduceOp::Max})
                     b.reduce(op, d++, inputs_list(0, len));
                 if (len <= 10) b.dot(d++, inputs_list(0, len), inputs_list(10, len));
             }
             // Repeated operands and slots among inputs.
             b.reduce(ReduceOp::Sum, d, {in(0), 0, in(0), 1, in(0)});
             // Slot d holds the sum just written, so this dot reads a result of this program next
             // to repeated inputs and slots 0, 2 and 3 written by the loop.
             b.dot(d + 1, {in(3), d, in(3), 2, in(4), in(5)}, {d, in(3), 3, in(3), in(4), 0});
         }},
        {"small and large gemv with every accumulator kind", 40,
         [](TapeBuilder& b) {
             std::uint32_t d = 0;
             std::uint32_t salt = 0;
             // Four row counts times five accumulator kinds; salt counts up so each kernel gets
             // its own role codes, and its parity alternates A between inputs 0.. and a pooled
             // list of inputs 1...
             for (std::uint32_t m : {3u, 7u, 8u, 9u}) {
                 for (std::int32_t acc : {kAccNone, kAccNoSource, 0, 1, 2}) {
                     const std::uint32_t n = 3;
                     // Source blocks: inputs 30.., a List of inputs, or slots written before.
                     std::uint32_t src_base = 0;
                     // Kind 0 reads its source from inputs 30..; with m = 9 that reaches input 38,
                     // inside the 40 inputs.
                     if (acc == 0) src_base = 30;
                     // Kind 1 reads a pooled list of inputs 31 .. 30 + m, at most input 39.
                     if (acc == 1) src_base = b.pool(inputs_list(31, m));
                     if (acc == 2) {
                         // Kind 2 reads slots 500.., filled here with products of adjacent inputs
                         // before the kernel.
                         for (std::uint32_t e = 0; e < m; ++e) b.op(InstrKind::Mul, 500 + e, in(e), in(e + 1));
                         src_base = 500;
                     }
                     std::uint32_t roles = b.pool(role_codes(m, salt++));
                     Accumulator a{acc, src_base, acc == kAccNone ? 0 : roles};
                     // The listed A of 3m inputs from 1 ends at input 27 for m = 9, where x also
                     // begins.
                     Block ab = (salt % 2) ? inputs(0) : listed(b.pool(inputs_list(1, m * n)));
                     b.kernel(InstrKind::Gemv, gemv(m, n, ab, inputs(27), a), d);
                     // Outputs are packed back to back, m slots each: 5 × (3 + 7 + 8 + 9) = 135
                     // slots, all below the source slots at 500.
                     d += m;
                 }
             }
         }},
        {"gemm below and above eight rows", 30,
         [](TapeBuilder& b) {
             std::uint32_t d = 0;
             // Row counts 3, 8 and 10 fall below, at and above eight rows, each with no
             // accumulator, a slot source and no source.
             for (std::uint32_t m : {3u, 8u, 10u}) {
                 for (std::int32_t acc : {kAccNone, 2, kAccNoSource}) {
                     const std::uint32_t k = 5, n = 3;
                     std::uint32_t src = 0;
                     if (acc == 2) {
                         // Source slots 900.. hold in(e % 30) + in(1), keeping the input index
                         // inside the 30 inputs.
                         for (std::uint32_t e = 0; e < m * n; ++e) b.op(InstrKind::Add, 900 + e, in(e % 30), in(1));
                         src = 900;
                     }
                     std::uint32_t roles = b.pool(role_codes(m * n, m + static_cast<std::uint32_t>(acc + 3)));
                     // Bt rows from a slot block written before.
                     for (std::uint32_t e = 0; e < n * k; ++e) b.op(InstrKind::Sub, 800 + e, in((e * 3) % 30), in(2));
                     // Bt is the n·k = 15 slots 800 .. 814, rewritten before each gemm.
                     b.kernel(InstrKind::Gemm, gemm(m, k, n, inputs(0), slots(800), Accumulator{acc, src, roles}), d);
                     // Outputs total 3 × (9 + 24 + 30) = 189 slots, all below slot 800.
                     d += m * n;
                 }
             }
         }},
        {"solves", 40,
         [](TapeBuilder& b) {
             std::uint32_t d = 0;
             struct S {
                 std::uint32_t n, k, batch;
             };
             // A comes from inputs 0.. through a list and b from the last b_len inputs, ending at
             // input 39; for {4, 2, 2} A is inputs 0 .. 31 and b is 24 .. 39, so the two share
             // inputs.
             for (S s : {S{1, 1, 1}, S{2, 1, 1}, S{3, 2, 1}, S{2, 1, 3}, S{4, 2, 2}}) {
                 std::uint32_t a_len = s.batch * s.n * s.n, b_len = s.batch * s.k * s.n;
                 Block a = listed(b.pool(inputs_list(0, a_len)));
                 b.kernel(InstrKind::Solve, solve(s.n, s.k, s.batch, a, inputs(40 - b_len)), d);
                 d += b_len;
             }
         }},
        {"small products whose lists name their own output slots", 6,
         [](TapeBuilder& b) {
             // Slots 0 .. 5 hold values; the products then write over them.
             for (std::uint32_t s = 0; s < 6; ++s) b.op(InstrKind::Mul, s, in(s), in((s + 1) % 6));
             // List words mix slot numbers and input operands; the gemv writes slots 0 .. 2 while
             // its A list, source list and x list read those same slots.
             std::uint32_t a = b.pool({1, in(0), 2, 0, in(3), 1});
             std::uint32_t src = b.pool({2, 0, 1});
             std::uint32_t roles = b.pool({role_code(Role::Add), role_code(Role::Sub), role_code(Role::Add, 0)});
             b.kernel(InstrKind::Gemv, gemv(3, 2, listed(a), listed(b.pool({0, 2})), Accumulator{1, src, roles}), 0);
             // The 1 × 2 gemm writes slots 3 and 4 while its A list reads 3, 4 and its Bt list
             // reads 4, 3 and 5.
             std::uint32_t bt = b.pool({4, 3, in(1), 5});
             b.kernel(InstrKind::Gemm, gemm(1, 2, 2, listed(b.pool({3, 4})), listed(bt)), 3);
         }},
        {"singular solve", 4,
         [](TapeBuilder& b) {
             // All four entries are input 0, so the two rows are equal and the matrix is singular
             // for any input; b is inputs 2 and 3.
             std::uint32_t a = b.pool({in(0), in(0), in(0), in(0)});
             b.kernel(InstrKind::Solve, solve(2, 1, 1, listed(a), inputs(2)), 0);
         }},
    };
    return table;
}

// A random tape, its name and its number of inputs.
struct RandomTape {
    Tape tape;
    std::string name;
    std::size_t n_inputs;
};

// Random tapes: scalar instructions that overwrite slots at random, lists,
// and kernels, long enough for several segments and heavy register pressure.
inline std::vector<RandomTape> random_tapes() {
    std::vector<RandomTape> tapes;
    // Fixed seed and a 64-bit mixing generator, so the same tapes are built on every run.
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    auto next = [&] {
        state += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    };
    // below(n) lies in 0 .. n - 1; n must be nonzero.
    auto below = [&](std::uint64_t n) { return static_cast<std::uint32_t>(next() % n); };
    struct Shape {
        std::size_t instrs, slots, inputs;
    };
    // Three rounds per shape continue the same generator, giving 12 different tapes, from 60
    // instructions up to 3000 over 5000 slots.
    for (Shape shape : {Shape{60, 12, 4}, Shape{400, 40, 6}, Shape{2500, 300, 8}, Shape{3000, 5000, 10}}) {
        for (int round = 0; round < 3; ++round) {
            TapeBuilder b;
            b.t.n_inputs = shape.inputs;
            // written holds each written slot once, in first-written order; is_written keeps out
            // duplicates.
            std::vector<std::uint32_t> written;
            std::vector<bool> is_written(shape.slots, false);
            auto operand = [&]() -> Operand {
                // Before any write, and one time in five otherwise, the operand is an input drawn
                // from 0 .. inputs inclusive; otherwise it is a slot already written, so no
                // operand reads a slot that was never written.
                if (written.empty() || below(5) == 0) return in(below(shape.inputs + 1));  // one past: NaN
                return written[below(written.size())];
            };
            auto operands = [&](std::size_t n) {
                std::vector<Operand> v;
                for (std::size_t i = 0; i < n; ++i) v.push_back(operand());
                return v;
            };
            auto wrote = [&](std::uint32_t s, std::size_t len) {
                for (std::size_t i = 0; i < len; ++i)
                    if (!is_written[s + i]) {
                        is_written[s + i] = true;
                        written.push_back(static_cast<std::uint32_t>(s + i));
                    }
            };
            for (std::size_t i = 0; i < shape.instrs; ++i) {
                const std::uint32_t d = below(shape.slots);
                const std::uint32_t pick = below(100);
                // pick in 0 .. 99 sets the mix: 8% constants from -4 to 4, 42% basic ops, 12%
                // unary, 4% binary, 6% powi, 12% reductions, 10% dots and 6% kernels.
                if (pick < 8) {
                    b.constant(static_cast<double>(below(9)) - 4.0, d);
                } else if (pick < 50) {
                    const InstrKind kinds[] = {InstrKind::Add, InstrKind::Mul, InstrKind::Sub, InstrKind::MulAdd,
                                               InstrKind::Neg, InstrKind::Select, InstrKind::Cmp};
                    InstrKind k = kinds[below(7)];
                    // Three operands and a code below kCmpOps are passed whatever the kind.
                    b.op(k, d, operand(), operand(), operand(), static_cast<std::uint8_t>(below(kCmpOps)));
                } else if (pick < 62) {
                    // Not RandUniform: it hashes the bits of a NaN argument, and
                    // which NaN a sum of two NaNs gives is not reproducible.
                    b.op(InstrKind::Unary, d, operand(), 0, 0, static_cast<std::uint8_t>(below(kUnaryOps - 1)));
                } else if (pick < 66) {
                    b.op(InstrKind::Binary, d, operand(), operand(), 0, static_cast<std::uint8_t>(below(kBinaryOps)));
                } else if (pick < 72) {
                    const std::int32_t e[] = {2, -1, 3, -3, 0, 5};
                    b.put(Instr::powi(operand(), e[below(6)]), d);
                } else if (pick < 84) {
                    // Reductions take 0 .. 8 operands when pick < 78, otherwise 0 .. 29.
                    b.reduce(static_cast<ReduceOp>(below(4)), d, operands(below(pick < 78 ? 9 : 30)));
                } else if (pick < 94) {
                    // Dot lengths are 0 .. 11, both halves the same length.
                    std::size_t n = below(12);
                    b.dot(d, operands(n), operands(n));
                } else {
                    // A kernel over gathered lists and inputs, written at a free place.
                    const std::uint32_t kind = below(3);
                    KernelInstr k;
                    InstrKind ik = InstrKind::Gemv;
                    std::size_t out_len = 0;
                    if (kind == 2) {
                        ik = InstrKind::Solve;
                        // Blocks stay empty until the sizes are drawn: A then takes batch·n·n
                        // operands, and b and the output batch·k·n.
                        k = solve(1 + below(3), 1 + below(2), 1 + below(2), {}, {});
                        out_len = std::size_t{k.batch} * k.k * k.n;
                        k.a = listed(b.pool(operands(std::size_t{k.batch} * k.n * k.n)));
                        k.b = listed(b.pool(operands(out_len)));
                    } else {
                        // Half the time m is 2 .. 7, otherwise 8 .. 10, so both sides of eight
                        // rows occur.
                        const std::uint32_t m = below(2) ? 2 + below(6) : 8 + below(3);
                        const std::uint32_t kk = 1 + below(4), n = 1 + below(3);
                        if (kind == 0) {
                            k = gemv(m, kk, {}, {});
                            out_len = m;
                            k.a = listed(b.pool(operands(std::size_t{m} * kk)));
                            k.b = below(2) ? inputs(0) : listed(b.pool(operands(kk)));
                            // x reads inputs 0.. only when kk inputs exist; otherwise it becomes a
                            // pooled list.
                            if (kk > shape.inputs) k.b = listed(b.pool(operands(kk)));
                        } else {
                            ik = InstrKind::Gemm;
                            k = gemm(m, kk, n, {}, {});
                            out_len = std::size_t{m} * n;
                            k.a = listed(b.pool(operands(std::size_t{m} * kk)));
                            k.b = listed(b.pool(operands(std::size_t{n} * kk)));
                        }
                        const std::int32_t acc = static_cast<std::int32_t>(below(4)) - 2;  // -2 .. 1
                        // Any value but kAccNone gets role codes; 0 becomes kAccNoSource, and 1
                        // reads a pooled source of out_len operands.
                        if (acc != kAccNone) {
                            k.acc.kind = acc;
                            if (acc == 1) k.acc.base = b.pool(operands(out_len));
                            if (acc == 0) k.acc.kind = kAccNoSource;
                            k.acc.roles = b.pool(role_codes(out_len, below(50)));
                        }
                    }
                    // An output longer than the tape's slots skips this instruction; the pool
                    // words already appended stay.
                    if (out_len > shape.slots) continue;
                    // at is in 0 .. slots - out_len, so the whole range fits: with 12 slots and
                    // out_len 12, at is 0.
                    const std::uint32_t at = below(static_cast<std::uint64_t>(shape.slots - out_len + 1));
                    b.kernel(ik, k, at);
                    wrote(at, out_len);
                    continue;
                }
                wrote(d, 1);
            }
            // Every write fits below shape.slots, so this sets the full size even where the
            // highest slots were never written.
            b.t.n_slots = shape.slots;
            // Outputs are every written slot in ascending order, then input 0 and the operand one
            // past the last input.
            std::sort(written.begin(), written.end());
            b.t.outputs.assign(written.begin(), written.end());
            b.t.outputs.push_back(in(0));
            b.t.outputs.push_back(in(static_cast<std::uint32_t>(shape.inputs)));  // past the inputs: NaN
            tapes.push_back({std::move(b.t),
                             "random tape of " + std::to_string(shape.instrs) + " round " + std::to_string(round),
                             shape.inputs});
        }
    }
    return tapes;
}

}  // namespace jit_test
