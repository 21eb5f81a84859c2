/*
 * Lowers a Tape into the IrProgram that the code generators consume, then annotates it.
 * lower_to_ir maps each instruction to one node and copies operand lists into ir.lists. A product
 * with fewer than kExpandRows rows, no Constant blocks and no list reading its own output becomes
 * Dot nodes plus role steps instead of a Kernel node. A second pass checks every slot a node
 * touches and sizes the input width, the gather area and the Solve scratch. Finally three
 * compressed maps (slot reads, input reads, slot writes) record, for each key, the nodes in
 * ascending order; next_use, next_write and next_input_use search them with binary search.
 */
#include "jit/ir.hpp"

#include <algorithm>

#include "graph/error.hpp"

namespace vantu {

namespace {

// Compared against the product's m: for example, m = 7 may be expanded and m = 8 stays a Kernel
// node.
constexpr std::uint32_t kExpandRows = 8;  // products with fewer rows become Dot nodes

// The result's start is the list's offset in ir.lists before the append, and its length is
// `count`.
IrList copy_list(const Tape& tape, std::size_t start, std::size_t count, IrProgram& ir) {
    check_range("tape operand pool", start, count, tape.pool.size());
    IrList l{static_cast<std::uint32_t>(ir.lists.size()), static_cast<std::uint32_t>(count)};
    ir.lists.insert(ir.lists.end(), tape.pool.begin() + static_cast<std::ptrdiff_t>(start),
                    tape.pool.begin() + static_cast<std::ptrdiff_t>(start + count));
    return l;
}

// Operand word of element `index` of a block.
Operand block_operand(const Tape& tape, Block b, std::size_t index) {
    // InputRange elements become input operands, and SlotRange elements are the slot index itself.
    // Constant blocks have no operand word, which is why lower_to_ir never expands a product with
    // a Constant block.
    switch (b.kind) {
        case BlockKind::InputRange: return input_operand(static_cast<std::uint32_t>(b.base + index));
        case BlockKind::List:
            check_index("tape operand pool", b.base + index, tape.pool.size());
            return tape.pool[b.base + index];
        case BlockKind::SlotRange: break;
        case BlockKind::Constant: fail("a Constant block has no operand words");
    }
    return static_cast<Operand>(b.base + index);
}

void check_block(const Tape& tape, Block b, std::size_t len) {
    switch (b.kind) {
        case BlockKind::List: check_range("tape operand pool", b.base, len, tape.pool.size()); break;
        case BlockKind::SlotRange: check_range("kernel slot block", b.base, len, tape.n_slots); break;
        case BlockKind::InputRange: check_range("kernel input block", b.base, len, 0x80000000u); break;
        case BlockKind::Constant: check_range("tape constants", b.base, len, tape.constants.size()); break;
        default: fail("unknown block kind");
    }
}

// A slot block read by a kernel must not meet the kernel's own output.
void check_no_overlap(Block b, std::size_t len, std::size_t dest, std::size_t out_len) {
    // Half-open interval test. For example, a block [10, 14) and an output [12, 16) meet because
    // 10 < 16 and 12 < 14. Empty ranges and non-slot blocks are never rejected.
    if (b.kind != BlockKind::SlotRange || len == 0 || out_len == 0) return;
    if (b.base < dest + out_len && dest < b.base + len) fail("kernel reads its own output block");
}

// Checks every range of a kernel instruction against the tape.
const KernelInstr& check_kernel(const Tape& tape, const Instr& instr, std::uint32_t dest) {
    const KernelInstr& k = kernel_of(tape, instr);
    const std::size_t out_len = k.out_len();
    // The whole output block, not just its first slot, must fit the slot area.
    if (dest + out_len > tape.n_slots) fail("kernel output block past the work array");
    check_block(tape, k.a, k.a_len());
    check_block(tape, k.b, k.b_len());
    check_no_overlap(k.a, k.a_len(), dest, out_len);
    check_no_overlap(k.b, k.b_len(), dest, out_len);
    // Accumulator source and role codes exist only on products with roles, and the source has the
    // output's length.
    if (k.is_product() && k.acc.has_roles()) {
        if (std::optional<Block> src = k.acc.source()) {
            check_block(tape, *src, out_len);
            check_no_overlap(*src, out_len, dest, out_len);
        }
        check_range("tape operand pool", k.acc.roles, out_len, tape.pool.size());
    }
    return k;
}

IrBlock lower_block(const Tape& tape, Block b, std::size_t len, IrProgram& ir) {
    IrBlock out;
    out.kind = b.kind;
    out.start = b.base;
    // Only List blocks copy words; the other kinds are described by their start alone.
    if (b.kind == BlockKind::List) out.list = copy_list(tape, b.base, len, ir);
    return out;
}

// Calls f(word) for every operand word a node reads, kernel blocks included
// element by element.
template <class F>
void for_each_read(const IrProgram& ir, const IrNode& node, F f) {
    switch (node.kind) {
        case IrKind::Const: break;
        case IrKind::Neg:
        case IrKind::Powi:
        case IrKind::Unary: f(node.a); break;
        case IrKind::Add:
        case IrKind::Mul:
        case IrKind::Sub:
        case IrKind::Binary:
        case IrKind::Cmp:
            f(node.a);
            f(node.b);
            break;
        case IrKind::MulAdd:
        case IrKind::Select:
            f(node.a);
            f(node.b);
            f(node.c);
            break;
        case IrKind::Reduce:
            for (Operand o : ir.list(node.list0)) f(o);
            break;
        case IrKind::Dot:
            for (Operand o : ir.list(node.list0)) f(o);
            for (Operand o : ir.list(node.list1)) f(o);
            break;
        case IrKind::Kernel: {
            const IrKernel& k = ir.kernels[node.kernel];
            auto block = [&](const IrBlock& b, std::size_t len) {
                if (b.kind == BlockKind::List) {
                    for (Operand o : ir.list(b.list)) f(o);
                    return;
                }
                if (b.kind == BlockKind::Constant) return;
                // Slot and input ranges are turned into operand words, with the input flag set for
                // inputs. Constant blocks read no operand words and so are skipped above.
                const Operand base = b.kind == BlockKind::InputRange ? kInputBit : 0;
                for (std::size_t i = 0; i < len; ++i) f(base | static_cast<Operand>(b.start + i));
            };
            block(k.a, k.a_len());
            block(k.b, k.b_len());
            if (k.source) block(*k.source, k.out_len());
            break;
        }
    }
}

// Builds a compressed map in two passes (count, accumulate, fill); a node
// touching a key several times is listed once.
template <class ForEach>
UseMap build_map(std::size_t n_keys, std::size_t n_nodes, ForEach for_each) {
    // Builds a compressed (offsets plus nodes) map. For example, with 3 keys, where node 0 reads
    // slot 1 twice and slot 2, and node 1 reads slot 1: counts give offsets [0,0,2,1] and prefix
    // sums give [0,0,2,3]. The fill then yields nodes [0,1,0], so slot 1 lists {0,1} and slot 2
    // lists {0}. Lists come out ascending because nodes are visited in order, which first_from and
    // last_at_most rely on.
    UseMap map;
    map.offsets.assign(n_keys + 1, 0);
    std::vector<std::uint32_t> last(n_keys, kNoNode);
    for (std::uint32_t i = 0; i < n_nodes; ++i)
        for_each(i, [&](std::uint32_t key) {
            // `last` drops a repeat of a key within the same node; a node's keys are all reported
            // before the next node's.
            if (last[key] == i) return;
            last[key] = i;
            ++map.offsets[key + 1];
        });
    for (std::size_t s = 0; s < n_keys; ++s) map.offsets[s + 1] += map.offsets[s];
    map.nodes.resize(map.offsets[n_keys]);
    // Each key's write cursor starts at that key's offset.
    std::vector<std::uint32_t> cursor(map.offsets.begin(), map.offsets.end() - 1);
    std::fill(last.begin(), last.end(), kNoNode);
    for (std::uint32_t i = 0; i < n_nodes; ++i)
        for_each(i, [&](std::uint32_t key) {
            if (last[key] == i) return;
            last[key] = i;
            map.nodes[cursor[key]++] = i;
        });
    return map;
}

IrNode scalar(IrKind kind, std::uint32_t dest, Operand a, Operand b = 0, Operand c = 0) {
    IrNode node;
    node.kind = kind;
    node.dest = dest;
    node.a = a;
    node.b = b;
    node.c = c;
    return node;
}

}  // namespace

// The first listed node at or after `from`, or kNoNode.
std::uint32_t UseMap::first_from(std::uint32_t key, std::uint32_t from) const {
    std::span<const std::uint32_t> list = of(key);
    auto it = std::lower_bound(list.begin(), list.end(), from);
    return it == list.end() ? kNoNode : *it;
}

// The last listed node at or before `bound`, or kNoNode when none is that early.
std::uint32_t UseMap::last_at_most(std::uint32_t key, std::uint32_t bound) const {
    std::span<const std::uint32_t> list = of(key);
    auto it = std::upper_bound(list.begin(), list.end(), bound);
    return it == list.begin() ? kNoNode : *(it - 1);
}

// At least one value, even when the slot, gather and scratch areas are all empty.
std::size_t IrProgram::work_len() const { return std::max<std::size_t>(n_slots + gather + scratch, 1); }

// Only List blocks are scanned word by word; slot-range overlap is rejected earlier by
// check_no_overlap. The test `o - dest < out_len` runs only after `o >= dest`, so the unsigned
// subtraction cannot wrap.
bool product_lists_meet_output(const Tape& tape, const Instr& instr, std::uint32_t dest) {
    const KernelInstr& k = kernel_of(tape, instr);
    const std::size_t out_len = k.out_len();
    auto meets = [&](Block b, std::size_t len) {
        if (b.kind != BlockKind::List) return false;
        check_range("tape operand pool", b.base, len, tape.pool.size());
        for (std::size_t i = 0; i < len; ++i) {
            const Operand o = tape.pool[b.base + i];
            if (!is_input(o) && o >= dest && o - dest < out_len) return true;
        }
        return false;
    };
    return meets(k.a, k.a_len()) || meets(k.b, k.b_len()) ||
           (k.acc.kind == static_cast<std::int32_t>(BlockKind::List) && meets(Block{BlockKind::List, k.acc.base}, out_len));
}

void expand_product(const Tape& tape, const Instr& instr, std::uint32_t dest, IrProgram& ir) {
    if (instr.kind == InstrKind::Solve) fail("a solve is no product");
    // The Dot nodes write the output one element at a time, so a list reading an output slot would
    // see an element already overwritten by an earlier Dot.
    check(!product_lists_meet_output(tape, instr, dest), "an expanded product reads its own output block");
    const KernelInstr& k = kernel_of(tape, instr);
    const bool gemv = k.kind == KernelKind::Gemv;
    const std::size_t rows = k.m;
    const std::size_t cols = gemv ? 1 : k.n;
    // For example, a Gemm with m = 2, n = 3, k = 4 gives 6 Dot nodes of depth 4. Element (1, 2)
    // writes dest + 5 and reads A elements 4 through 7 and B elements 8 through 11.
    const std::size_t depth = gemv ? k.n : k.k;  // the dot product length
    // Element (i, j): row i of A against x (Gemv) or row j of Bt (Gemm).
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) {
            IrNode node;
            node.kind = IrKind::Dot;
            node.dest = static_cast<std::uint32_t>(dest + i * cols + j);
            node.list0 = {static_cast<std::uint32_t>(ir.lists.size()), static_cast<std::uint32_t>(depth)};
            for (std::size_t t = 0; t < depth; ++t) ir.lists.push_back(block_operand(tape, k.a, i * depth + t));
            node.list1 = {static_cast<std::uint32_t>(ir.lists.size()), static_cast<std::uint32_t>(depth)};
            for (std::size_t t = 0; t < depth; ++t) ir.lists.push_back(block_operand(tape, k.b, j * depth + t));
            ir.nodes.push_back(node);
        }
    if (!k.acc.has_roles()) return;
    // The role step in increasing element order, as the kernel applies it.
    const std::size_t len = rows * cols;
    const std::optional<Block> source = k.acc.source();
    check_range("tape operand pool", k.acc.roles, len, tape.pool.size());
    for (std::size_t e = 0; e < len; ++e) {
        const std::uint32_t code = tape.pool[k.acc.roles + e];
        const Role role = role_of(code);
        // Keep elements get no step; each other element gets one Add, Sub or Neg node writing that
        // element in place.
        if (role == Role::Keep) continue;
        const Operand out = static_cast<Operand>(dest + e);
        Operand b = out;
        // A referencing role reads another element of this output. An element referred to with a
        // smaller index has already had its own role step applied, because the steps run in
        // increasing order.
        if (role_refers(code)) {
            check_index("accumulator role reference", role_ref(code), len);
            b = static_cast<Operand>(dest + role_ref(code));
        } else if (source) {
            b = block_operand(tape, *source, e);
        }
        // Add computes out = b + out and Sub computes out = b - out, where b is the referenced
        // element, the source element, or out itself when there is neither.
        if (role == Role::Add)
            ir.nodes.push_back(scalar(IrKind::Add, out, b, out));
        else if (role == Role::Sub)
            ir.nodes.push_back(scalar(IrKind::Sub, out, b, out));
        else
            ir.nodes.push_back(scalar(IrKind::Neg, out, out));
    }
}

IrProgram lower_to_ir(const Tape& tape) {
    check_eq("one destination per instruction", tape.dests.size(), tape.instrs.size());
    // Keeps every slot index below the input flag, so a slot operand can never read as an input.
    check(tape.n_slots < kInputBit, "slot area fits the operand encoding");
    IrProgram ir;
    ir.n_slots = static_cast<std::uint32_t>(tape.n_slots);
    ir.outputs = tape.outputs;
    ir.constants = tape.constants;
    for (Operand o : ir.outputs)
        if (!is_input(o)) ir.output_slots.push_back(o);
    // Sorted, so the output slots can be searched by order.
    std::sort(ir.output_slots.begin(), ir.output_slots.end());
    ir.nodes.reserve(tape.instrs.size());
    for (std::size_t i = 0; i < tape.instrs.size(); ++i) {
        const Instr& in = tape.instrs[i];
        const std::uint32_t d = tape.dests[i];
        IrNode node;
        node.dest = d;
        switch (in.kind) {
            case InstrKind::Const:
                node.kind = IrKind::Const;
                node.value = in.value;
                break;
            case InstrKind::Add: node = scalar(IrKind::Add, d, in.a, in.b()); break;
            case InstrKind::Mul: node = scalar(IrKind::Mul, d, in.a, in.b()); break;
            case InstrKind::MulAdd: node = scalar(IrKind::MulAdd, d, in.a, in.b(), in.c()); break;
            case InstrKind::Sub: node = scalar(IrKind::Sub, d, in.a, in.b()); break;
            case InstrKind::Neg: node = scalar(IrKind::Neg, d, in.a); break;
            case InstrKind::Powi:
                node = scalar(IrKind::Powi, d, in.a);
                node.n = in.powi_n();
                break;
            case InstrKind::Unary:
                check(in.op < kUnaryOps, "unary operation code in the catalogue");
                node = scalar(IrKind::Unary, d, in.a);
                break;
            case InstrKind::Binary:
                check(in.op < kBinaryOps, "binary operation code in the catalogue");
                node = scalar(IrKind::Binary, d, in.a, in.b());
                break;
            case InstrKind::Cmp:
                check(in.op < kCmpOps, "comparison code in the catalogue");
                node = scalar(IrKind::Cmp, d, in.a, in.b());
                break;
            case InstrKind::Select: node = scalar(IrKind::Select, d, in.a, in.b(), in.c()); break;
            case InstrKind::Reduce:
                check(in.op < kReduceOps, "reduction code in the catalogue");
                node.kind = IrKind::Reduce;
                node.list0 = copy_list(tape, in.a, in.b(), ir);
                break;
            case InstrKind::Dot:
                node.kind = IrKind::Dot;
                check_range("tape operand pool", in.a, 2 * std::size_t{in.b()}, tape.pool.size());
                node.list0 = copy_list(tape, in.a, in.b(), ir);
                node.list1 = copy_list(tape, std::size_t{in.a} + in.b(), in.b(), ir);
                break;
            case InstrKind::Gemv:
            case InstrKind::Gemm:
            case InstrKind::Solve: {
                const KernelInstr& k = check_kernel(tape, in, d);
                // Expansion needs a product (never a Solve), fewer than kExpandRows rows, operand
                // words for both blocks, and no list reading its own output.
                if (k.is_product() && k.m < kExpandRows && k.a.kind != BlockKind::Constant &&
                    k.b.kind != BlockKind::Constant && !product_lists_meet_output(tape, in, d)) {
                    expand_product(tape, in, d, ir);
                    // Skips both the op assignment and the push below; expand_product has already
                    // appended its nodes.
                    continue;
                }
                IrKernel kern;
                static_cast<KernelShape&>(kern) = k;
                kern.a = lower_block(tape, k.a, k.a_len(), ir);
                kern.b = lower_block(tape, k.b, k.b_len(), ir);
                if (k.is_product() && k.acc.has_roles()) {
                    kern.has_roles = true;
                    if (std::optional<Block> src = k.acc.source()) kern.source = lower_block(tape, *src, k.out_len(), ir);
                    kern.roles = copy_list(tape, k.acc.roles, k.out_len(), ir);
                }
                node.kind = IrKind::Kernel;
                node.kernel = static_cast<std::uint32_t>(ir.kernels.size());
                ir.kernels.push_back(kern);
                break;
            }
            default: fail("unknown instruction kind");
        }
        // Copied for every kind; only some kinds give it a meaning.
        node.op = in.op;
        ir.nodes.push_back(node);
    }
    // Keeps kNoNode free as the "no node" sentinel.
    check(ir.nodes.size() < kNoNode, "node count fits 32 bits");

    // Widths and areas; every slot a node touches must lie in the slot area.
    std::size_t width = 0;
    // The input width is the highest input index read plus one. Slot reads are only range-checked
    // here.
    auto note_read = [&](Operand o) {
        if (is_input(o))
            width = std::max<std::size_t>(width, std::size_t{operand_index(o)} + 1);
        else
            check_index("slot operand", o, tape.n_slots);
    };
    for (const IrNode& node : ir.nodes) {
        for_each_read(ir, node, note_read);
        if (node.kind == IrKind::Kernel) {
            const IrKernel& k = ir.kernels[node.kernel];
            std::size_t listed = 0;
            // The gather need is the sum of one kernel's List lengths, and the largest such sum
            // wins, matching the per-kernel cursor in build_host_context.
            for (const IrBlock* b : {&k.a, &k.b, k.source ? &*k.source : nullptr})
                if (b != nullptr && b->kind == BlockKind::List) listed += b->list.len;
            ir.gather = std::max(ir.gather, listed);
            if (k.kind == KernelKind::Solve) ir.scratch = std::max(ir.scratch, solve_workspace(k.n, k.k));
        } else {
            check_index("destination slot", node.dest, tape.n_slots);
            // Min and Max reductions are the Reduce nodes that host_call routes to
            // vantu_host_reduce, which reads a values array, so they also reserve room in the
            // gather area for their list.
            if (node.kind == IrKind::Reduce &&
                (node.op == static_cast<std::uint8_t>(ReduceOp::Min) ||
                 node.op == static_cast<std::uint8_t>(ReduceOp::Max)))
                ir.gather = std::max<std::size_t>(ir.gather, node.list0.len);
        }
    }
    // Inputs that are only outputs still widen the input area.
    for (Operand o : ir.outputs) note_read(o);
    check(width <= kInputBit, "input index fits the operand encoding");
    ir.input_width = static_cast<std::uint32_t>(width);

    const std::size_t n_nodes = ir.nodes.size();
    ir.uses = build_map(tape.n_slots, n_nodes, [&](std::uint32_t i, auto add) {
        for_each_read(ir, ir.nodes[i], [&](Operand o) {
            if (!is_input(o)) add(o);
        });
    });
    ir.input_uses = build_map(ir.input_width, n_nodes, [&](std::uint32_t i, auto add) {
        for_each_read(ir, ir.nodes[i], [&](Operand o) {
            if (is_input(o)) add(operand_index(o));
        });
    });
    // A Kernel node counts as writing every slot of its output block; every other node writes only
    // its dest.
    ir.writes = build_map(tape.n_slots, n_nodes, [&](std::uint32_t i, auto add) {
        const IrNode& node = ir.nodes[i];
        if (node.kind != IrKind::Kernel) {
            add(node.dest);
            return;
        }
        const std::size_t len = ir.kernels[node.kernel].out_len();
        for (std::size_t s = 0; s < len; ++s) add(static_cast<std::uint32_t>(node.dest + s));
    });
    return ir;
}

// An `after` of kNoNode gives kNoNode, and the search starts just past `after`.
std::uint32_t next_use(const IrProgram& ir, std::uint32_t slot, std::uint32_t after) {
    return after == kNoNode ? kNoNode : ir.uses.first_from(slot, after + 1);
}

std::uint32_t next_write(const IrProgram& ir, std::uint32_t slot, std::uint32_t after) {
    return after == kNoNode ? kNoNode : ir.writes.first_from(slot, after + 1);
}

std::uint32_t next_input_use(const IrProgram& ir, std::uint32_t index, std::uint32_t after) {
    // Inputs at or beyond the width have no entries in the map.
    if (after == kNoNode || index >= ir.input_width) return kNoNode;
    return ir.input_uses.first_from(index, after + 1);
}

// Only catalogue rows marked Own get a case; any other operation fails.
HostFn own_host(UnaryOp op) {
    switch (op) {
#define VANTU_OWN_CASE_Own(name) \
    case UnaryOp::name: return HostFn::name;
#define VANTU_OWN_CASE_Inline(name)
#define VANTU_OWN_CASE_Row(name)
#define VANTU_OWN_CASE(name, text, fn, deriv, native, ufunc) VANTU_OWN_CASE_##native(name)
        VANTU_UNARY_OPS(VANTU_OWN_CASE)
#undef VANTU_OWN_CASE
#undef VANTU_OWN_CASE_Row
#undef VANTU_OWN_CASE_Inline
#undef VANTU_OWN_CASE_Own
        default: break;
    }
    fail("a unary operation without a host function of its own");
}

std::optional<HostFn> host_call(const IrNode& node) {
    switch (node.kind) {
        case IrKind::Kernel: return HostFn::Kernel;
        case IrKind::Reduce:
            if (node.op == static_cast<std::uint8_t>(ReduceOp::Min) ||
                node.op == static_cast<std::uint8_t>(ReduceOp::Max))
                return HostFn::Reduce;
            return std::nullopt;
        case IrKind::Powi:
            // Powers −1 and 2 need no host call; every other exponent calls the Powi entry.
            if (node.n == -1 || node.n == 2) return std::nullopt;
            return HostFn::Powi;
        case IrKind::Binary: return HostFn::Binary;
        case IrKind::Unary: {
            const OpInfo& row = op_info(static_cast<UnaryOp>(node.op));
            // An inline candidate a target does not inline calls the shared
            // host function.
            if (row.native == Native::Own) return own_host(static_cast<UnaryOp>(node.op));
            return HostFn::Unary;
        }
        // All remaining node kinds are computed without a host call.
        default: return std::nullopt;
    }
}

}  // namespace vantu
