// The tape: the compiled form of a program, a straight-line list of
// instructions over one flat float64 work array. The compile pipeline
// produces it (compile.hpp); the interpreter (eval/interp) and the native
// backend (jit/) execute it; a Program owns it. Tapes are immutable after
// emission and shared between threads.
//
// Work array layout for one evaluation: the slot area (n_slots values, every
// destination and slot operand), the gather area (n_gather values, where
// Reduce and Dot copy their operands and kernels their non-contiguous
// blocks), then the scratch area (n_scratch values, the Solve workspace).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/ops.hpp"

namespace vantu {

// One value: bit 31 set names input (low 31 bits), clear names a work slot.
// An input index past the inputs supplied reads as NaN in every evaluator.
using Operand = std::uint32_t;
inline constexpr Operand kInputBit = 0x80000000u;

inline bool is_input(Operand o) { return (o & kInputBit) != 0; }
inline std::uint32_t operand_index(Operand o) { return o & ~kInputBit; }
inline Operand input_operand(std::uint32_t index) { return index | kInputBit; }

// The instruction kinds, named once: the enum and the listing's names.
#define VANTU_INSTR_KINDS(X) \
    X(Const)                 \
    X(Add)                   \
    X(Mul)                   \
    X(MulAdd)                \
    X(Sub)                   \
    X(Neg)                   \
    X(Powi)                  \
    X(Unary)                 \
    X(Binary)                \
    X(Cmp)                   \
    X(Select)                \
    X(Reduce)                \
    X(Dot)                   \
    X(Gemv)                  \
    X(Gemm)                  \
    X(Solve)

#define VANTU_INSTR_MEMBER(name) name,
enum class InstrKind : std::uint8_t { VANTU_INSTR_KINDS(VANTU_INSTR_MEMBER) };
#undef VANTU_INSTR_MEMBER

// "Const", "Add", ...; a kind outside the enum stops with
// "tape instruction of unknown kind".
std::string_view instr_name(InstrKind kind);

// A contiguous run of values a kernel reads; its length is implied by the
// instruction's dimensions.
enum class BlockKind : std::uint32_t {
    InputRange = 0,  // inputs base .. base+len
    List = 1,        // the operands pool[base .. base+len], gathered before the kernel runs
    SlotRange = 2,   // slots base .. base+len
    Constant = 3,    // the tape's constants[base .. base+len], read in place
};

struct Block {
    BlockKind kind = BlockKind::SlotRange;
    std::uint32_t base = 0;
};

// The three kernel instructions.
enum class KernelKind : std::uint8_t { Gemv = 0, Gemm = 1, Solve = 2 };

// The kernel kind of a Gemv, Gemm or Solve instruction; none for any other kind.
std::optional<KernelKind> kernel_kind(InstrKind kind);
InstrKind instr_kind(KernelKind kind);

// The dimensions of one kernel and the lengths of the blocks it reads and
// writes, the one statement of the kernel layout:
//   Gemv:  A (m x n), B = x (n)                          -> m values
//   Gemm:  A (m x k), B = Bt (n x k)                     -> m*n values
//   Solve: A (batch * n*n), B (batch * k*n); n unknowns,
//          k right-hand sides per system                 -> batch*k*n values
// A Gemv or Gemm may carry an accumulator whose source block is as long as
// the output. Lengths saturate at the largest size instead of wrapping, so
// that size checks on a malformed tape's dimensions fail instead of passing.
struct KernelShape {
    KernelKind kind = KernelKind::Gemv;
    std::uint32_t m = 0;
    std::uint32_t k = 0;
    std::uint32_t n = 0;
    std::uint32_t batch = 0;

    bool is_product() const { return kind != KernelKind::Solve; }
    std::size_t a_len() const;
    std::size_t b_len() const;
    std::size_t out_len() const;
    // The most values the kernel gathers: both operand blocks, and the
    // accumulator source of a product.
    std::size_t gather_len() const;
};

// The lane solver: batches of at least kLaneSolveMinBatch systems with at
// most kLaneSolveMaxUnknowns unknowns and kLaneSolveMaxRhs right-hand sides
// are solved two systems at a time. Lowering batches solves within the
// same limits.
inline constexpr std::uint32_t kLaneSolveMaxUnknowns = 16;
inline constexpr std::uint32_t kLaneSolveMaxRhs = 4;
inline constexpr std::uint32_t kLaneSolveMinBatch = 4;

// Post-processing of a Gemv or Gemm output block. kind -2: none; -1: role
// codes without a source block; 0, 1, 2: a source Block of that kind at
// `base` as long as the output block. One role code per output element in
// the pool from `roles` on.
struct Accumulator {
    std::int32_t kind = -2;
    std::uint32_t base = 0;
    std::uint32_t roles = 0;

    bool has_roles() const { return kind != -2; }
    // The source block, if there is one; an unknown kind stops with
    // "accumulator of unknown kind".
    std::optional<Block> source() const;
};

inline constexpr std::int32_t kAccNone = -2;
inline constexpr std::int32_t kAccNoSource = -1;

// Role code of one output element: the low two bits choose the effect; with
// bit 2 set, b is out[code >> 3] of the same block, else the source element
// (or out[j] itself without a source).
enum class Role : std::uint32_t {
    Keep = 0,  // "=": keep
    Sub = 1,   // "-": b - out
    Add = 2,   // "+": b + out
    Neg = 3,   // "neg": -out
};
inline constexpr std::uint32_t kRoleRefBit = 4;

inline constexpr std::uint32_t role_code(Role r) { return static_cast<std::uint32_t>(r); }
// A role whose b is element `ref` of the same output block.
inline constexpr std::uint32_t role_code(Role r, std::uint32_t ref) {
    return ref << 3 | kRoleRefBit | static_cast<std::uint32_t>(r);
}
inline constexpr Role role_of(std::uint32_t code) { return static_cast<Role>(code & 3u); }
inline constexpr bool role_refers(std::uint32_t code) { return (code & kRoleRefBit) != 0; }
inline constexpr std::uint32_t role_ref(std::uint32_t code) { return code >> 3; }
// Whether the role reads the source element: Sub or Add without a reference.
inline constexpr bool role_reads_source(std::uint32_t code) {
    return !role_refers(code) && (role_of(code) == Role::Sub || role_of(code) == Role::Add);
}
// "=", "-", "+" or "neg".
std::string_view role_name(Role r);

// The fields of the three kernel instructions, kept in the tape's kernel
// table so that every instruction stays 16 bytes: the shape (its kind that
// of the instruction) and where the blocks are.
struct KernelInstr : KernelShape {
    Block a;
    Block b;
    Accumulator acc;

    // gather_len without the Constant blocks, which are read in place: the
    // gather area an evaluation needs for this kernel.
    std::size_t gathered_len() const;
};

// One instruction. Fields by kind:
//   Const          value
//   Add, Mul, Sub  a, b          MulAdd  a, b, c (a*b + c, product rounded first)
//   Neg            a             Powi    a, n (= exponent, i32)
//   Unary          a, op         Binary, Cmp  a, b, op
//   Select         a = cond, b = then, c = else
//   Reduce         a = pool start, b = len, op (ReduceOp)
//   Dot            a = pool start, b = len (2*len operands in the pool)
//   Gemv, Gemm, Solve  a = index into Tape::kernels
struct Instr {
    InstrKind kind = InstrKind::Const;
    std::uint8_t op = 0;
    std::uint16_t pad = 0;
    std::uint32_t a = 0;
    union {
        struct {
            std::uint32_t b;
            std::uint32_t c;
        } bc;
        double value;
    };

    Instr() : bc{0, 0} {}

    std::uint32_t b() const { return bc.b; }
    std::uint32_t c() const { return bc.c; }
    std::int32_t powi_n() const { return static_cast<std::int32_t>(bc.b); }

    static Instr constant(double v) {
        Instr i;
        i.kind = InstrKind::Const;
        i.value = v;
        return i;
    }
    static Instr make(InstrKind kind, std::uint32_t a, std::uint32_t b = 0, std::uint32_t c = 0,
                      std::uint8_t op = 0) {
        Instr i;
        i.kind = kind;
        i.op = op;
        i.a = a;
        i.bc.b = b;
        i.bc.c = c;
        return i;
    }
    static Instr powi(Operand a, std::int32_t n) {
        return make(InstrKind::Powi, a, static_cast<std::uint32_t>(n));
    }
};
static_assert(sizeof(Instr) == 16);

struct Tape {
    std::vector<Instr> instrs;
    std::vector<std::uint32_t> dests;  // one per instruction: first slot of its result
    std::vector<std::uint32_t> pool;   // operand lists, List blocks, role codes
    std::vector<Operand> outputs;
    std::size_t n_slots = 0;
    std::size_t n_gather = 0;
    std::size_t n_scratch = 0;
    std::size_t n_inputs = 0;
    std::vector<KernelInstr> kernels;  // fields of Gemv, Gemm and Solve instructions
    // Values of the Constant blocks: matrices of constants that kernels read
    // in place, each laid out in the order its kernel reads it.
    std::vector<double> constants;

    std::size_t n_ops() const { return instrs.size(); }
    // n_slots + n_gather + n_scratch: the least work array an evaluation takes.
    std::size_t work_len() const { return n_slots + n_gather + n_scratch; }

    // The listing: one line per instruction, then the outputs line.
    std::string dump() const;
};

// a * b and a + b, saturating at the largest size instead of wrapping, so
// that size checks on a malformed tape's dimensions fail instead of passing.
inline std::size_t size_mul(std::size_t a, std::size_t b) {
    std::size_t r;
    return __builtin_mul_overflow(a, b, &r) ? ~std::size_t{0} : r;
}
inline std::size_t size_add(std::size_t a, std::size_t b) {
    std::size_t r;
    return __builtin_add_overflow(a, b, &r) ? ~std::size_t{0} : r;
}

// The kernel table entry of a Gemv, Gemm or Solve instruction, checked: the
// index names an entry ("tape kernels") of the instruction's kind ("kernel
// entry of another kind").
const KernelInstr& kernel_of(const Tape& tape, const Instr& instr);

// The Solve workspace of n unknowns and nrhs right-hand sides: n*(n+nrhs),
// plus the panel buffers above 64 unknowns.
std::size_t solve_workspace(std::size_t n, std::size_t nrhs);

}  // namespace vantu
