/*
 * Implements the out-of-line encoders. put_operand writes ModRM, SIB and displacement for every
 * form, and enc_modrm, enc_vex and enc_evex put the legacy prefix and REX, the VEX prefix, or the
 * EVEX prefix in front of it. A branch to a label emits a zero rel32, then either patches it at
 * once or queues the field's offset in the label until bind patches them all. The sequences pick
 * the shortest encoding for a 64-bit value, and Frame::make sizes the stack so the prologue and
 * epilogue keep rsp 16-byte aligned.
 */
#include "jit/x86_64_enc.hpp"

#include <utility>

#include "graph/error.hpp"

namespace vantu::x64 {

namespace {

// Indexed by the value of Pfx; entry 0 is never written, because enc_modrm skips Pfx::none.
constexpr std::uint8_t kPrefixByte[4] = {0x00, 0x66, 0xf3, 0xf2};

// The low three bits of a register number go into ModRM / SIB / opcode; the
// fourth goes into REX (or VEX, inverted).
constexpr std::uint8_t lo3(std::uint8_t n) { return n & 7; }
constexpr std::uint8_t hi1(std::uint8_t n) { return (n >> 3) & 1; }

std::uint8_t modrm(std::uint8_t mod, std::uint8_t reg, std::uint8_t rm) {
    return static_cast<std::uint8_t>(mod << 6 | lo3(reg) << 3 | lo3(rm));
}

// The X and B extension bits an operand needs.
std::uint8_t ext_x(const RM& rm) { return !rm.is_reg && rm.mem.kind == Mem::Kind::BaseIndex ? hi1(rm.mem.index.n) : 0; }
std::uint8_t ext_b(const RM& rm) {
    if (rm.is_reg) return hi1(rm.reg);
    return rm.mem.kind == Mem::Kind::Rip ? 0 : hi1(rm.mem.base.n);
}

// ModRM, then SIB and displacement for memory. rsp and r12 as a base need a
// SIB byte (rm = 100 means "SIB follows"); rbp and r13 with mod = 00 mean
// "rip + disp32" or "no base", so they take an explicit zero disp8.
// `disp_unit` is the scale of a disp8 (EVEX compressed displacement: the
// memory operand's size); an offset it does not divide takes a disp32.
void put_operand(CodeBuffer& c, std::uint8_t reg, const RM& rm, std::int32_t disp_unit = 1) {
    if (rm.is_reg) {
        c.put8(modrm(0b11, reg, rm.reg));
        return;
    }
    const Mem& m = rm.mem;
    if (m.kind == Mem::Kind::Rip) {
        c.put8(modrm(0b00, reg, 0b101));
        c.put32(static_cast<std::uint32_t>(m.disp));
        return;
    }
    const bool sib = m.kind == Mem::Kind::BaseIndex || lo3(m.base.n) == 0b100;
    // For example, [rbp] with disp 0 has low bits 101, so it takes mod 01 with a zero disp8. Under
    // EVEX (unit 64), disp 128 becomes disp8 2, while disp 72 is not a multiple of 64 and takes a
    // disp32.
    std::uint8_t mod = 0b10;
    if (m.disp == 0 && lo3(m.base.n) != 0b101)
        mod = 0b00;
    else if (m.disp % disp_unit == 0 && m.disp / disp_unit >= -128 && m.disp / disp_unit <= 127)
        mod = 0b01;
    c.put8(modrm(mod, reg, sib ? 0b100 : m.base.n));
    if (sib) {
        // An index field of 100 means "no index", which is why rsp cannot be an index register.
        const std::uint8_t index = m.kind == Mem::Kind::BaseIndex ? lo3(m.index.n) : 0b100;
        c.put8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(m.scale) << 6 | index << 3 | lo3(m.base.n)));
    }
    if (mod == 0b01) c.put8(static_cast<std::uint8_t>(m.disp / disp_unit));
    if (mod == 0b10) c.put32(static_cast<std::uint32_t>(m.disp));
}

void put_rex(CodeBuffer& c, bool w, std::uint8_t r, std::uint8_t x, std::uint8_t b) {
    const std::uint8_t rex = static_cast<std::uint8_t>(0x40 | (w ? 8 : 0) | r << 2 | x << 1 | b);
    // A REX byte carrying no W, R, X or B is left out, so most instructions on rax .. rdi get no
    // prefix.
    if (rex != 0x40) c.put8(rex);
}

// Patches the rel32 field at `at` to reach `target`.
bool patch_rel32(CodeBuffer& c, std::size_t at, std::size_t target) {
    // rel32 counts from the end of the 4-byte field, which for these branches is the end of the
    // instruction. For example, a field at 10 with target 4 gives 4 - 14 = -10.
    auto rel = Rel32::from(static_cast<std::int64_t>(target) - static_cast<std::int64_t>(at + 4));
    if (!rel) return false;
    c.patch32(at, static_cast<std::uint32_t>(rel->v));
    return true;
}

bool branch_to(CodeBuffer& c, Label& l) {
    // Relies on the caller having just emitted the rel32 as the last four bytes of the buffer.
    const std::size_t field = c.size() - 4;
    if (l.pos == Label::kUnbound) {
        // A forward reference: the field stays zero until bind patches it.
        l.fixups.push_back(field);
        return true;
    }
    return patch_rel32(c, field, l.pos);
}

}  // namespace

void enc_modrm(CodeBuffer& c, Pfx pfx, bool w, Opc op, std::uint8_t reg, const RM& rm) {
    // The mandatory prefix must come before REX, and REX must sit directly before the opcode
    // bytes.
    if (pfx != Pfx::none) c.put8(kPrefixByte[static_cast<int>(pfx)]);
    put_rex(c, w, hi1(reg), ext_x(rm), ext_b(rm));
    for (std::uint8_t i = 0; i < op.len; ++i) c.put8(op.b[i]);
    put_operand(c, reg, rm);
}

void enc_vex(CodeBuffer& c, Pfx pp, std::uint8_t map, bool w, std::uint8_t op, std::uint8_t reg,
             std::uint8_t vvvv, const RM& rm, bool wide) {
    // R, X, B and vvvv are stored inverted.
    const std::uint8_t r = hi1(reg) ^ 1, x = ext_x(rm) ^ 1, b = ext_b(rm) ^ 1;
    const std::uint8_t tail =
        static_cast<std::uint8_t>((~vvvv & 0xf) << 3 | (wide ? 4 : 0) | static_cast<std::uint8_t>(pp));
    // The two-byte C5 form carries only R, so it is used only when X and B are unused (stored as
    // 1), W is clear and the map is 0f. vaddsd xmm1, xmm2, xmm3 fits; an rm operand of xmm8 needs
    // C4.
    if (x == 1 && b == 1 && !w && map == 1) {
        c.put8(0xc5);
        c.put8(static_cast<std::uint8_t>(r << 7 | tail));
    } else {
        c.put8(0xc4);
        c.put8(static_cast<std::uint8_t>(r << 7 | x << 6 | b << 5 | map));
        c.put8(static_cast<std::uint8_t>((w ? 0x80 : 0) | tail));
    }
    c.put8(op);
    put_operand(c, reg, rm);
}

void enc_evex(CodeBuffer& c, Pfx pp, std::uint8_t map, bool w, std::uint8_t op, std::uint8_t reg,
              std::uint8_t vvvv, const RM& rm, std::uint8_t mask, bool zeroing) {
    check(reg < 16 && vvvv < 16 && (!rm.is_reg || rm.reg < 16) && mask < 8, "EVEX operands are registers 0 .. 15");
    // R, X, B, R', vvvv and V' are stored inverted; R' and V' (register
    // bit 4) stay set for registers 0 .. 15. L'L = 10 selects 512 bits.
    const std::uint8_t r = hi1(reg) ^ 1, x = ext_x(rm) ^ 1, b = ext_b(rm) ^ 1;
    c.put8(0x62);
    c.put8(static_cast<std::uint8_t>(r << 7 | x << 6 | b << 5 | 1 << 4 | map));
    c.put8(static_cast<std::uint8_t>((w ? 0x80 : 0) | (~vvvv & 0xf) << 3 | 4 | static_cast<std::uint8_t>(pp)));
    // Fourth byte: z, L'L = 10, broadcast bit clear, V' set (register bit 4 is 0, stored
    // inverted), then the mask register in aaa.
    c.put8(static_cast<std::uint8_t>((zeroing ? 0x80 : 0) | 0b10 << 5 | 1 << 3 | mask));
    c.put8(op);
    put_operand(c, reg, rm, 64);
}

void enc_opreg(CodeBuffer& c, bool w, std::uint8_t base, std::uint8_t reg) {
    put_rex(c, w, 0, 0, hi1(reg));
    // For example, push r12 emits REX.B 0x41, then 0x50 + 4.
    c.put8(static_cast<std::uint8_t>(base + lo3(reg)));
}

void enc_alu(CodeBuffer& c, Alu op, Gpr d, Gpr s) {
    // Opcode op * 8 + 01 is the "r/m, reg" form, so d goes in rm and s in reg; sub gives 5 * 8 + 1
    // = 0x29.
    enc_modrm(c, Pfx::none, true, op1(static_cast<std::uint8_t>(static_cast<std::uint8_t>(op) << 3 | 0x01)), s.n,
              RM::r(d.n));
}

void enc_alu(CodeBuffer& c, Alu op, Gpr d, const Mem& m) {
    // op * 8 + 03 is the "reg, r/m" form, with the register destination in the reg field.
    enc_modrm(c, Pfx::none, true, op1(static_cast<std::uint8_t>(static_cast<std::uint8_t>(op) << 3 | 0x03)), d.n,
              RM::m(m));
}

void enc_alu(CodeBuffer& c, Alu op, Gpr d, Imm32 i) {
    const bool short_form = i.v >= -128 && i.v <= 127;
    // For an 8-bit value the 0x83 form (4 bytes) is shorter than the accumulator form (6), so rax
    // takes op * 8 + 05 only for wider values.
    if (!short_form && d == rax) {
        // The accumulator form, one byte shorter.
        put_rex(c, true, 0, 0, 0);
        c.put8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(op) << 3 | 0x05));
        c.put32(static_cast<std::uint32_t>(i.v));
        return;
    }
    enc_modrm(c, Pfx::none, true, op1(short_form ? 0x83 : 0x81), static_cast<std::uint8_t>(op), RM::r(d.n));
    if (short_form)
        c.put8(static_cast<std::uint8_t>(i.v));
    else
        c.put32(static_cast<std::uint32_t>(i.v));
}

void jmp(CodeBuffer& c, Rel32 rel) {
    c.put8(0xe9);
    c.put32(static_cast<std::uint32_t>(rel.v));
}

void jcc(CodeBuffer& c, Cond cc, Rel32 rel) {
    c.put8(0x0f);
    c.put8(static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(cc)));
    c.put32(static_cast<std::uint32_t>(rel.v));
}

void call(CodeBuffer& c, Rel32 rel) {
    c.put8(0xe8);
    c.put32(static_cast<std::uint32_t>(rel.v));
}

void jmp(CodeBuffer& c, Rel8 rel) {
    c.put8(0xeb);
    c.put8(static_cast<std::uint8_t>(rel.v));
}

void jcc(CodeBuffer& c, Cond cc, Rel8 rel) {
    c.put8(static_cast<std::uint8_t>(0x70 | static_cast<std::uint8_t>(cc)));
    c.put8(static_cast<std::uint8_t>(rel.v));
}

bool jmp(CodeBuffer& c, Label& l) {
    // Emits a zero placeholder; branch_to then fills in or queues its last four bytes.
    jmp(c, Rel32{0});
    return branch_to(c, l);
}

bool jcc(CodeBuffer& c, Cond cc, Label& l) {
    jcc(c, cc, Rel32{0});
    return branch_to(c, l);
}

bool call(CodeBuffer& c, Label& l) {
    call(c, Rel32{0});
    return branch_to(c, l);
}

bool bind(CodeBuffer& c, Label& l) {
    // A second bind is refused before pos or the fixups change.
    if (l.pos != Label::kUnbound) return false;
    l.pos = c.size();
    bool ok = true;
    // patch_rel32 comes before && so that every fixup is patched even after one has failed.
    for (std::size_t at : l.fixups) ok = patch_rel32(c, at, l.pos) && ok;
    l.fixups.clear();
    return ok;
}

void emit_address(CodeBuffer& c, Gpr d, Gpr base, std::uint64_t offset) {
    if (offset == 0) {
        mov(c, d, base);
    } else if (auto m = Mem::at_offset(base, static_cast<std::int64_t>(offset)); m && offset <= INT32_MAX) {
        lea(c, d, *m);
    } else {
        // The offset is built in d before base is added, so d must not be base.
        emit_mov_imm(c, d, offset);
        add(c, d, base);
    }
}

void emit_mov_imm(CodeBuffer& c, Gpr d, std::uint64_t v) {
    // For example, 0xffffffff zero-extends through mov r32; 0xffffffff80000000 sign-extends from
    // the imm32 -2^31; 1 << 40 needs movabs.
    if (v <= 0xffffffffu) {
        mov32(c, d, static_cast<std::uint32_t>(v));
    } else if (auto i = Imm32::from(static_cast<std::int64_t>(v))) {
        mov(c, d, *i);
    } else {
        movabs(c, d, v);
    }
}

namespace {

// [base + offset], with the offset in `scratch` when it needs 64 bits.
Mem slot(CodeBuffer& c, Gpr base, std::uint64_t offset, Gpr scratch) {
    if (offset <= INT32_MAX) return Mem::at(base, static_cast<std::int32_t>(offset));
    // scratch is written before the movsd that reads it, so scratch must not be base.
    auto m = Mem::indexed(base, scratch, Scale::x1);
    check(m.has_value(), "rsp cannot hold a slot offset");
    emit_mov_imm(c, scratch, offset);
    return *m;
}

}  // namespace

void emit_load_f64(CodeBuffer& c, Xmm d, Gpr base, std::uint64_t offset, Gpr scratch) {
    movsd(c, d, slot(c, base, offset, scratch));
}

void emit_store_f64(CodeBuffer& c, Xmm s, Gpr base, std::uint64_t offset, Gpr scratch) {
    movsd(c, slot(c, base, offset, scratch), s);
}

std::optional<Frame> Frame::make(std::vector<Gpr> saved, std::uint64_t locals) {
    // At entry rsp is 8 below a multiple of 16 (the return address); rbp and
    // the saved registers take 8 bytes each.
    const std::uint64_t pushed = 8 * (1 + saved.size()) + 8;
    std::uint64_t drop = (locals + 7) / 8 * 8;
    if ((pushed + drop) % 16 != 0) drop += 8;
    // The bound keeps stack_drop usable as the Imm32 of the sub and add on rsp.
    if (drop > INT32_MAX) return std::nullopt;
    return Frame{std::move(saved), static_cast<std::uint32_t>(drop)};
}

void emit_prologue(CodeBuffer& c, const Frame& f) {
    push(c, rbp);
    mov(c, rbp, rsp);
    for (Gpr r : f.saved) push(c, r);
    if (f.stack_drop != 0) sub(c, rsp, Imm32{static_cast<std::int32_t>(f.stack_drop)});
}

void emit_epilogue(CodeBuffer& c, const Frame& f) {
    if (f.stack_drop != 0) add(c, rsp, Imm32{static_cast<std::int32_t>(f.stack_drop)});
    // Pops in the reverse of the push order, so each register comes back from its own slot.
    for (auto it = f.saved.rbegin(); it != f.saved.rend(); ++it) pop(c, *it);
    pop(c, rbp);
    ret(c);
}

}  // namespace vantu::x64
