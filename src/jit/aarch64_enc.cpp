/*
 * Emits instruction sequences on top of the encoders: the fmov immediate test, word appends with
 * optional prefetches, the frame saved and restored around a generated function, 64-bit immediate
 * moves, and double loads and stores at any offset. Far work-array accesses share x9 as a moved
 * base, recorded in Asm::x9_high. emit_prologue and emit_call reset that record because x9 cannot
 * be relied on after them.
 */
#include "jit/aarch64_enc.hpp"

#include <cstring>

#include "graph/error.hpp"

namespace vantu::a64 {

// Accepts only values the fraction of which uses its top 4 bits and the exponent of which matches
// the pattern checked below. For 1.0 (bits 0x3ff0000000000000) the exponent 0x3ff gives b = 1 and
// c, d = 1, 1, so imm8 = 0x70.
std::optional<FpImm> FpImm::from(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const std::uint64_t frac = bits & ((std::uint64_t{1} << 52) - 1);
    const std::uint32_t exp = static_cast<std::uint32_t>(bits >> 52) & 0x7ff;
    if ((frac & ((std::uint64_t{1} << 48) - 1)) != 0) return std::nullopt;
    // The exponent must read NOT(b), b x 8, c, d.
    const std::uint32_t b = (exp >> 8) & 1;
    if ((exp >> 10) != (b ^ 1u) || ((exp >> 2) & 0xff) != (b ? 0xffu : 0u)) return std::nullopt;
    const std::uint32_t sign = static_cast<std::uint32_t>(bits >> 63);
    return FpImm{sign << 7 | b << 6 | (exp & 3) << 4 | static_cast<std::uint32_t>(frac >> 48)};
}

void Asm::put(std::uint32_t w) {
    code.put32(w);
    // The prefetch is appended with code.put32, not put, so it cannot trigger itself. It follows
    // each 128-byte boundary and names the address 2048 bytes past itself; prefetch words count in
    // n_words and appear in words().
    if (prefetch_every_32_words && code.size() % (32 * 4) == 0) code.put32(prfm_plil2keep(*PcOffset19::from(2048)));
}

std::vector<std::uint32_t> Asm::words() const {
    std::vector<std::uint32_t> w(n_words());
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = code.read32(4 * i);
    return w;
}

void emit_call(Asm& a, XReg target) {
    a.put(blr(target));
    // The called host may change x9, a caller-saved register, so the next far work access must
    // rebuild it.
    a.x9_high = -1;
}

namespace {

constexpr std::int64_t kFrameStep = 16;

PairOffset push_off() { return *PairOffset::from(-kFrameStep); }
PairOffset pop_off() { return *PairOffset::from(kFrameStep); }

}  // namespace

void emit_prologue(Asm& a, const std::vector<std::uint64_t>& cached_hosts) {
    check(cached_hosts.size() <= kCachedHosts, "at most seven cached host addresses");
    a.put(stp_x_pre(XReg{29}, XReg{30}, sp, push_off()));
    // mov_reg would read register 31 as xzr, so the frame pointer copies sp with add #0.
    a.put(add_imm(XReg{29}, sp, *AddImm::from(0)));
    // Five x pairs and four d pairs of 16 bytes each keep sp 16-byte aligned; emit_epilogue pops
    // them in exactly the reverse order.
    for (std::uint32_t r = 19; r < 29; r += 2) a.put(stp_x_pre(XReg{r}, XReg{r + 1}, sp, push_off()));
    for (std::uint32_t r = 8; r < 16; r += 2) a.put(stp_d_pre(DReg{r}, DReg{r + 1}, sp, push_off()));
    a.put(mov_reg(kWorkBase, XReg{0}));
    a.put(mov_reg(kInputBase, XReg{1}));
    a.put(mov_reg(kHostCtx, XReg{2}));
    for (std::size_t i = 0; i < cached_hosts.size(); ++i)
        emit_mov_imm(a, XReg{kFirstCachedHost + static_cast<std::uint32_t>(i)}, cached_hosts[i]);
    a.x9_high = -1;
}

void emit_epilogue(Asm& a) {
    for (std::uint32_t r = 14; r >= 8; r -= 2) a.put(ldp_d_post(DReg{r}, DReg{r + 1}, sp, pop_off()));
    for (std::uint32_t r = 27; r >= 19; r -= 2) a.put(ldp_x_post(XReg{r}, XReg{r + 1}, sp, pop_off()));
    a.put(ldp_x_post(XReg{29}, XReg{30}, sp, pop_off()));
    a.put(ret());
}

void emit_mov_imm(Asm& a, XReg d, std::uint64_t value) {
    bool first = true;
    for (std::uint32_t hw = 0; hw < 4; ++hw) {
        const std::uint64_t chunk = (value >> (16 * hw)) & 0xffff;
        // movz clears every chunk it does not write, so zero chunks need no instruction:
        // 0x12340000abcd becomes movz #0xabcd, then movk #0x1234, lsl 32.
        if (chunk == 0) continue;
        const MoveChunk c = *MoveChunk::from(chunk, hw);
        a.put(first ? movz(d, c) : movk(d, c));
        first = false;
    }
    if (first) a.put(movz(d, *MoveChunk::from(0, 0)));
}

void emit_fconst(Asm& a, DReg d, double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // Only +0.0 is all zero bits; -0.0 takes the general path through x10.
    if (bits == 0) {
        a.put(fmov_from_x(d, xzr));
        return;
    }
    emit_mov_imm(a, kImmScratch, bits);
    a.put(fmov_from_x(d, kImmScratch));
}

namespace {

constexpr std::uint64_t kHighStep = 32768;

// Emits the access through one of the three addressing shapes; `is_load`
// picks ldr or str.
void emit_access(Asm& a, bool is_load, DReg t, XReg base, std::uint64_t offset) {
    check(offset % 8 == 0, "work and input offsets are whole values");
    if (auto off = LdStOffset::from(offset)) {
        a.put(is_load ? ldr_d(t, base, *off) : str_d(t, base, *off));
        return;
    }
    if (base.n == kWorkBase.n) {
        // Example: offset 40000 gives high 32768 (add x9, x19, #8, lsl 12) and low 7232; a later
        // access at 50000 reuses x9 with low 17232.
        const std::uint64_t high = offset & ~(kHighStep - 1);
        if (a.x9_high != static_cast<std::int64_t>(high)) {
            if (auto imm = AddImm::from(high)) {
                a.put(add_imm(kHighBase, kWorkBase, *imm));
            } else {
                emit_mov_imm(a, kImmScratch, high);
                a.put(add_reg(kHighBase, kWorkBase, kImmScratch));
            }
            a.x9_high = static_cast<std::int64_t>(high);
        }
        const LdStOffset low = *LdStOffset::from(offset - high);
        a.put(is_load ? ldr_d(t, kHighBase, low) : str_d(t, kHighBase, low));
        return;
    }
    // Input accesses past 32760 bytes are not cached: x10 receives the full offset each time.
    emit_mov_imm(a, kImmScratch, offset);
    a.put(is_load ? ldr_d_reg(t, base, kImmScratch) : str_d_reg(t, base, kImmScratch));
}

}  // namespace

void emit_load(Asm& a, DReg t, XReg base, std::uint64_t offset) { emit_access(a, true, t, base, offset); }

void emit_store(Asm& a, DReg t, XReg base, std::uint64_t offset) { emit_access(a, false, t, base, offset); }

void emit_address(Asm& a, XReg d, XReg base, std::uint64_t offset) {
    if (offset < 4096) {
        a.put(add_imm(d, base, *AddImm::from(offset)));
        return;
    }
    emit_mov_imm(a, kImmScratch, offset);
    a.put(add_reg(d, base, kImmScratch));
}

}  // namespace vantu::a64
