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
// Register conventions (SysV AMD64): rbx work base, r12 input base, r13
// host context, r14 and r15 cached host addresses (all callee-saved, pushed
// by the prologue with rbp); rax constant and NaN-test scratch, r11 call
// target and high work offsets; rdi, rsi, rdx, rcx and xmm0, xmm1 carry
// host-call arguments. xmm0 .. xmm4 are the scratch registers, leased
// inside a node; the register file of the allocator is xmm5 .. xmm15
// (positions 0 .. 10), none preserved across a call, since SysV saves no
// xmm register: values live across host calls in the work array. The
// prologue leaves rsp 16-byte aligned, so every call sees it aligned.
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
// processor without SSE4.1 (floor, ceil and trunc become host calls).
// Not for concurrent use with compilation on other threads.
class PretendNoSse41 {
public:
    PretendNoSse41();
    ~PretendNoSse41();
    PretendNoSse41(const PretendNoSse41&) = delete;
    PretendNoSse41& operator=(const PretendNoSse41&) = delete;
};

// Whether the x86-64 target uses roundsd now (SSE4.1 present, not hidden).
bool x86_64_uses_roundsd();

}  // namespace vantu
