// x86-64 instruction encoders, writing into a CodeBuffer. A handful of
// encoding forms (legacy prefix, REX, opcode, ModRM/SIB/displacement; the
// VEX prefix; opcode-plus-register; relative branches) compute every prefix
// bit from the register numbers in one place; mnemonic wrappers below fill
// in a form. Registers, memory operands and immediates are types, and a
// value that may not fit has a fallible constructor (`from`), so no
// encoder ever sees an out-of-range field. Only the forms a scalar double
// code generator needs exist; no fused multiply-add form exists, so none
// can be emitted.
//
// Operand order is the Intel order: destination first.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "jit/code_buffer.hpp"

namespace vantu::x64 {

// -- Registers ----------------------------------------------------------------

// A 64-bit general register, 0 (rax) .. 15 (r15).
struct Gpr {
    std::uint8_t n;
    friend bool operator==(Gpr, Gpr) = default;
};
// An SSE register, 0 .. 15.
struct Xmm {
    std::uint8_t n;
    friend bool operator==(Xmm, Xmm) = default;
};
// The 256-bit AVX register over the SSE register of the same number.
struct Ymm {
    std::uint8_t n;
    friend bool operator==(Ymm, Ymm) = default;
};

// The 512-bit AVX-512 register over the AVX register of the same number
// (only 0 .. 15 are used).
struct Zmm {
    std::uint8_t n;
    friend bool operator==(Zmm, Zmm) = default;
};
// An AVX-512 opmask register, 0 .. 7 (k0 as a write mask means "no mask").
struct Kreg {
    std::uint8_t n;
    friend bool operator==(Kreg, Kreg) = default;
};

inline constexpr Gpr rax{0}, rcx{1}, rdx{2}, rbx{3}, rsp{4}, rbp{5}, rsi{6}, rdi{7};
inline constexpr Gpr r8{8}, r9{9}, r10{10}, r11{11}, r12{12}, r13{13}, r14{14}, r15{15};
inline constexpr Xmm xmm0{0}, xmm1{1}, xmm2{2}, xmm3{3}, xmm4{4}, xmm5{5}, xmm6{6}, xmm7{7};
inline constexpr Xmm xmm8{8}, xmm9{9}, xmm10{10}, xmm11{11}, xmm12{12}, xmm13{13}, xmm14{14}, xmm15{15};
inline constexpr Ymm ymm0{0}, ymm1{1}, ymm2{2}, ymm3{3}, ymm4{4}, ymm5{5}, ymm6{6}, ymm7{7};
inline constexpr Zmm zmm0{0}, zmm1{1}, zmm2{2}, zmm3{3}, zmm4{4}, zmm5{5}, zmm6{6}, zmm7{7};
inline constexpr Zmm zmm8{8}, zmm9{9}, zmm10{10}, zmm11{11}, zmm12{12}, zmm13{13}, zmm14{14}, zmm15{15};
inline constexpr Kreg k0{0}, k1{1}, k2{2}, k3{3}, k4{4}, k5{5}, k6{6}, k7{7};
inline constexpr Ymm ymm8{8}, ymm9{9}, ymm10{10}, ymm11{11}, ymm12{12}, ymm13{13}, ymm14{14}, ymm15{15};

// -- Immediates and operands --------------------------------------------------

// A signed 32-bit immediate, sign-extended to 64 bits by the instruction.
struct Imm32 {
    std::int32_t v;
    static std::optional<Imm32> from(std::int64_t v) {
        if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
        return Imm32{static_cast<std::int32_t>(v)};
    }
};

// A bit position within a 64-bit register: 0 .. 63.
struct BitIndex {
    std::uint8_t v;
    static std::optional<BitIndex> from(unsigned v) {
        if (v > 63) return std::nullopt;
        return BitIndex{static_cast<std::uint8_t>(v)};
    }
};

enum class Scale : std::uint8_t { x1 = 0, x2 = 1, x4 = 2, x8 = 3 };

// A memory operand: [base + disp], [base + index * scale + disp] or
// [rip + disp]. rsp cannot be an index; the encoder adds the SIB byte that
// rsp and r12 need as a base and the zero displacement that rbp and r13
// need. A rip-relative disp counts from the end of the instruction.
// Displacements are exactly std::int32_t (a wider offset does not convert
// silently; at_offset checks one).
struct Mem {
    enum class Kind : std::uint8_t { Base, BaseIndex, Rip };
    Kind kind;
    Gpr base;
    Gpr index;
    Scale scale;
    std::int32_t disp;

    static Mem at(Gpr base) { return Mem{Kind::Base, base, rax, Scale::x1, 0}; }
    static Mem at(Gpr base, std::same_as<std::int32_t> auto disp) { return Mem{Kind::Base, base, rax, Scale::x1, disp}; }
    static Mem rip(std::same_as<std::int32_t> auto disp) { return Mem{Kind::Rip, rax, rax, Scale::x1, disp}; }
    // [base + disp] for a 64-bit byte offset: empty if it does not fit 32 bits.
    static std::optional<Mem> at_offset(Gpr base, std::int64_t disp) {
        auto d = Imm32::from(disp);
        if (!d) return std::nullopt;
        return at(base, d->v);
    }
    // Empty for index rsp, which the encoding reserves for "no index".
    static std::optional<Mem> indexed(Gpr base, Gpr index, Scale scale) { return indexed(base, index, scale, 0); }
    static std::optional<Mem> indexed(Gpr base, Gpr index, Scale scale, std::same_as<std::int32_t> auto disp) {
        if (index == rsp) return std::nullopt;
        return Mem{Kind::BaseIndex, base, index, scale, disp};
    }
};

// Condition codes of jcc (the low nibble of 0f 80+cc). After ucomisd or
// comisd an unordered result sets ZF, PF and CF, so p is the NaN test and
// a / ae are false for NaN.
enum class Cond : std::uint8_t {
    o = 0x0, no = 0x1, b = 0x2, ae = 0x3, e = 0x4, ne = 0x5, be = 0x6, a = 0x7,
    s = 0x8, ns = 0x9, p = 0xa, np = 0xb, l = 0xc, ge = 0xd, le = 0xe, g = 0xf,
};

// The predicate of cmpsd: eq, lt, le and ord are false for NaN, the
// others true.
enum class FpCmp : std::uint8_t { eq = 0, lt = 1, le = 2, unord = 3, neq = 4, nlt = 5, nle = 6, ord = 7 };

// The rounding control of roundsd, with the precision exception suppressed
// (bit 3), so the result never depends on MXCSR.
enum class Rounding : std::uint8_t { nearest = 0x8, floor = 0x9, ceil = 0xa, trunc = 0xb };

// -- Encoding forms -----------------------------------------------------------

// The mandatory prefix of an SSE instruction, or the pp field of a VEX one.
enum class Pfx : std::uint8_t { none = 0, p66 = 1, pF3 = 2, pF2 = 3 };

// An opcode of one to three bytes (0f, 0f 38 and 0f 3a escapes included).
struct Opc {
    std::uint8_t len;
    std::uint8_t b[3];
};
inline constexpr Opc op1(std::uint8_t a) { return Opc{1, {a, 0, 0}}; }
inline constexpr Opc op2(std::uint8_t a, std::uint8_t b) { return Opc{2, {a, b, 0}}; }
inline constexpr Opc op3(std::uint8_t a, std::uint8_t b, std::uint8_t c) { return Opc{3, {a, b, c}}; }

// Either ModRM operand: a register number (mod = 11) or memory.
struct RM {
    bool is_reg;
    std::uint8_t reg;
    Mem mem;
    static RM r(std::uint8_t n) { return RM{true, n, Mem::at(rax)}; }
    static RM m(const Mem& mem) { return RM{false, 0, mem}; }
};

// prefix, REX (W, and R/X/B from `reg` and the operand), opcode, ModRM, SIB,
// displacement. `reg` is a register number or an opcode extension (/0 .. /7).
void enc_modrm(CodeBuffer& c, Pfx pfx, bool w, Opc op, std::uint8_t reg, const RM& rm);

// VEX prefix (two bytes when possible, else three), opcode byte, ModRM, SIB,
// displacement; `map` 1 = 0f, 2 = 0f 38, 3 = 0f 3a; vvvv names the extra
// source register (0 where the instruction has none); `wide` sets L
// (256-bit registers), else 128-bit.
void enc_vex(CodeBuffer& c, Pfx pp, std::uint8_t map, bool w, std::uint8_t op, std::uint8_t reg,
             std::uint8_t vvvv, const RM& rm, bool wide = false);

// EVEX prefix (four bytes), opcode byte, ModRM, SIB, displacement, for a
// 512-bit operation on registers 0 .. 15: `mask` is the opmask register
// that guards the writes (0: none), `zeroing` clears the masked-off lanes
// instead of keeping them. A disp8 counts in units of the 64-byte memory
// operand (compressed displacement), so other offsets take a disp32.
void enc_evex(CodeBuffer& c, Pfx pp, std::uint8_t map, bool w, std::uint8_t op, std::uint8_t reg,
              std::uint8_t vvvv, const RM& rm, std::uint8_t mask = 0, bool zeroing = false);

// REX.B / REX.W as needed, then `base + (reg & 7)`: push, pop, mov imm64.
void enc_opreg(CodeBuffer& c, bool w, std::uint8_t base, std::uint8_t reg);

// -- Mnemonics: scalar double -------------------------------------------------

#define VANTU_X64_SSE(name, pfx, ...)                                                                   \
    inline void name(CodeBuffer& c, Xmm d, Xmm s) { enc_modrm(c, pfx, false, __VA_ARGS__, d.n, RM::r(s.n)); } \
    inline void name(CodeBuffer& c, Xmm d, const Mem& m) { enc_modrm(c, pfx, false, __VA_ARGS__, d.n, RM::m(m)); }

VANTU_X64_SSE(addsd, Pfx::pF2, op2(0x0f, 0x58))
VANTU_X64_SSE(mulsd, Pfx::pF2, op2(0x0f, 0x59))
VANTU_X64_SSE(subsd, Pfx::pF2, op2(0x0f, 0x5c))
VANTU_X64_SSE(minsd, Pfx::pF2, op2(0x0f, 0x5d))
VANTU_X64_SSE(divsd, Pfx::pF2, op2(0x0f, 0x5e))
VANTU_X64_SSE(maxsd, Pfx::pF2, op2(0x0f, 0x5f))
VANTU_X64_SSE(sqrtsd, Pfx::pF2, op2(0x0f, 0x51))
// Bitwise operations on the whole register; a memory operand must be
// 16-byte aligned.
VANTU_X64_SSE(andpd, Pfx::p66, op2(0x0f, 0x54))
VANTU_X64_SSE(andnpd, Pfx::p66, op2(0x0f, 0x55))  // d = ~d & s
VANTU_X64_SSE(orpd, Pfx::p66, op2(0x0f, 0x56))
VANTU_X64_SSE(xorpd, Pfx::p66, op2(0x0f, 0x57))
// Flags from comparing the low doubles; comisd also signals on a quiet NaN.
VANTU_X64_SSE(ucomisd, Pfx::p66, op2(0x0f, 0x2e))
VANTU_X64_SSE(comisd, Pfx::p66, op2(0x0f, 0x2f))
// The whole register (for copies between registers), or 16 aligned bytes.
VANTU_X64_SSE(movapd, Pfx::p66, op2(0x0f, 0x28))
// d = s where the sign bit of each lane of xmm0 is set (SSE4.1).
VANTU_X64_SSE(blendvpd, Pfx::p66, op3(0x0f, 0x38, 0x15))
// Packed double, both lanes; a memory operand must be 16-byte aligned,
// except for movupd (16 bytes anywhere).
VANTU_X64_SSE(addpd, Pfx::p66, op2(0x0f, 0x58))
VANTU_X64_SSE(mulpd, Pfx::p66, op2(0x0f, 0x59))
VANTU_X64_SSE(subpd, Pfx::p66, op2(0x0f, 0x5c))
VANTU_X64_SSE(minpd, Pfx::p66, op2(0x0f, 0x5d))
VANTU_X64_SSE(divpd, Pfx::p66, op2(0x0f, 0x5e))
VANTU_X64_SSE(maxpd, Pfx::p66, op2(0x0f, 0x5f))
VANTU_X64_SSE(sqrtpd, Pfx::p66, op2(0x0f, 0x51))
VANTU_X64_SSE(movupd, Pfx::p66, op2(0x0f, 0x10))

#undef VANTU_X64_SSE

// movsd xmm, m64 (upper lane cleared) / movsd m64, xmm / movsd xmm, xmm
// (low lane only; movapd is the plain register copy).
inline void movsd(CodeBuffer& c, Xmm d, const Mem& m) { enc_modrm(c, Pfx::pF2, false, op2(0x0f, 0x10), d.n, RM::m(m)); }
inline void movsd(CodeBuffer& c, const Mem& m, Xmm s) { enc_modrm(c, Pfx::pF2, false, op2(0x0f, 0x11), s.n, RM::m(m)); }
inline void movsd(CodeBuffer& c, Xmm d, Xmm s) { enc_modrm(c, Pfx::pF2, false, op2(0x0f, 0x10), d.n, RM::r(s.n)); }

// movupd m128, xmm: 16 bytes anywhere.
inline void movupd(CodeBuffer& c, const Mem& m, Xmm s) { enc_modrm(c, Pfx::p66, false, op2(0x0f, 0x11), s.n, RM::m(m)); }

// movq xmm, r64 (upper lane cleared) and movq r64, xmm: the bit pattern.
inline void movq(CodeBuffer& c, Xmm d, Gpr s) { enc_modrm(c, Pfx::p66, true, op2(0x0f, 0x6e), d.n, RM::r(s.n)); }
inline void movq(CodeBuffer& c, Gpr d, Xmm s) { enc_modrm(c, Pfx::p66, true, op2(0x0f, 0x7e), s.n, RM::r(d.n)); }

// cmpsd d, s, predicate: d = all ones where the predicate holds, else zero.
inline void cmpsd(CodeBuffer& c, Xmm d, Xmm s, FpCmp p) {
    enc_modrm(c, Pfx::pF2, false, op2(0x0f, 0xc2), d.n, RM::r(s.n));
    c.put8(static_cast<std::uint8_t>(p));
}
inline void cmpsd(CodeBuffer& c, Xmm d, const Mem& m, FpCmp p) {
    enc_modrm(c, Pfx::pF2, false, op2(0x0f, 0xc2), d.n, RM::m(m));
    c.put8(static_cast<std::uint8_t>(p));
}

// cmppd and roundpd (SSE4.1): cmpsd and roundsd on both lanes.
inline void cmppd(CodeBuffer& c, Xmm d, Xmm s, FpCmp p) {
    enc_modrm(c, Pfx::p66, false, op2(0x0f, 0xc2), d.n, RM::r(s.n));
    c.put8(static_cast<std::uint8_t>(p));
}
inline void cmppd(CodeBuffer& c, Xmm d, const Mem& m, FpCmp p) {
    enc_modrm(c, Pfx::p66, false, op2(0x0f, 0xc2), d.n, RM::m(m));
    c.put8(static_cast<std::uint8_t>(p));
}
inline void roundpd(CodeBuffer& c, Xmm d, Xmm s, Rounding r) {
    enc_modrm(c, Pfx::p66, false, op3(0x0f, 0x3a, 0x09), d.n, RM::r(s.n));
    c.put8(static_cast<std::uint8_t>(r));
}

// roundsd d, s, mode (SSE4.1).
inline void roundsd(CodeBuffer& c, Xmm d, Xmm s, Rounding r) {
    enc_modrm(c, Pfx::p66, false, op3(0x0f, 0x3a, 0x0b), d.n, RM::r(s.n));
    c.put8(static_cast<std::uint8_t>(r));
}
inline void roundsd(CodeBuffer& c, Xmm d, const Mem& m, Rounding r) {
    enc_modrm(c, Pfx::p66, false, op3(0x0f, 0x3a, 0x0b), d.n, RM::m(m));
    c.put8(static_cast<std::uint8_t>(r));
}

// -- Mnemonics: scalar double, VEX (AVX) three-operand forms -------------------

// d = a op b, upper lane from a; the register file is AVX's, so callers
// check the CPU first. vzeroupper belongs before calls into SSE code.
#define VANTU_X64_VEX(name, pp, op)                                                                     \
    inline void name(CodeBuffer& c, Xmm d, Xmm a, Xmm b) { enc_vex(c, pp, 1, false, op, d.n, a.n, RM::r(b.n)); } \
    inline void name(CodeBuffer& c, Xmm d, Xmm a, const Mem& m) { enc_vex(c, pp, 1, false, op, d.n, a.n, RM::m(m)); }

VANTU_X64_VEX(vaddsd, Pfx::pF2, 0x58)
VANTU_X64_VEX(vmulsd, Pfx::pF2, 0x59)
VANTU_X64_VEX(vsubsd, Pfx::pF2, 0x5c)
VANTU_X64_VEX(vminsd, Pfx::pF2, 0x5d)
VANTU_X64_VEX(vdivsd, Pfx::pF2, 0x5e)
VANTU_X64_VEX(vmaxsd, Pfx::pF2, 0x5f)
VANTU_X64_VEX(vsqrtsd, Pfx::pF2, 0x51)
VANTU_X64_VEX(vandpd, Pfx::p66, 0x54)
VANTU_X64_VEX(vandnpd, Pfx::p66, 0x55)
VANTU_X64_VEX(vorpd, Pfx::p66, 0x56)
VANTU_X64_VEX(vxorpd, Pfx::p66, 0x57)

#undef VANTU_X64_VEX

inline void vcmpsd(CodeBuffer& c, Xmm d, Xmm a, Xmm b, FpCmp p) {
    enc_vex(c, Pfx::pF2, 1, false, 0xc2, d.n, a.n, RM::r(b.n));
    c.put8(static_cast<std::uint8_t>(p));
}
inline void vroundsd(CodeBuffer& c, Xmm d, Xmm a, Xmm b, Rounding r) {
    enc_vex(c, Pfx::p66, 3, false, 0x0b, d.n, a.n, RM::r(b.n));
    c.put8(static_cast<std::uint8_t>(r));
}
// d = sign bit of mask ? b : a, per lane.
inline void vblendvpd(CodeBuffer& c, Xmm d, Xmm a, Xmm b, Xmm mask) {
    enc_vex(c, Pfx::p66, 3, false, 0x4b, d.n, a.n, RM::r(b.n));
    c.put8(static_cast<std::uint8_t>(mask.n << 4));
}
// -- Mnemonics: packed double, VEX.256 (AVX) ----------------------------------

// d = a op b on all four lanes; memory operands need no alignment.
#define VANTU_X64_VEX256(name, pp, op)                                                                  \
    inline void name(CodeBuffer& c, Ymm d, Ymm a, Ymm b) { enc_vex(c, pp, 1, false, op, d.n, a.n, RM::r(b.n), true); } \
    inline void name(CodeBuffer& c, Ymm d, Ymm a, const Mem& m) { enc_vex(c, pp, 1, false, op, d.n, a.n, RM::m(m), true); }

VANTU_X64_VEX256(vaddpd, Pfx::p66, 0x58)
VANTU_X64_VEX256(vmulpd, Pfx::p66, 0x59)
VANTU_X64_VEX256(vsubpd, Pfx::p66, 0x5c)
VANTU_X64_VEX256(vminpd, Pfx::p66, 0x5d)
VANTU_X64_VEX256(vdivpd, Pfx::p66, 0x5e)
VANTU_X64_VEX256(vmaxpd, Pfx::p66, 0x5f)
VANTU_X64_VEX256(vandpd, Pfx::p66, 0x54)
VANTU_X64_VEX256(vandnpd, Pfx::p66, 0x55)
VANTU_X64_VEX256(vorpd, Pfx::p66, 0x56)
VANTU_X64_VEX256(vxorpd, Pfx::p66, 0x57)

#undef VANTU_X64_VEX256

inline void vsqrtpd(CodeBuffer& c, Ymm d, Ymm s) { enc_vex(c, Pfx::p66, 1, false, 0x51, d.n, 0, RM::r(s.n), true); }
inline void vmovupd(CodeBuffer& c, Ymm d, Ymm s) { enc_vex(c, Pfx::p66, 1, false, 0x10, d.n, 0, RM::r(s.n), true); }
inline void vmovupd(CodeBuffer& c, Ymm d, const Mem& m) { enc_vex(c, Pfx::p66, 1, false, 0x10, d.n, 0, RM::m(m), true); }
inline void vmovupd(CodeBuffer& c, const Mem& m, Ymm s) { enc_vex(c, Pfx::p66, 1, false, 0x11, s.n, 0, RM::m(m), true); }
inline void vcmppd(CodeBuffer& c, Ymm d, Ymm a, Ymm b, FpCmp p) {
    enc_vex(c, Pfx::p66, 1, false, 0xc2, d.n, a.n, RM::r(b.n), true);
    c.put8(static_cast<std::uint8_t>(p));
}
inline void vcmppd(CodeBuffer& c, Ymm d, Ymm a, const Mem& m, FpCmp p) {
    enc_vex(c, Pfx::p66, 1, false, 0xc2, d.n, a.n, RM::m(m), true);
    c.put8(static_cast<std::uint8_t>(p));
}
inline void vroundpd(CodeBuffer& c, Ymm d, Ymm s, Rounding r) {
    enc_vex(c, Pfx::p66, 3, false, 0x09, d.n, 0, RM::r(s.n), true);
    c.put8(static_cast<std::uint8_t>(r));
}

// -- Mnemonics: packed double, EVEX.512 (AVX-512F) ------------------------------

// d = a op b on all eight lanes; memory operands need no alignment. The
// bitwise operations are the quadword integer forms, which AVX-512F has
// (the double forms need AVX-512DQ); on bits they are the same.
#define VANTU_X64_EVEX512(name, op)                                                                      \
    inline void name(CodeBuffer& c, Zmm d, Zmm a, Zmm b) { enc_evex(c, Pfx::p66, 1, true, op, d.n, a.n, RM::r(b.n)); } \
    inline void name(CodeBuffer& c, Zmm d, Zmm a, const Mem& m) { enc_evex(c, Pfx::p66, 1, true, op, d.n, a.n, RM::m(m)); }

VANTU_X64_EVEX512(vaddpd, 0x58)
VANTU_X64_EVEX512(vmulpd, 0x59)
VANTU_X64_EVEX512(vsubpd, 0x5c)
VANTU_X64_EVEX512(vminpd, 0x5d)
VANTU_X64_EVEX512(vdivpd, 0x5e)
VANTU_X64_EVEX512(vmaxpd, 0x5f)
VANTU_X64_EVEX512(vpandq, 0xdb)
VANTU_X64_EVEX512(vpandnq, 0xdf)  // d = ~a & b
VANTU_X64_EVEX512(vporq, 0xeb)
VANTU_X64_EVEX512(vpxorq, 0xef)

#undef VANTU_X64_EVEX512

inline void vsqrtpd(CodeBuffer& c, Zmm d, Zmm s) { enc_evex(c, Pfx::p66, 1, true, 0x51, d.n, 0, RM::r(s.n)); }
inline void vmovupd(CodeBuffer& c, Zmm d, Zmm s) { enc_evex(c, Pfx::p66, 1, true, 0x10, d.n, 0, RM::r(s.n)); }
inline void vmovupd(CodeBuffer& c, Zmm d, const Mem& m) { enc_evex(c, Pfx::p66, 1, true, 0x10, d.n, 0, RM::m(m)); }
inline void vmovupd(CodeBuffer& c, const Mem& m, Zmm s) { enc_evex(c, Pfx::p66, 1, true, 0x11, s.n, 0, RM::m(m)); }
// k = the lanes where the predicate holds.
inline void vcmppd(CodeBuffer& c, Kreg k, Zmm a, Zmm b, FpCmp p) {
    enc_evex(c, Pfx::p66, 1, true, 0xc2, k.n, a.n, RM::r(b.n));
    c.put8(static_cast<std::uint8_t>(p));
}
inline void vcmppd(CodeBuffer& c, Kreg k, Zmm a, const Mem& m, FpCmp p) {
    enc_evex(c, Pfx::p66, 1, true, 0xc2, k.n, a.n, RM::m(m));
    c.put8(static_cast<std::uint8_t>(p));
}
// vrndscalepd with scale 0: roundpd's modes, precision exception suppressed.
inline void vrndscalepd(CodeBuffer& c, Zmm d, Zmm s, Rounding r) {
    enc_evex(c, Pfx::p66, 3, true, 0x09, d.n, 0, RM::r(s.n));
    c.put8(static_cast<std::uint8_t>(r));
}
// d = b in the lanes of k, a in the others.
inline void vblendmpd(CodeBuffer& c, Zmm d, Kreg k, Zmm a, Zmm b) {
    enc_evex(c, Pfx::p66, 2, true, 0x65, d.n, a.n, RM::r(b.n), k.n);
}
// d = all ones in the lanes of k, zero in the others (vpternlogq d{k}{z},
// d, d, 0xff).
inline void vmask_ones(CodeBuffer& c, Zmm d, Kreg k) {
    enc_evex(c, Pfx::p66, 3, true, 0x25, d.n, d.n, RM::r(d.n), k.n, true);
    c.put8(0xff);
}

inline void vzeroupper(CodeBuffer& c) {
    c.put8(0xc5);
    c.put8(0xf8);
    c.put8(0x77);
}

// -- Mnemonics: general registers ---------------------------------------------

inline void mov(CodeBuffer& c, Gpr d, Gpr s) { enc_modrm(c, Pfx::none, true, op1(0x89), s.n, RM::r(d.n)); }
inline void mov(CodeBuffer& c, Gpr d, const Mem& m) { enc_modrm(c, Pfx::none, true, op1(0x8b), d.n, RM::m(m)); }
inline void mov(CodeBuffer& c, const Mem& m, Gpr s) { enc_modrm(c, Pfx::none, true, op1(0x89), s.n, RM::m(m)); }
// mov r64, imm32 sign-extended.
inline void mov(CodeBuffer& c, Gpr d, Imm32 i) {
    enc_modrm(c, Pfx::none, true, op1(0xc7), 0, RM::r(d.n));
    c.put32(static_cast<std::uint32_t>(i.v));
}
// mov r32, imm32: the upper half of the register is cleared.
inline void mov32(CodeBuffer& c, Gpr d, std::same_as<std::uint32_t> auto v) {
    enc_opreg(c, false, 0xb8, d.n);
    c.put32(v);
}
// movabs r64, imm64.
inline void movabs(CodeBuffer& c, Gpr d, std::uint64_t v) {
    enc_opreg(c, true, 0xb8, d.n);
    c.put64(v);
}
inline void lea(CodeBuffer& c, Gpr d, const Mem& m) { enc_modrm(c, Pfx::none, true, op1(0x8d), d.n, RM::m(m)); }

// The arithmetic group: add /0, sub /5, cmp /7 share one shape.
enum class Alu : std::uint8_t { add = 0, sub = 5, cmp = 7 };
// alu r64, r64 (the register-to-r/m form); alu r64, m64; alu r64, imm
// (the sign-extended 8-bit form where the value fits).
void enc_alu(CodeBuffer& c, Alu op, Gpr d, Gpr s);
void enc_alu(CodeBuffer& c, Alu op, Gpr d, const Mem& m);
void enc_alu(CodeBuffer& c, Alu op, Gpr d, Imm32 i);

inline void add(CodeBuffer& c, Gpr d, Gpr s) { enc_alu(c, Alu::add, d, s); }
inline void add(CodeBuffer& c, Gpr d, const Mem& m) { enc_alu(c, Alu::add, d, m); }
inline void add(CodeBuffer& c, Gpr d, Imm32 i) { enc_alu(c, Alu::add, d, i); }
inline void sub(CodeBuffer& c, Gpr d, Gpr s) { enc_alu(c, Alu::sub, d, s); }
inline void sub(CodeBuffer& c, Gpr d, const Mem& m) { enc_alu(c, Alu::sub, d, m); }
inline void sub(CodeBuffer& c, Gpr d, Imm32 i) { enc_alu(c, Alu::sub, d, i); }
inline void cmp(CodeBuffer& c, Gpr d, Gpr s) { enc_alu(c, Alu::cmp, d, s); }
inline void cmp(CodeBuffer& c, Gpr d, const Mem& m) { enc_alu(c, Alu::cmp, d, m); }
inline void cmp(CodeBuffer& c, Gpr d, Imm32 i) { enc_alu(c, Alu::cmp, d, i); }

inline void test(CodeBuffer& c, Gpr a, Gpr b) { enc_modrm(c, Pfx::none, true, op1(0x85), b.n, RM::r(a.n)); }
// xor r32, r32: the zeroing idiom when a == b (clears the upper half too).
inline void xor32(CodeBuffer& c, Gpr d, Gpr s) { enc_modrm(c, Pfx::none, false, op1(0x31), s.n, RM::r(d.n)); }
// CF = bit i of r (bt) / and then set it (bts).
inline void bt(CodeBuffer& c, Gpr r, BitIndex i) {
    enc_modrm(c, Pfx::none, true, op2(0x0f, 0xba), 4, RM::r(r.n));
    c.put8(i.v);
}
inline void bts(CodeBuffer& c, Gpr r, BitIndex i) {
    enc_modrm(c, Pfx::none, true, op2(0x0f, 0xba), 5, RM::r(r.n));
    c.put8(i.v);
}

// prefetcht1 m8: the cache line at m into the second-level cache and up (a
// hint; never faults).
inline void prefetcht1(CodeBuffer& c, const Mem& m) { enc_modrm(c, Pfx::none, false, op2(0x0f, 0x18), 2, RM::m(m)); }

inline void push(CodeBuffer& c, Gpr r) { enc_opreg(c, false, 0x50, r.n); }
inline void pop(CodeBuffer& c, Gpr r) { enc_opreg(c, false, 0x58, r.n); }
inline void call(CodeBuffer& c, Gpr r) { enc_modrm(c, Pfx::none, false, op1(0xff), 2, RM::r(r.n)); }
inline void call(CodeBuffer& c, const Mem& m) { enc_modrm(c, Pfx::none, false, op1(0xff), 2, RM::m(m)); }
inline void jmp(CodeBuffer& c, Gpr r) { enc_modrm(c, Pfx::none, false, op1(0xff), 4, RM::r(r.n)); }
inline void ret(CodeBuffer& c) { c.put8(0xc3); }
inline void int3(CodeBuffer& c) { c.put8(0xcc); }

// -- Branches -----------------------------------------------------------------

// A branch displacement from the end of the branch instruction.
struct Rel32 {
    std::int32_t v;
    static std::optional<Rel32> from(std::int64_t v) {
        auto i = Imm32::from(v);
        if (!i) return std::nullopt;
        return Rel32{i->v};
    }
};

// A short branch displacement: -128 .. 127 from the end of the branch.
struct Rel8 {
    std::int8_t v;
    static std::optional<Rel8> from(std::int64_t v) {
        if (v < -128 || v > 127) return std::nullopt;
        return Rel8{static_cast<std::int8_t>(v)};
    }
};

void jmp(CodeBuffer& c, Rel32 rel);
void jcc(CodeBuffer& c, Cond cc, Rel32 rel);
void call(CodeBuffer& c, Rel32 rel);
void jmp(CodeBuffer& c, Rel8 rel);
void jcc(CodeBuffer& c, Cond cc, Rel8 rel);

// A position in the buffer that branches name before or after it is bound.
// Branches to an unbound label are patched when it is bound.
// Not copyable: a copy would lose track of waiting branches.
struct Label {
    static constexpr std::size_t kUnbound = ~std::size_t{0};
    std::size_t pos = kUnbound;
    std::vector<std::size_t> fixups;  // offsets of rel32 fields waiting for pos

    Label() = default;
    Label(Label&&) = default;
    Label& operator=(Label&&) = default;
    Label(const Label&) = delete;
    Label& operator=(const Label&) = delete;
};

// jmp / jcc / call rel32 to a label. False when the label is bound and out of
// reach (more than 2 GiB back), which no code buffer of ours comes near.
[[nodiscard]] bool jmp(CodeBuffer& c, Label& l);
[[nodiscard]] bool jcc(CodeBuffer& c, Cond cc, Label& l);
[[nodiscard]] bool call(CodeBuffer& c, Label& l);
// Binds `l` to the current end of the buffer and patches its waiting
// branches; false if one of them is out of reach or `l` was bound before.
[[nodiscard]] bool bind(CodeBuffer& c, Label& l);

// -- Sequences ----------------------------------------------------------------

// The shortest move of a 64-bit constant into a register: mov r32, imm32
// when it zero-extends, mov r64, imm32 when it sign-extends, else movabs.
// Flags are left alone.
void emit_mov_imm(CodeBuffer& c, Gpr d, std::uint64_t v);

// d = base + offset for any 64-bit offset (d is not base).
void emit_address(CodeBuffer& c, Gpr d, Gpr base, std::uint64_t offset);

// movsd d, [base + offset] / movsd [base + offset], s for any 64-bit byte
// offset: one instruction when the offset fits a disp32, else the offset
// through `scratch` (not rsp) as an index.
void emit_load_f64(CodeBuffer& c, Xmm d, Gpr base, std::uint64_t offset, Gpr scratch);
void emit_store_f64(CodeBuffer& c, Xmm s, Gpr base, std::uint64_t offset, Gpr scratch);

// A SysV AMD64 frame: rbp is pushed and set as the frame pointer, then the
// callee-saved registers `saved` are pushed in order, then rsp drops by
// `locals` bytes plus padding so that rsp is 16-byte aligned for calls.
// Locals sit at [rsp, rsp + locals).
struct Frame {
    std::vector<Gpr> saved;    // rbx, r12 .. r15 (rbp is always saved)
    std::uint32_t stack_drop;  // locals rounded up to keep rsp aligned

    // Empty when the frame would not fit a 32-bit immediate.
    static std::optional<Frame> make(std::vector<Gpr> saved, std::uint64_t locals);
};
void emit_prologue(CodeBuffer& c, const Frame& f);
// Releases the locals, pops what the prologue pushed, returns.
void emit_epilogue(CodeBuffer& c, const Frame& f);

}  // namespace vantu::x64
