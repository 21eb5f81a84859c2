// The emission phase ("tape emit"): the scheduled elements become the tape's
// instructions and every value gets its place in the work array.
//
// Emission guarantees to the executors:
//  - one instruction per element in schedule order (but constants that only
//    Constant blocks read, below), every operand written by an earlier
//    instruction or an input, every slot below n_slots;
//  - a slot is reused only after the last reader of its value has run (the
//    reader itself may write it); program outputs are never overwritten;
//  - a kernel writes a block of fresh slots, so it never reads its own
//    output block; runs of at least 4 scalar values that a kernel reads get
//    consecutive slots reserved up front, so the kernel reads them in place;
//  - a kernel operand block of at least kMinConstantBlock values, every one
//    a constant, becomes a Constant block: its values go to the tape's
//    constants in the order the kernel reads them (a matrix read transposed
//    gets its transposed copy there, once), and constants read by nothing
//    else get no instruction;
//  - n_gather covers the largest single instruction's gathered operands and
//    n_scratch the largest Solve workspace.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "graph/error.hpp"
#include "tape/lowered.hpp"

namespace vantu {

namespace {

bool is_kernel(InstrKind kind) {
    return kind == InstrKind::Gemv || kind == InstrKind::Gemm || kind == InstrKind::Solve;
}

// The operand blocks a kernel element reads, as (first operand, length)
// pairs: matrix, vector or second matrix, then the accumulator sources.
struct BlockSpans {
    std::uint32_t start[3] = {0, 0, 0};
    std::uint32_t len[3] = {0, 0, 0};
    int count = 0;
};

BlockSpans kernel_blocks(const Elem& e) {
    const KernelShape shape = kernel_shape(e);
    check(!e.has_acc() || shape.is_product(), "an accumulator on an element that is neither Gemv nor Gemm");
    const std::size_t first = shape.a_len(), second = shape.b_len();
    check_eq("kernel operand count", e.ref_count, size_add(size_add(first, second), e.has_acc() ? e.width : 0));
    BlockSpans b;
    b.start[0] = 0;
    b.len[0] = static_cast<std::uint32_t>(first);
    b.start[1] = static_cast<std::uint32_t>(first);
    b.len[1] = static_cast<std::uint32_t>(second);
    b.count = 2;
    if (e.has_acc()) {
        b.start[2] = static_cast<std::uint32_t>(first + second);
        b.len[2] = e.width;
        b.count = 3;
    }
    return b;
}

// Whether operand i of a kernel lies in one of the blocks `mask` names
// (bit 0: A, bit 1: B).
bool in_constant_block(std::uint8_t mask, const BlockSpans& spans, std::uint32_t i) {
    for (int b = 0; b < 2; ++b)
        if ((mask >> b & 1) && i >= spans.start[b] && i - spans.start[b] < spans.len[b]) return true;
    return false;
}

// The fewest values a block of constants needs to be read in place from
// the tape's constants; smaller ones are loaded into slots as before.
constexpr std::uint32_t kMinConstantBlock = 16;

// Where an element's value lives and how long. One record per element, so
// the per-operand bookkeeping touches one cache line.
struct Value {
    std::uint32_t slot = kNoId;        // first slot of the value block, once emitted
    std::uint32_t last_use = 0;        // last schedule position that reads it; kNoId: kept for ever
    std::uint32_t block_slot = kNoId;  // slot reserved for a kernel operand run
    std::uint32_t width = 1;
    bool read = false;           // read by an output or an operand outside a Constant block
    bool in_constants = false;   // read by a Constant block
};

// The last_use of a value already freed: no schedule position matches it.
constexpr std::uint32_t kFreed = kNoId - 1;

struct Emitter {
    const Lowered& prog;
    Tape tape;
    std::vector<Value> values;
    std::uint32_t next_slot = 0;  // F: the next never-used slot

    // Per element, the operand blocks (bit 0: A, bit 1: B) read as Constant blocks.
    std::vector<std::uint8_t> constant_blocks;
    // Constants already stored, by a hash of their bits: their starts.
    std::unordered_multimap<std::uint64_t, std::uint32_t> stored;

    explicit Emitter(const Lowered& p) : prog(p) {}

    // Which of a kernel's operand blocks are read as Constant blocks.
    std::uint8_t find_constant_blocks(const Elem& e) const {
        if (!is_kernel(e.kind)) return 0;
        const BlockSpans spans = kernel_blocks(e);
        const auto ops = prog.operands(e);
        std::uint8_t mask = 0;
        for (int b = 0; b < 2; ++b) {
            if (spans.len[b] < kMinConstantBlock) continue;
            bool all = true;
            for (std::uint32_t i = 0; i < spans.len[b] && all; ++i) {
                const Ref& r = ops[spans.start[b] + i];
                all = r.is_elem() && r.index < prog.elems.size() && prog.elems[r.index].kind == InstrKind::Const &&
                      prog.elems[r.index].width == 1;
            }
            if (all) mask = static_cast<std::uint8_t>(mask | 1u << b);
        }
        return mask;
    }

    // A Constant block holding the values of the constant elements `refs`,
    // sharing the stored copy of an equal run of bits.
    Block constant_block(std::span<const Ref> refs) {
        std::vector<double> values(refs.size());
        for (std::size_t i = 0; i < refs.size(); ++i) values[i] = prog.elems[refs[i].index].value;
        const std::size_t bytes = values.size() * sizeof(double);
        std::uint64_t h = 0xcbf29ce484222325ull ^ values.size();
        for (double v : values) {
            std::uint64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            h = (h ^ bits) * 0x100000001b3ull;
        }
        auto [lo, hi] = stored.equal_range(h);
        for (auto it = lo; it != hi; ++it)
            if (it->second + values.size() <= tape.constants.size() &&
                std::memcmp(tape.constants.data() + it->second, values.data(), bytes) == 0)
                return Block{BlockKind::Constant, it->second};
        check(tape.constants.size() + values.size() < kNoId, "the constants exceed 32 bits");
        const auto start = static_cast<std::uint32_t>(tape.constants.size());
        tape.constants.insert(tape.constants.end(), values.begin(), values.end());
        stored.emplace(h, start);
        return Block{BlockKind::Constant, start};
    }

    std::uint32_t take_fresh(std::uint32_t width) {
        check(static_cast<std::uint64_t>(next_slot) + width < kInputBit, "more work slots than an operand can name");
        std::uint32_t s = next_slot;
        next_slot += width;
        return s;
    }

    Operand translate(const Ref& r) const {
        if (r.tag() == RefTag::Input) {
            check(r.index < kInputBit, "an input number past 31 bits");
            return input_operand(r.index);
        }
        check(r.tag() == RefTag::Elem && r.index < values.size() && values[r.index].slot != kNoId,
              "an operand precedes its consumer");
        const Value& v = values[r.index];
        check_index("element output", r.offset(), v.width);
        return v.slot + r.offset();
    }

    // InputRange for consecutive inputs, SlotRange for consecutive slots,
    // otherwise a List of the operands in the pool.
    Block block(std::span<const Operand> ops) {
        bool inputs = !ops.empty(), slots = !ops.empty();
        for (std::size_t i = 0; i < ops.size(); ++i) {
            inputs = inputs && is_input(ops[i]) && (i == 0 || ops[i] == ops[i - 1] + 1);
            slots = slots && !is_input(ops[i]) && (i == 0 || ops[i] == ops[i - 1] + 1);
        }
        if (inputs) return Block{BlockKind::InputRange, operand_index(ops[0])};
        if (slots) return Block{BlockKind::SlotRange, ops[0]};
        Block b{BlockKind::List, pool_append(ops)};
        return b;
    }

    std::uint32_t pool_append(std::span<const Operand> ops) {
        check(tape.pool.size() + ops.size() < kNoId, "the pool exceeds 32 bits");
        auto start = static_cast<std::uint32_t>(tape.pool.size());
        tape.pool.insert(tape.pool.end(), ops.begin(), ops.end());
        return start;
    }

    Instr build(std::uint32_t x, const Elem& e, std::span<const Operand> ops);
};

Instr Emitter::build(std::uint32_t x, const Elem& e, std::span<const Operand> ops) {
    auto need = [&](std::size_t count) {
        check_eq("element operand count", ops.size(), count);
    };
    auto gather = [&](std::size_t n) { tape.n_gather = std::max(tape.n_gather, n); };
    switch (e.kind) {
        case InstrKind::Const: need(0); return Instr::constant(e.value);
        case InstrKind::Add:
        case InstrKind::Mul:
        case InstrKind::Sub: need(2); return Instr::make(e.kind, ops[0], ops[1]);
        case InstrKind::MulAdd:
        case InstrKind::Select: need(3); return Instr::make(e.kind, ops[0], ops[1], ops[2]);
        case InstrKind::Neg: need(1); return Instr::make(e.kind, ops[0]);
        case InstrKind::Powi: need(1); return Instr::powi(ops[0], e.exponent);
        case InstrKind::Unary: need(1); return Instr::make(e.kind, ops[0], 0, 0, e.op);
        case InstrKind::Binary:
        case InstrKind::Cmp: need(2); return Instr::make(e.kind, ops[0], ops[1], 0, e.op);
        case InstrKind::Reduce: {
            auto len = static_cast<std::uint32_t>(ops.size());
            gather(len);
            return Instr::make(e.kind, pool_append(ops), len, 0, e.op);
        }
        case InstrKind::Dot: {
            need(2 * static_cast<std::size_t>(e.n));
            gather(ops.size());
            return Instr::make(e.kind, pool_append(ops), e.n);
        }
        case InstrKind::Gemv:
        case InstrKind::Gemm:
        case InstrKind::Solve: {
            BlockSpans spans = kernel_blocks(e);
            KernelInstr k;
            static_cast<KernelShape&>(k) = kernel_shape(e);
            const std::uint8_t constant = constant_blocks[x];
            const auto refs = prog.operands(e);
            k.a = constant & 1 ? constant_block(refs.subspan(spans.start[0], spans.len[0]))
                               : block(ops.subspan(spans.start[0], spans.len[0]));
            k.b = constant & 2 ? constant_block(refs.subspan(spans.start[1], spans.len[1]))
                               : block(ops.subspan(spans.start[1], spans.len[1]));
            if (e.has_acc()) {
                std::span<const std::uint32_t> codes(prog.roles.data() + e.roles, e.width);
                check_range("accumulator roles", e.roles, e.width, prog.roles.size());
                bool reads_source = false;
                for (std::uint32_t c : codes) reads_source = reads_source || role_reads_source(c);
                if (reads_source) {
                    Block src = block(ops.subspan(spans.start[2], spans.len[2]));
                    k.acc.kind = static_cast<std::int32_t>(src.kind);
                    k.acc.base = src.base;
                } else {
                    k.acc.kind = kAccNoSource;
                }
                k.acc.roles = pool_append(codes);
            }
            gather(k.gathered_len());
            if (!k.is_product()) tape.n_scratch = std::max(tape.n_scratch, solve_workspace(k.n, k.k));
            check(tape.kernels.size() < kNoId, "more kernels than an index can name");
            tape.kernels.push_back(k);
            return Instr::make(e.kind, static_cast<std::uint32_t>(tape.kernels.size() - 1));
        }
    }
    fail("an element of an unknown kind");
}

}  // namespace

Tape emit(const Lowered& prog, std::span<const std::uint32_t> order) {
    const auto n = static_cast<std::uint32_t>(prog.elems.size());
    check_eq("schedule length", order.size(), n);
    Emitter em(prog);

    {
        std::vector<std::uint8_t> scheduled(n, 0);
        for (std::uint32_t x : order) {
            check_index("scheduled element", x, n);
            check(!scheduled[x], "an element scheduled twice");
            scheduled[x] = 1;
        }
    }
    // The last schedule position that reads each element; outputs live on.
    em.values.assign(n, Value{});
    std::vector<Value>& val = em.values;
    em.constant_blocks.assign(n, 0);
    for (std::uint32_t e = 0; e < n; ++e) {
        val[e].width = prog.elems[e].width;
        em.constant_blocks[e] = em.find_constant_blocks(prog.elems[e]);
    }
    for (std::uint32_t p = 0; p < n; ++p) {
        const Elem& e = prog.elems[order[p]];
        const std::uint8_t constant = em.constant_blocks[order[p]];
        const BlockSpans spans = constant ? kernel_blocks(e) : BlockSpans{};
        const auto refs = prog.operands(e);
        for (std::uint32_t i = 0; i < refs.size(); ++i) {
            const Ref& r = refs[i];
            if (!r.is_elem()) continue;
            check_index("element reference", r.index, n);
            const bool in_constants = in_constant_block(constant, spans, i);
            if (in_constants) {
                val[r.index].in_constants = true;
                continue;
            }
            val[r.index].read = true;
            val[r.index].last_use = std::max(val[r.index].last_use, p);
        }
    }
    for (const Ref& r : prog.outputs)
        if (r.is_elem()) {
            check_index("output element", r.index, n);
            val[r.index].read = true;
            val[r.index].last_use = kNoId;
        }

    // Reserve consecutive slots for runs of at least 4 single values, read at
    // offset 0, that no earlier run claimed. A value repeated inside one run
    // is reserved once per occurrence and keeps its last slot: every reader
    // goes through that one slot, the earlier ones stay unused (such a block
    // is never consecutive, so it is read as a List anyway).
    {
        std::vector<std::uint32_t> run;
        auto close_run = [&] {
            if (run.size() >= 4)
                for (std::uint32_t e : run) val[e].block_slot = em.take_fresh(1);
            run.clear();
        };
        auto qualifies = [&](const Ref& r) {
            return r.is_elem() && r.offset() == 0 && val[r.index].width == 1 && val[r.index].block_slot == kNoId;
        };
        for (std::uint32_t x : order) {
            const Elem& e = prog.elems[x];
            if (!is_kernel(e.kind)) continue;
            BlockSpans spans = kernel_blocks(e);
            auto ops = prog.operands(e);
            for (int b = 0; b < spans.count; ++b) {
                if (b < 2 && (em.constant_blocks[x] >> b & 1)) continue;
                for (std::uint32_t i = 0; i < spans.len[b]; ++i) {
                    const Ref& r = ops[spans.start[b] + i];
                    if (qualifies(r))
                        run.push_back(r.index);
                    else
                        close_run();
                }
                close_run();
            }
        }
    }

    std::vector<std::uint32_t> free_slots;
    std::vector<std::uint32_t> dying;
    std::vector<Operand> ops;
    em.tape.instrs.reserve(n);
    em.tape.dests.reserve(n);
    for (std::uint32_t p = 0; p < n; ++p) {
        const std::uint32_t x = order[p];
        const Elem& e = prog.elems[x];
        // Constants that only Constant blocks read need no instruction.
        if (val[x].in_constants && !val[x].read) continue;
        ops.clear();
        dying.clear();
        const std::uint8_t constant = em.constant_blocks[x];
        const BlockSpans spans = constant ? kernel_blocks(e) : BlockSpans{};
        const auto refs = prog.operands(e);
        for (std::uint32_t i = 0; i < refs.size(); ++i) {
            const Ref& r = refs[i];
            const bool in_constants = in_constant_block(constant, spans, i);
            if (in_constants) {
                ops.push_back(0);  // read from the Constant block, never as an operand
                continue;
            }
            ops.push_back(em.translate(r));
            if (!r.is_elem()) continue;
            Value& v = val[r.index];
            if (v.last_use == p && v.block_slot == kNoId) {
                v.last_use = kFreed;
                dying.push_back(r.index);
            }
        }
        // Values whose last reader is x free their slots before x takes one,
        // so x may write over an operand it reads.
        std::sort(dying.begin(), dying.end());
        for (std::uint32_t d : dying)
            for (std::uint32_t i = 0; i < val[d].width; ++i) free_slots.push_back(val[d].slot + i);

        std::uint32_t dest;
        if (val[x].block_slot != kNoId) {
            dest = val[x].block_slot;
        } else if (e.width == 1 && !free_slots.empty()) {
            dest = free_slots.back();
            free_slots.pop_back();
        } else {
            // Blocks always take fresh slots: a kernel never writes over a
            // value it reads.
            check(e.width >= 1, "an element without a value");
            dest = em.take_fresh(e.width);
        }
        val[x].slot = dest;
        em.tape.dests.push_back(dest);
        em.tape.instrs.push_back(em.build(x, e, ops));
    }
    for (const Ref& r : prog.outputs) em.tape.outputs.push_back(em.translate(r));
    em.tape.n_slots = em.next_slot;
    return std::move(em.tape);
}

}  // namespace vantu
