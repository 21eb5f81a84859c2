// AArch64 code generation: one straight-line function per segment of IR
// nodes, keeping values in floating-point registers between nodes and
// calling host functions for everything but simple arithmetic. The code
// computes bit for bit what the interpreter computes: every operation rounds
// as the interpreter's does, and no multiply is ever fused with an add.
//
// Generated functions have the C signature
//     void segment(double* work, const double* inputs, const HostContext* ctx)
// and keep no value in registers across their end: every value a later node
// or the program's outputs need is in the work array when they return.
//
// Register conventions: x19 work base, x20 input base, x21 host context,
// x22 .. x28 cached host addresses, x9 high part of a large work offset,
// x10 immediate scratch, x16 call target; d0 .. d7 carry host-call
// arguments and are the scratch registers, leased inside a node; the
// register file of the allocator is d8 .. d15 (callee-saved, positions
// 0 .. 7, preserved across calls) and d16 .. d31 (caller-saved, positions
// 8 .. 23).
#pragma once

#include "jit/target.hpp"

namespace vantu {

// The AArch64 target: 16-byte aligned segments padded with zero words (a
// permanently undefined instruction); runs on 64-bit ARM Linux hosts.
extern const Target kAArch64Target;

}  // namespace vantu
