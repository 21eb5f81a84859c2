// x86-64 code generation: one straight-line function per segment of IR
// nodes, keeping values in xmm registers between nodes and calling host
// functions for everything but the operations below. The code computes bit
// for bit what the interpreter computes: scalar SSE2 double arithmetic
// rounds as the interpreter's does, no multiply is ever fused with an add
// (no fused form exists in the encoder), and MXCSR is never read or
// written, so both run under the same rounding and denormal modes.
//
// Generated functions have the C signature
//     void segment(double* work, const double* inputs, const HostContext* ctx)
// and keep no value in registers across their end.
//
// Register conventions (SysV AMD64): rbx work base, rbp input base, r12
// host context, r13 .. r15 cached host addresses (all callee-saved, pushed
// by the prologue; rbp is no frame pointer here, nothing unwinds through
// generated code); rax NaN-test scratch, r11 call target and high work
// offsets; rdi, rsi, rdx, rcx and xmm0, xmm1 carry
// host-call arguments. xmm0 .. xmm4 are the scratch registers, leased
// inside a node; the register file of the allocator is xmm5 .. xmm15
// (positions 0 .. 10), none preserved across a call, since SysV saves no
// xmm register: values live across host calls in the work array. The
// prologue leaves rsp 16-byte aligned, so every call sees it aligned.
// Constants are read rip-relative from a pool after the segment's code.
// With AVX the arithmetic takes the VEX three-operand forms (same bits, no
// register copy); a second operand that is not in a register and not read
// again soon is read from memory by the instruction itself, and every 64
// bytes a prefetch pulls the code ahead into the second-level cache (long
// straight-line code outruns the processor's own instruction fetch).
//
// Inline: add, sub, mul, the reciprocal and the square, neg and abs (sign
// masks), sign, sqrt (with its clamp), compares and select, Min and Max
// lists of up to 16 operands (minNum / maxNum), and floor, ceil, trunc by
// roundsd where the processor has SSE4.1 (else their host function).
#pragma once

#include "jit/target.hpp"

namespace vantu {

// The x86-64 target: 16-byte aligned segments padded with int3; runs on
// x86-64 Linux hosts.
extern const Target kX86_64Target;

// For tests: while one lives, the x86-64 target generates code as for a
// processor without the features it names (without SSE4.1 floor, ceil and
// trunc become host calls; without AVX the SSE2 two-operand forms are
// used; without AVX or AVX2 lane code has two lanes, not four or eight;
// without AVX-512F four, not eight). Not for concurrent use with
// compilation on other threads.
class HideCpuFeatures {
public:
    HideCpuFeatures(bool sse41, bool avx, bool avx2 = false, bool avx512f = false);
    ~HideCpuFeatures();
    HideCpuFeatures(const HideCpuFeatures&) = delete;
    HideCpuFeatures& operator=(const HideCpuFeatures&) = delete;

private:
    bool sse41_, avx_, avx2_, avx512f_;
};

// Whether the x86-64 target uses roundsd now (SSE4.1 present, not hidden),
// and the VEX forms (AVX present, not hidden).
bool x86_64_uses_roundsd();
bool x86_64_uses_avx();
// Lanes of x86-64 lane code now: four with AVX2 (present, not hidden),
// else two (SSE2, which every x86-64 has); 0 off x86-64 Linux.
std::size_t x86_64_lane_width();

}  // namespace vantu
