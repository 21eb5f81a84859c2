// The tape listing and the sizes derived from kernel instructions.
#include "tape/tape.hpp"

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <string_view>

#include "graph/error.hpp"

namespace vantu {

namespace {

void put(std::string& s, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    s.append(buf, r.ptr);
}

void put_signed(std::string& s, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    s.append(buf, r.ptr);
}

// The shortest decimal that reads back to the same double, in plain
// notation: no exponent, integral values without a fraction.
void put_number(std::string& s, double v) {
    if (std::isnan(v)) {
        s += "NaN";
        return;
    }
    if (std::isinf(v)) {
        s += v > 0 ? "inf" : "-inf";
        return;
    }
    // Scientific form gives the shortest round-trip digits as d[.ddd]e±XX.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    if (sci.front() == '-') {
        s += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    char digits[32];
    std::size_t nd = 0;
    for (char ch : sci.substr(0, e_pos))
        if (ch != '.') digits[nd++] = ch;
    int exp10 = 0;
    // from_chars takes a leading '-' but not '+', so a '+' after the 'e' is skipped first.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp10);
    // The value is d0.d1d2... x 10^exp10.
    if (exp10 >= 0) {
        const std::size_t int_digits = static_cast<std::size_t>(exp10) + 1;
        if (int_digits >= nd) {
            s.append(digits, nd);
            s.append(int_digits - nd, '0');
        } else {
            s.append(digits, int_digits);
            s += '.';
            s.append(digits + int_digits, nd - int_digits);
        }
    } else {
        s += "0.";
        s.append(static_cast<std::size_t>(-exp10 - 1), '0');
        s.append(digits, nd);
    }
}

// Pieces of listing text, appended by cat() in order.
struct Op {
    Operand o;
};
struct OpList {
    const Tape& t;
    std::size_t start, count;
};
struct Blk {
    const Tape& t;
    Block b;
    std::size_t len;
};
struct Range {
    char prefix;
    std::size_t base, len;
};

void add(std::string& s, std::string_view v) { s += v; }
void add(std::string& s, const char* v) { s += v; }
void add(std::string& s, char c) { s += c; }
void add(std::string& s, std::uint64_t v) { put(s, v); }
void add(std::string& s, std::uint32_t v) { put(s, v); }
void add(std::string& s, std::int32_t v) { put_signed(s, v); }
// Operands list as i<index> or s<index> by bit 31, with the bit masked off the number.
void add(std::string& s, Op x) {
    s += is_input(x.o) ? 'i' : 's';
    put(s, operand_index(x.o));
}
// "i{}..i{}", "s{}..s{}" or "c{}..c{}" (constants), end exclusive.
void add(std::string& s, Range r) {
    s += r.prefix;
    put(s, r.base);
    s += "..";
    s += r.prefix;
    put(s, r.base + r.len);
}
// Operand texts of pool[start .. start+count] joined by ", ".
void add(std::string& s, const OpList& l) {
    // The whole range goes to check_range before any pool entry is read.
    check_range("tape pool", l.start, l.count, l.t.pool.size());
    for (std::size_t i = 0; i < l.count; ++i) {
        if (i) s += ", ";
        add(s, Op{l.t.pool[l.start + i]});
    }
}
void add(std::string& s, const Blk& x) {
    // Only Constant blocks are checked here, against the constants table; input and slot ranges
    // are listed as given.
    switch (x.b.kind) {
        case BlockKind::InputRange: return add(s, Range{'i', x.b.base, x.len});
        case BlockKind::SlotRange: return add(s, Range{'s', x.b.base, x.len});
        case BlockKind::Constant:
            check_range("tape constants", x.b.base, x.len, x.t.constants.size());
            return add(s, Range{'c', x.b.base, x.len});
        // A List block shows its pooled operands, not a range.
        case BlockKind::List:
            s += '[';
            add(s, OpList{x.t, x.b.base, x.len});
            s += ']';
            return;
    }
    // Reached only for a kind outside the four enumerators, since each case returns.
    fail("tape block of unknown kind");
}

// Appends the parts left to right through a fold over add.
template <class... Parts>
void cat(std::string& s, const Parts&... parts) {
    (add(s, parts), ...);
}

// For role_code(Role::Add, 2) = 2<<3 | 4 | 2 = 22, this writes "+#2".
void put_role(std::string& s, std::uint32_t code) {
    s += role_name(role_of(code));
    if (role_refers(code)) cat(s, '#', role_ref(code));
}

// Empty without an accumulator, else " acc <source> [<roles>]".
void put_accumulator(std::string& s, const Tape& t, const Accumulator& acc, std::size_t len) {
    // Kinds -1, 0, 2 and 1 list as "-", an input range, a slot range, or "pool<base>[len]" without
    // the pooled operands; any other kind fails.
    if (acc.kind == kAccNone) return;
    s += " acc ";
    switch (acc.kind) {
        case kAccNoSource: s += '-'; break;
        case static_cast<std::int32_t>(BlockKind::InputRange): add(s, Range{'i', acc.base, len}); break;
        case static_cast<std::int32_t>(BlockKind::SlotRange): add(s, Range{'s', acc.base, len}); break;
        case static_cast<std::int32_t>(BlockKind::List):
            check_range("tape pool", acc.base, len, t.pool.size());
            cat(s, "pool", acc.base, '[', std::uint64_t{len}, ']');
            break;
        default: fail("tape accumulator of unknown kind");
    }
    // One role code per output element, read from the pool at acc.roles.
    check_range("tape pool", acc.roles, len, t.pool.size());
    s += " [";
    for (std::size_t j = 0; j < len; ++j) {
        if (j) s += ',';
        put_role(s, t.pool[acc.roles + j]);
    }
    s += ']';
}

void put_kernel(std::string& s, const Tape& t, const KernelInstr& k) {
    // Widened to 64 bits so the listing prints the numbers and the Gemm "m x k" text does not go
    // through char arithmetic.
    const std::uint64_t m = k.m, kk = k.k, n = k.n, batch = k.batch, out = k.out_len();
    switch (k.kind) {
        case KernelKind::Gemv:
            cat(s, instr_name(InstrKind::Gemv), '(', m, 'x', n, ' ', Blk{t, k.a, k.a_len()}, ", ", Blk{t, k.b, k.b_len()}, ')');
            put_accumulator(s, t, k.acc, out);
            cat(s, " -> ", out);
            return;
        case KernelKind::Gemm:
            // B is listed as n x kk because the Gemm stores its second matrix transposed.
            cat(s, instr_name(InstrKind::Gemm), '(', m, 'x', kk, ' ', Blk{t, k.a, k.a_len()}, ", ", n, 'x', kk, ' ', Blk{t, k.b, k.b_len()},
                ')');
            put_accumulator(s, t, k.acc, out);
            cat(s, " -> ", out);
            return;
        case KernelKind::Solve: break;
    }
    // batch > 1 lists as SolveBatch, batch 1 with one right-hand side as Solve; any other case,
    // such as batch 1 with kk 3 or batch 0, falls to SolveMany.
    if (batch > 1) {
        cat(s, "SolveBatch(", batch, " of ", n, 'x', n, ' ', Blk{t, k.a, k.a_len()}, ", ", kk, " rhs ",
            Blk{t, k.b, k.b_len()}, ") -> ", out);
    } else if (kk == 1 && batch == 1) {
        cat(s, instr_name(InstrKind::Solve), '(', n, 'x', n, ' ', Blk{t, k.a, k.a_len()}, ", ", Blk{t, k.b, k.b_len()}, ") -> ", out);
    } else {
        // Several right-hand sides of one system; a batch of 0 lists like one.
        const std::uint64_t len = size_mul(kk, n);
        // Block and output lengths are computed here from n and kk instead of the batch-scaled
        // a_len and out_len.
        cat(s, "SolveMany(", n, 'x', n, ' ', Blk{t, k.a, size_mul(n, n)}, ", ", kk, " rhs ", Blk{t, k.b, len},
            ") -> ", len);
    }
}

void put_instr(std::string& s, const Tape& t, const Instr& in) {
    // b() and c() read the union's words even for Const, where they are not used.
    const Op a{in.a}, b{in.b()}, c{in.c()};
    const std::string_view name = instr_name(in.kind);
    switch (in.kind) {
        case InstrKind::Const:
            cat(s, name, '(');
            put_number(s, in.value);
            s += ')';
            return;
        case InstrKind::Add:
        case InstrKind::Mul:
        case InstrKind::Sub: return cat(s, name, '(', a, ", ", b, ')');
        case InstrKind::MulAdd:
        case InstrKind::Select: return cat(s, name, '(', a, ", ", b, ", ", c, ')');
        case InstrKind::Neg: return cat(s, name, '(', a, ')');
        case InstrKind::Powi: return cat(s, name, '(', a, ", ", in.powi_n(), ')');
        case InstrKind::Unary: return cat(s, name, '(', variant_name(static_cast<UnaryOp>(in.op)), ", ", a, ')');
        case InstrKind::Binary: return cat(s, name, '(', variant_name(static_cast<BinaryOp>(in.op)), ", ", a, ", ", b, ')');
        case InstrKind::Cmp: return cat(s, name, '(', variant_name(static_cast<CmpOp>(in.op)), ", ", a, ", ", b, ')');
        case InstrKind::Reduce:
            return cat(s, name, '(', variant_name(static_cast<ReduceOp>(in.op)), ", [", OpList{t, in.a, in.b()}, "])");
        case InstrKind::Dot:
            // The pool holds 2*b operands for a Dot: the first list at a, the second right after
            // it, so one check covers both.
            check_range("tape pool", in.a, 2 * std::size_t{in.b()}, t.pool.size());
            return cat(s, name, "([", OpList{t, in.a, in.b()}, "], [", OpList{t, std::size_t{in.a} + in.b(), in.b()},
                       "])");
        case InstrKind::Gemv:
        case InstrKind::Gemm:
        // kernel_of checks the kernel index and that its kind matches the instruction before the
        // kernel is listed.
        case InstrKind::Solve: return put_kernel(s, t, kernel_of(t, in));
    }
    fail("tape instruction of unknown kind");
}

}  // namespace

std::string Tape::dump() const {
    std::string s;
    // Reserves about 32 characters per line plus the outputs line; longer lines only grow the
    // string.
    s.reserve(instrs.size() * 32 + 16);
    for (std::size_t i = 0; i < instrs.size(); ++i) {
        check_index("tape dests", i, dests.size());
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, i);
        const std::size_t w = static_cast<std::size_t>(r.ptr - buf);
        // Right-aligns the index in five columns: instruction 7 gets four spaces, "    7: s3 <-
        // ...".
        if (w < 5) s.append(5 - w, ' ');
        s.append(buf, r.ptr);
        cat(s, ": s", dests[i], " <- ");
        put_instr(s, *this, instrs[i]);
        s += '\n';
    }
    s += "outputs [";
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (i) s += ", ";
        add(s, Op{outputs[i]});
    }
    s += "]\n";
    return s;
}

// Any non-kernel kind maps to no kernel, which kernel_of uses to reject a mismatched table entry.
std::optional<KernelKind> kernel_kind(InstrKind kind) {
    switch (kind) {
        case InstrKind::Gemv: return KernelKind::Gemv;
        case InstrKind::Gemm: return KernelKind::Gemm;
        case InstrKind::Solve: return KernelKind::Solve;
        default: return std::nullopt;
    }
}

InstrKind instr_kind(KernelKind kind) {
    switch (kind) {
        case KernelKind::Gemv: return InstrKind::Gemv;
        case KernelKind::Gemm: return InstrKind::Gemm;
        case KernelKind::Solve: return InstrKind::Solve;
    }
    fail("kernel of unknown kind");
}

// For a Solve of batch 2, n 3, k 1: a_len 2*9 = 18, b_len 2*3 = 6, out_len 6.
std::size_t KernelShape::a_len() const {
    switch (kind) {
        case KernelKind::Gemv: return size_mul(m, n);
        case KernelKind::Gemm: return size_mul(m, k);
        case KernelKind::Solve: return size_mul(batch, size_mul(n, n));
    }
    fail("kernel of unknown kind");
}

std::size_t KernelShape::b_len() const {
    switch (kind) {
        case KernelKind::Gemv: return n;
        case KernelKind::Gemm: return size_mul(n, k);
        case KernelKind::Solve: return size_mul(batch, size_mul(k, n));
    }
    fail("kernel of unknown kind");
}

std::size_t KernelShape::out_len() const {
    switch (kind) {
        case KernelKind::Gemv: return m;
        case KernelKind::Gemm: return size_mul(m, n);
        case KernelKind::Solve: return size_mul(batch, size_mul(k, n));
    }
    fail("kernel of unknown kind");
}

std::size_t KernelShape::gather_len() const {
    // For a Gemv with m 2, n 3: blocks 6 + 3 = 9, plus 2 for the accumulator source, so 11; a
    // Solve has no accumulator and stops at 9.
    const std::size_t blocks = size_add(a_len(), b_len());
    return is_product() ? size_add(blocks, out_len()) : blocks;
}

std::size_t KernelInstr::gathered_len() const {
    std::size_t len = gather_len();
    // A Constant block is read in place, so its length leaves the gather area.
    if (a.kind == BlockKind::Constant) len -= a_len();
    if (b.kind == BlockKind::Constant) len -= b_len();
    return len;
}

std::optional<Block> Accumulator::source() const {
    // Valid kinds run from -2 up to SlotRange's 2; List is 1, inside the range.
    if (kind < kAccNone || kind > static_cast<std::int32_t>(BlockKind::SlotRange)) fail("accumulator of unknown kind");
    // Kinds -2 and -1 carry no source block.
    if (kind < 0) return std::nullopt;
    return Block{static_cast<BlockKind>(kind), base};
}

std::string_view role_name(Role r) {
    switch (r) {
        case Role::Keep: return "=";
        case Role::Sub: return "-";
        case Role::Add: return "+";
        case Role::Neg: return "neg";
    }
    fail("accumulator role of unknown kind");
}

std::string_view instr_name(InstrKind kind) {
    // Built from the same kind list as the enum, so each enumerator's value indexes its own name.
    static constexpr std::string_view kNames[] = {
#define VANTU_INSTR_NAME(name) #name,
        VANTU_INSTR_KINDS(VANTU_INSTR_NAME)
#undef VANTU_INSTR_NAME
    };
    const auto i = static_cast<std::size_t>(kind);
    if (i >= std::size(kNames)) fail("tape instruction of unknown kind");
    return kNames[i];
}

const KernelInstr& kernel_of(const Tape& tape, const Instr& instr) {
    check_index("tape kernels", instr.a, tape.kernels.size());
    const KernelInstr& k = tape.kernels[instr.a];
    if (kernel_kind(instr.kind) != k.kind) fail("kernel entry of another kind");
    return k;
}

// For n 3 and nrhs 2: width 5, length 15. For n 100 and nrhs 1: 100*101 = 10100, plus 16*105 =
// 1680 and 4*101 = 404, so 12184.
std::size_t solve_workspace(std::size_t n, std::size_t nrhs) {
    const std::size_t width = size_add(n, nrhs);
    std::size_t len = size_mul(n, width);
    if (n > 64) {
        // The factor applied to width + 4 is 16 below 512 unknowns and 32 from 512 up.
        const std::size_t nb = n < 512 ? 16 : 32;
        len = size_add(len, size_add(size_mul(nb, size_add(width, 4)), size_mul(4, width)));
    }
    return len;
}

}  // namespace vantu
