// The native IR: the form of a tape that code generators read. One node per
// tape instruction, except that Gemv and Gemm with fewer than 8 output rows
// are expanded into one Dot node per output element plus one scalar node per
// accumulator role, which compute exactly what the kernel and its role step
// compute. Every node's semantics are the interpreter's. Operand words keep
// the tape's encoding (bit 31 set: input index, clear: slot).
//
// The IR owns its operand lists (copied out of the tape's pool), so it does
// not depend on the tape after lowering. It is target-neutral: it knows
// which nodes call host functions, not how a target calls them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "graph/ops.hpp"
#include "tape/tape.hpp"

namespace vantu {

// "No such node": the answer of next_use and friends when there is none.
inline constexpr std::uint32_t kNoNode = 0xffffffffu;

enum class IrKind : std::uint8_t {
    Const,
    Add,
    Mul,
    MulAdd,
    Sub,
    Neg,
    Powi,
    Unary,
    Binary,
    Cmp,
    Select,
    Reduce,
    Dot,
    Kernel,
};

// A run of entries of IrProgram::lists.
struct IrList {
    std::uint32_t start = 0;
    std::uint32_t len = 0;
};

// A block a kernel reads: InputRange, SlotRange and Constant name values in
// place from `start` (Constant: in IrProgram::constants); a List block holds its operand words in `list` (the generated code
// gathers them into the work array before the call).
struct IrBlock {
    BlockKind kind = BlockKind::SlotRange;
    std::uint32_t start = 0;
    IrList list;
};

// A Gemv, Gemm or Solve kept whole: its shape and the IR's own blocks.
struct IrKernel : KernelShape {
    IrBlock a;
    IrBlock b;
    std::optional<IrBlock> source;  // the accumulator's source block, if any
    bool has_roles = false;         // an accumulator: one role code per output element
    IrList roles;
};

// Fields by kind:
//   Const value           Add, Mul, Sub a, b        MulAdd a, b, c (a*b + c)
//   Neg a                 Powi a, n                 Unary a, op (UnaryOp code)
//   Binary a, b, op       Cmp a, b, op (CmpOp)      Select a = cond, b = then, c = else
//   Reduce list0, op (ReduceOp)                     Dot list0 . list1 (equal lengths)
//   Kernel kernel (index into IrProgram::kernels); writes out_len() values from dest
struct IrNode {
    IrKind kind = IrKind::Const;
    std::uint8_t op = 0;
    std::uint32_t dest = 0;
    Operand a = 0;
    Operand b = 0;
    Operand c = 0;
    std::int32_t n = 0;
    std::uint32_t kernel = 0;
    double value = 0.0;
    IrList list0;
    IrList list1;
};

// Per key (slot or input index), the ascending node indices that touch it,
// compressed: node indices of key s are nodes[offsets[s] .. offsets[s+1]).
struct UseMap {
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> nodes;

    std::span<const std::uint32_t> of(std::uint32_t key) const {
        return {nodes.data() + offsets[key], nodes.data() + offsets[key + 1]};
    }
    // The first node index >= from touching key, or kNoNode.
    std::uint32_t first_from(std::uint32_t key, std::uint32_t from) const;
    // The last node index <= bound touching key, or kNoNode.
    std::uint32_t last_at_most(std::uint32_t key, std::uint32_t bound) const;
};

struct IrProgram {
    std::vector<IrNode> nodes;
    std::vector<std::uint32_t> lists;  // operand words and role codes of every node
    std::vector<IrKernel> kernels;
    std::vector<Operand> outputs;      // the tape's outputs
    std::vector<double> constants;     // the tape's constants, which Constant blocks read
    std::vector<std::uint32_t> output_slots;  // the slots among them, ascending
    std::uint32_t n_slots = 0;
    UseMap uses;        // per slot: the nodes that read it (kernels: every slot of their blocks)
    UseMap writes;      // per slot: the nodes that write it (kernels: their whole output block)
    UseMap input_uses;  // per input index below input_width: the nodes that read it
    // The largest input index read by a node, a block or an output, plus 1.
    std::uint32_t input_width = 0;
    // Values a node may gather into the work array right after the slots:
    // a Min or Max list, or a kernel's List blocks one after another.
    std::size_t gather = 0;
    // The largest Solve workspace; it follows the gather area.
    std::size_t scratch = 0;

    std::span<const std::uint32_t> list(IrList l) const { return {lists.data() + l.start, l.len}; }
    // n_slots + gather + scratch, at least 1: the work array native code needs.
    std::size_t work_len() const;
};

// Translates a tape. Stops with an internal error on a malformed tape: an
// operand list, block or role list past the pool, a slot past the slot
// area, "kernel output block past the work array", "kernel reads its own
// output block".
IrProgram lower_to_ir(const Tape& tape);

// Expands a Gemv or Gemm instruction into Dot and role nodes appended to
// `ir` (uses and widths are not updated). A Solve stops with "a solve is
// no product". lower_to_ir expands products of fewer than 8 rows unless
// they read a Constant block (its values have no slots) or a List block names a slot of the product's own output block: the kernel
// gathers such operands before it writes anything, while the Dot nodes of
// an expansion would read slots that earlier elements already overwrote.
void expand_product(const Tape& tape, const Instr& instr, std::uint32_t dest, IrProgram& ir);

// Whether a List block (A, B or the accumulator source) of a Gemv or Gemm
// names a slot inside the instruction's output block.
bool product_lists_meet_output(const Tape& tape, const Instr& instr, std::uint32_t dest);

// The smallest node index greater than `after` that reads `slot`, or kNoNode.
std::uint32_t next_use(const IrProgram& ir, std::uint32_t slot, std::uint32_t after);
// The same for writes of `slot`, and for reads of input `index`.
std::uint32_t next_write(const IrProgram& ir, std::uint32_t slot, std::uint32_t after);
std::uint32_t next_input_use(const IrProgram& ir, std::uint32_t index, std::uint32_t after);

// Host functions generated code may call. Each takes C-convention arguments
// (floating-point values first in the float registers, integers and
// pointers in the integer registers) and returns a double. The unary
// operations the catalogue marks Own come first, each (x), in catalogue
// order; then:
#define VANTU_OWN_HOST_Own(name) name,
#define VANTU_OWN_HOST_Inline(name)
#define VANTU_OWN_HOST_Row(name)
#define VANTU_OWN_HOST(name, text, fn, deriv, native, ufunc) VANTU_OWN_HOST_##native(name)
enum class HostFn : std::uint8_t {
    VANTU_UNARY_OPS(VANTU_OWN_HOST)
    Unary,   // (row of the unary table, x)
    Binary,  // (row of the binary table, a, b)
    Powi,    // (exponent, x)
    Reduce,  // (op code, values, count)
    Kernel,  // (work, inputs, host context, kernel index)
};
#undef VANTU_OWN_HOST
#undef VANTU_OWN_HOST_Row
#undef VANTU_OWN_HOST_Inline
#undef VANTU_OWN_HOST_Own
inline constexpr int kHostFns = static_cast<int>(HostFn::Kernel) + 1;

// The host function that evaluates a node unless a target computes it
// inline (Target::inlines), or none where every target emits plain
// arithmetic (Add, Sum, Dot, Powi by 2 or -1, ...). Min and Max reductions
// and the catalogue's inline candidates are classified as calls; which of
// them a target inlines is the target's choice.
std::optional<HostFn> host_call(const IrNode& node);

// The host function of its own of a unary operation the catalogue marks Own.
HostFn own_host(UnaryOp op);

}  // namespace vantu
