#!/usr/bin/env python3
"""Writes tests/data/x86_64_enc_rows.inc: the rows of the x86-64 encoder test
(tests/cpp/test_x86_64_enc.cpp).

Each row pairs an encoder call with the same instructions in assembly
text. The expected bytes and the expected disassembly come from GNU
binutils on this machine: the rows are assembled with `as` (Intel syntax)
into one object file, one symbol per row, and disassembled with
`objdump -d -M intel`. The encoder is never consulted, so the bytes are an
independent oracle.

Branch targets are written relative to the branch instruction (".+7",
".-1"), comments and symbol names are dropped, and the instructions of a
row are joined by "; ". The C++ test applies the same rules to the
disassembly of the bytes it emits.

    python3 tools/gen_x86_64_enc.py           # rewrite the data file
    python3 tools/gen_x86_64_enc.py --check   # exit 1 if it is out of date
"""

import os
import re
import subprocess
import sys
import tempfile

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "x86_64_enc_rows.inc")

# (encoder calls on CodeBuffer c, the same instructions for the assembler).
# Memory operands ride on movsd and mov; each other form has one or two rows.
ROWS = [
    # Scalar double arithmetic; registers 8 .. 15 need REX.R / REX.B.
    ("addsd(c, xmm1, xmm2)", "addsd xmm1, xmm2"),
    ("addsd(c, xmm8, xmm15)", "addsd xmm8, xmm15"),
    ("addsd(c, xmm3, Mem::at(r14, 16))", "addsd xmm3, qword ptr [r14+16]"),
    ("subsd(c, xmm0, xmm9)", "subsd xmm0, xmm9"),
    ("mulsd(c, xmm15, xmm0)", "mulsd xmm15, xmm0"),
    ("mulsd(c, xmm12, Mem::at(rbx, -8))", "mulsd xmm12, qword ptr [rbx-8]"),
    ("divsd(c, xmm7, xmm8)", "divsd xmm7, xmm8"),
    ("sqrtsd(c, xmm10, xmm11)", "sqrtsd xmm10, xmm11"),
    ("minsd(c, xmm2, xmm13)", "minsd xmm2, xmm13"),
    ("maxsd(c, xmm14, xmm6)", "maxsd xmm14, xmm6"),
    ("maxsd(c, xmm1, Mem::rip(64))", "maxsd xmm1, qword ptr [rip+64]"),
    ("andpd(c, xmm1, xmm9)", "andpd xmm1, xmm9"),
    ("andpd(c, xmm4, Mem::rip(-4))", "andpd xmm4, xmmword ptr [rip-4]"),
    ("andnpd(c, xmm11, xmm3)", "andnpd xmm11, xmm3"),
    ("orpd(c, xmm5, xmm5)", "orpd xmm5, xmm5"),
    ("xorpd(c, xmm15, xmm15)", "xorpd xmm15, xmm15"),
    ("xorpd(c, xmm0, Mem::at(r12, 32))", "xorpd xmm0, xmmword ptr [r12+32]"),
    ("ucomisd(c, xmm1, xmm2)", "ucomisd xmm1, xmm2"),
    ("ucomisd(c, xmm9, Mem::at(rdi))", "ucomisd xmm9, qword ptr [rdi]"),
    ("comisd(c, xmm13, xmm8)", "comisd xmm13, xmm8"),
    ("movapd(c, xmm1, xmm14)", "movapd xmm1, xmm14"),
    ("blendvpd(c, xmm3, xmm10)", "blendvpd xmm3, xmm10, xmm0"),
    # Every cmpsd predicate (the disassembler names each one).
    ("cmpsd(c, xmm1, xmm2, FpCmp::eq)", "cmpsd xmm1, xmm2, 0"),
    ("cmpsd(c, xmm1, xmm2, FpCmp::lt)", "cmpsd xmm1, xmm2, 1"),
    ("cmpsd(c, xmm1, xmm2, FpCmp::le)", "cmpsd xmm1, xmm2, 2"),
    ("cmpsd(c, xmm1, xmm2, FpCmp::unord)", "cmpsd xmm1, xmm2, 3"),
    ("cmpsd(c, xmm1, xmm2, FpCmp::neq)", "cmpsd xmm1, xmm2, 4"),
    ("cmpsd(c, xmm1, xmm2, FpCmp::nlt)", "cmpsd xmm1, xmm2, 5"),
    ("cmpsd(c, xmm1, xmm2, FpCmp::nle)", "cmpsd xmm1, xmm2, 6"),
    ("cmpsd(c, xmm1, xmm2, FpCmp::ord)", "cmpsd xmm1, xmm2, 7"),
    ("cmpsd(c, xmm12, Mem::at(r13, 8), FpCmp::lt)", "cmpsd xmm12, qword ptr [r13+8], 1"),
    # A rip-relative operand followed by an immediate.
    ("cmpsd(c, xmm0, Mem::rip(256), FpCmp::neq)", "cmpsd xmm0, qword ptr [rip+256], 4"),
    ("roundsd(c, xmm1, xmm2, Rounding::floor)", "roundsd xmm1, xmm2, 9"),
    ("roundsd(c, xmm9, xmm15, Rounding::ceil)", "roundsd xmm9, xmm15, 10"),
    ("roundsd(c, xmm0, xmm8, Rounding::trunc)", "roundsd xmm0, xmm8, 11"),
    ("roundsd(c, xmm6, xmm7, Rounding::nearest)", "roundsd xmm6, xmm7, 8"),
    ("roundsd(c, xmm11, Mem::at(rsp, 8), Rounding::floor)", "roundsd xmm11, qword ptr [rsp+8], 9"),
    # Moves between registers and memory.
    ("movsd(c, xmm2, xmm11)", "movsd xmm2, xmm11"),
    ("movsd(c, xmm0, Mem::at(rax))", "movsd xmm0, qword ptr [rax]"),
    ("movsd(c, Mem::at(rax, 8), xmm15)", "movsd qword ptr [rax+8], xmm15"),
    ("movq(c, xmm0, rax)", "movq xmm0, rax"),
    ("movq(c, xmm13, r10)", "movq xmm13, r10"),
    ("movq(c, r15, xmm9)", "movq r15, xmm9"),
    ("movq(c, rcx, xmm2)", "movq rcx, xmm2"),
    # Displacements: disp8 boundaries, disp32 and its extremes.
    ("movsd(c, xmm1, Mem::at(rcx, 127))", "movsd xmm1, qword ptr [rcx+127]"),
    ("movsd(c, xmm1, Mem::at(rcx, 128))", "movsd xmm1, qword ptr [rcx+128]"),
    ("movsd(c, xmm1, Mem::at(rcx, -128))", "movsd xmm1, qword ptr [rcx-128]"),
    ("movsd(c, xmm1, Mem::at(rcx, -129))", "movsd xmm1, qword ptr [rcx-129]"),
    ("movsd(c, xmm1, Mem::at(rsi, INT32_MAX))", "movsd xmm1, qword ptr [rsi+0x7fffffff]"),
    ("movsd(c, xmm1, Mem::at(rsi, INT32_MIN))", "movsd xmm1, qword ptr [rsi-0x80000000]"),
    # rsp and r12 as a base take a SIB byte; rbp and r13 a zero disp8.
    ("movsd(c, xmm3, Mem::at(rsp))", "movsd xmm3, qword ptr [rsp]"),
    ("movsd(c, Mem::at(rsp, -8), xmm10)", "movsd qword ptr [rsp-8], xmm10"),
    ("movsd(c, xmm3, Mem::at(r12))", "movsd xmm3, qword ptr [r12]"),
    ("movsd(c, xmm8, Mem::at(r12, INT32_MAX))", "movsd xmm8, qword ptr [r12+0x7fffffff]"),
    ("movsd(c, xmm3, Mem::at(rbp))", "movsd xmm3, qword ptr [rbp+0]"),
    ("movsd(c, xmm3, Mem::at(r13))", "movsd xmm3, qword ptr [r13+0]"),
    ("movsd(c, Mem::at(r13, -128), xmm14)", "movsd qword ptr [r13-128], xmm14"),
    ("movsd(c, xmm3, Mem::at(rbp, 4096))", "movsd xmm3, qword ptr [rbp+4096]"),
    # Base plus scaled index; r12 and r13 as an index need nothing special.
    ("movsd(c, xmm2, *Mem::indexed(r15, r14, Scale::x8))", "movsd xmm2, qword ptr [r15+r14*8]"),
    ("movsd(c, xmm2, *Mem::indexed(rax, r12, Scale::x1))", "movsd xmm2, qword ptr [rax+r12*1]"),
    ("movsd(c, xmm2, *Mem::indexed(rbp, rcx, Scale::x4))", "movsd xmm2, qword ptr [rbp+rcx*4+0]"),
    ("movsd(c, xmm9, *Mem::indexed(r13, rax, Scale::x2, 16))", "movsd xmm9, qword ptr [r13+rax*2+16]"),
    ("movsd(c, xmm0, *Mem::indexed(rsp, rbp, Scale::x8, -128))", "movsd xmm0, qword ptr [rsp+rbp*8-128]"),
    ("movsd(c, Mem::at(r12, 0), xmm4); movsd(c, *Mem::indexed(r12, r13, Scale::x8, 0x12345678), xmm15)",
     "movsd qword ptr [r12], xmm4; movsd qword ptr [r12+r13*8+0x12345678], xmm15"),
    ("movsd(c, xmm7, Mem::rip(0))", "movsd xmm7, qword ptr [rip+0]"),
    # AVX three-operand forms: two-byte VEX where R is the only extension
    # bit needed, three-byte VEX when X or B is, or for the 0f 3a map.
    ("vaddsd(c, xmm1, xmm2, xmm3)", "vaddsd xmm1, xmm2, xmm3"),
    ("vaddsd(c, xmm12, xmm13, xmm7)", "vaddsd xmm12, xmm13, xmm7"),
    ("vaddsd(c, xmm8, xmm9, xmm10)", "vaddsd xmm8, xmm9, xmm10"),
    ("vsubsd(c, xmm0, xmm15, Mem::at(r8, 8))", "vsubsd xmm0, xmm15, qword ptr [r8+8]"),
    ("vsubsd(c, xmm0, xmm1, *Mem::indexed(rax, r9, Scale::x8))", "vsubsd xmm0, xmm1, qword ptr [rax+r9*8]"),
    ("vmulsd(c, xmm5, xmm6, Mem::at(rsp, 16))", "vmulsd xmm5, xmm6, qword ptr [rsp+16]"),
    ("vdivsd(c, xmm15, xmm0, xmm1)", "vdivsd xmm15, xmm0, xmm1"),
    ("vsqrtsd(c, xmm2, xmm2, xmm14)", "vsqrtsd xmm2, xmm2, xmm14"),
    ("vminsd(c, xmm3, xmm4, xmm5)", "vminsd xmm3, xmm4, xmm5"),
    ("vmaxsd(c, xmm3, xmm4, xmm5)", "vmaxsd xmm3, xmm4, xmm5"),
    ("vandpd(c, xmm1, xmm2, xmm3)", "vandpd xmm1, xmm2, xmm3"),
    ("vandnpd(c, xmm9, xmm10, xmm11)", "vandnpd xmm9, xmm10, xmm11"),
    ("vorpd(c, xmm1, xmm2, Mem::rip(16))", "vorpd xmm1, xmm2, xmmword ptr [rip+16]"),
    ("vxorpd(c, xmm7, xmm7, xmm7)", "vxorpd xmm7, xmm7, xmm7"),
    ("vcmpsd(c, xmm1, xmm2, xmm3, FpCmp::le)", "vcmpsd xmm1, xmm2, xmm3, 2"),
    ("vcmpsd(c, xmm10, xmm11, xmm12, FpCmp::unord)", "vcmpsd xmm10, xmm11, xmm12, 3"),
    ("vroundsd(c, xmm1, xmm2, xmm3, Rounding::trunc)", "vroundsd xmm1, xmm2, xmm3, 11"),
    ("vblendvpd(c, xmm1, xmm2, xmm3, xmm4)", "vblendvpd xmm1, xmm2, xmm3, xmm4"),
    ("vblendvpd(c, xmm8, xmm9, xmm15, xmm12)", "vblendvpd xmm8, xmm9, xmm15, xmm12"),
    ("vzeroupper(c)", "vzeroupper"),
    # Packed double, SSE2 (two lanes) and VEX.256 (four lanes): L set,
    # vvvv 1111 where there is no second source.
    ("addpd(c, xmm1, xmm2)", "addpd xmm1, xmm2"),
    ("mulpd(c, xmm9, Mem::rip(32))", "mulpd xmm9, xmmword ptr [rip+32]"),
    ("subpd(c, xmm0, xmm15)", "subpd xmm0, xmm15"),
    ("divpd(c, xmm12, xmm3)", "divpd xmm12, xmm3"),
    ("minpd(c, xmm4, xmm5)", "minpd xmm4, xmm5"),
    ("maxpd(c, xmm10, xmm11)", "maxpd xmm10, xmm11"),
    ("sqrtpd(c, xmm6, xmm14)", "sqrtpd xmm6, xmm14"),
    ("cmppd(c, xmm1, xmm8, FpCmp::unord)", "cmppd xmm1, xmm8, 3"),
    ("cmppd(c, xmm2, Mem::rip(16), FpCmp::neq)", "cmppd xmm2, xmmword ptr [rip+16], 4"),
    ("roundpd(c, xmm13, xmm2, Rounding::floor)", "roundpd xmm13, xmm2, 9"),
    ("movupd(c, xmm3, Mem::at(rbx, 16))", "movupd xmm3, xmmword ptr [rbx+16]"),
    ("movupd(c, *Mem::indexed(rbp, r11, Scale::x1), xmm11)", "movupd xmmword ptr [rbp+r11*1+0], xmm11"),
    ("vaddpd(c, ymm1, ymm2, ymm3)", "vaddpd ymm1, ymm2, ymm3"),
    ("vaddpd(c, ymm8, ymm9, Mem::at(r12, 64))", "vaddpd ymm8, ymm9, ymmword ptr [r12+64]"),
    ("vsubpd(c, ymm0, ymm15, ymm7)", "vsubpd ymm0, ymm15, ymm7"),
    ("vmulpd(c, ymm4, ymm4, Mem::rip(-32))", "vmulpd ymm4, ymm4, ymmword ptr [rip-32]"),
    ("vdivpd(c, ymm11, ymm12, ymm13)", "vdivpd ymm11, ymm12, ymm13"),
    ("vminpd(c, ymm2, ymm3, ymm10)", "vminpd ymm2, ymm3, ymm10"),
    ("vmaxpd(c, ymm5, ymm6, ymm7)", "vmaxpd ymm5, ymm6, ymm7"),
    ("vandpd(c, ymm1, ymm2, Mem::rip(0))", "vandpd ymm1, ymm2, ymmword ptr [rip+0]"),
    ("vandnpd(c, ymm9, ymm10, ymm11)", "vandnpd ymm9, ymm10, ymm11"),
    ("vorpd(c, ymm14, ymm0, ymm1)", "vorpd ymm14, ymm0, ymm1"),
    ("vxorpd(c, ymm3, ymm3, ymm3)", "vxorpd ymm3, ymm3, ymm3"),
    ("vsqrtpd(c, ymm2, ymm9)", "vsqrtpd ymm2, ymm9"),
    ("vcmppd(c, ymm1, ymm2, ymm3, FpCmp::lt)", "vcmppd ymm1, ymm2, ymm3, 1"),
    ("vcmppd(c, ymm12, ymm13, Mem::rip(8), FpCmp::unord)", "vcmppd ymm12, ymm13, ymmword ptr [rip+8], 3"),
    ("vroundpd(c, ymm0, ymm8, Rounding::trunc)", "vroundpd ymm0, ymm8, 11"),
    ("vmovupd(c, ymm1, ymm9)", "{load} vmovupd ymm1, ymm9"),  # the 0f 10 form, as emitted
    ("vmovupd(c, ymm7, Mem::at(rbx, 256))", "vmovupd ymm7, ymmword ptr [rbx+256]"),
    ("vmovupd(c, *Mem::indexed(rbx, r11, Scale::x1), ymm15)", "vmovupd ymmword ptr [rbx+r11*1], ymm15"),
    # Packed double, EVEX.512 (AVX-512F): registers 8 .. 15 through the
    # inverted R / B / vvvv bits; a disp8 counts 64-byte units, so 64 and
    # -8192 take one byte, 96 and 8256 a disp32.
    ("vaddpd(c, zmm1, zmm2, zmm3)", "vaddpd zmm1, zmm2, zmm3"),
    ("vaddpd(c, zmm8, zmm9, Mem::at(r12, 64))", "vaddpd zmm8, zmm9, zmmword ptr [r12+64]"),
    ("vsubpd(c, zmm0, zmm15, zmm7)", "vsubpd zmm0, zmm15, zmm7"),
    ("vmulpd(c, zmm4, zmm4, Mem::rip(-64))", "vmulpd zmm4, zmm4, zmmword ptr [rip-64]"),
    ("vdivpd(c, zmm11, zmm12, zmm13)", "vdivpd zmm11, zmm12, zmm13"),
    ("vminpd(c, zmm2, zmm3, Mem::at(rbx, 96))", "vminpd zmm2, zmm3, zmmword ptr [rbx+96]"),
    ("vmaxpd(c, zmm5, zmm6, zmm7)", "vmaxpd zmm5, zmm6, zmm7"),
    ("vpandq(c, zmm1, zmm2, Mem::rip(0))", "vpandq zmm1, zmm2, zmmword ptr [rip+0]"),
    ("vpandnq(c, zmm9, zmm10, zmm11)", "vpandnq zmm9, zmm10, zmm11"),
    ("vporq(c, zmm14, zmm0, zmm1)", "vporq zmm14, zmm0, zmm1"),
    ("vpxorq(c, zmm3, zmm3, zmm3)", "vpxorq zmm3, zmm3, zmm3"),
    ("vsqrtpd(c, zmm2, zmm9)", "vsqrtpd zmm2, zmm9"),
    ("vcmppd(c, k1, zmm2, zmm3, FpCmp::lt)", "vcmppd k1, zmm2, zmm3, 1"),
    ("vcmppd(c, k7, zmm13, Mem::rip(8), FpCmp::unord)", "vcmppd k7, zmm13, zmmword ptr [rip+8], 3"),
    ("vrndscalepd(c, zmm0, zmm8, Rounding::trunc)", "vrndscalepd zmm0, zmm8, 11"),
    ("vrndscalepd(c, zmm12, zmm1, Rounding::floor)", "vrndscalepd zmm12, zmm1, 9"),
    ("vblendmpd(c, zmm1, k1, zmm2, zmm3)", "vblendmpd zmm1{k1}, zmm2, zmm3"),
    ("vblendmpd(c, zmm12, k3, zmm9, zmm15)", "vblendmpd zmm12{k3}, zmm9, zmm15"),
    ("vmask_ones(c, zmm3, k1)", "vpternlogq zmm3{k1}{z}, zmm3, zmm3, 0xff"),
    ("vmask_ones(c, zmm12, k2)", "vpternlogq zmm12{k2}{z}, zmm12, zmm12, 0xff"),
    ("vmovupd(c, zmm1, zmm9)", "{load} vmovupd zmm1, zmm9"),  # the 0f 10 form, as emitted
    ("vmovupd(c, zmm7, Mem::at(r13, 0))", "vmovupd zmm7, zmmword ptr [r13+0]"),
    ("vmovupd(c, zmm7, Mem::at(rbp, -8192))", "vmovupd zmm7, zmmword ptr [rbp-8192]"),
    ("vmovupd(c, Mem::at(rsp, 8256), zmm10)", "vmovupd zmmword ptr [rsp+8256], zmm10"),
    ("vmovupd(c, *Mem::indexed(rbx, r11, Scale::x1), zmm15)", "vmovupd zmmword ptr [rbx+r11*1], zmm15"),
    # General registers.
    ("mov(c, rax, rbx)", "mov rax, rbx"),
    ("mov(c, r8, r15)", "mov r8, r15"),
    ("mov(c, rbp, rsp)", "mov rbp, rsp"),
    ("mov(c, rdi, Mem::at(rdi, 8))", "mov rdi, qword ptr [rdi+8]"),
    ("mov(c, Mem::at(rsp, 16), r12)", "mov qword ptr [rsp+16], r12"),
    ("mov(c, r11, Mem::at(r13, -0x1000))", "mov r11, qword ptr [r13-0x1000]"),
    ("mov(c, rcx, Imm32{-1})", "mov rcx, -1"),
    ("mov32(c, r9, 0xffffffffu)", "mov r9d, 0xffffffff"),
    ("movabs(c, r11, 0x123456789abcdef0ull)", "movabs r11, 0x123456789abcdef0"),
    ("emit_mov_imm(c, rax, 0)", "mov eax, 0"),
    ("emit_mov_imm(c, r10, 0x80000000ull)", "mov r10d, 0x80000000"),
    ("emit_mov_imm(c, r9, 0xffffffff80000000ull)", "mov r9, -0x80000000"),
    ("emit_mov_imm(c, rdx, 0x100000000ull)", "movabs rdx, 0x100000000"),
    ("emit_mov_imm(c, r15, 0x7ff8000000000000ull)", "movabs r15, 0x7ff8000000000000"),
    ("lea(c, r10, Mem::rip(0x100))", "lea r10, [rip+0x100]"),
    ("prefetcht1(c, Mem::rip(8192))", "prefetcht1 byte ptr [rip+8192]"),
    ("prefetcht1(c, Mem::at(r13, -4))", "prefetcht1 byte ptr [r13-4]"),
    ("lea(c, rax, *Mem::indexed(rsp, r13, Scale::x8, 127))", "lea rax, [rsp+r13*8+127]"),
    ("add(c, rsp, Imm32{8})", "add rsp, 8"),
    ("add(c, rax, Imm32{127})", "add rax, 127"),
    ("add(c, rax, Imm32{128})", "add rax, 128"),
    ("add(c, rcx, Imm32{128})", "add rcx, 128"),
    ("cmp(c, rax, Imm32{-129})", "cmp rax, -129"),
    ("add(c, r9, Imm32{-128})", "add r9, -128"),
    ("add(c, r12, r13)", "add r12, r13"),
    ("add(c, rax, Mem::at(r14, 8))", "add rax, qword ptr [r14+8]"),
    ("sub(c, rsp, Imm32{0x1000})", "sub rsp, 0x1000"),
    ("sub(c, r15, rcx)", "sub r15, rcx"),
    ("sub(c, rdx, Mem::at(rbp, -16))", "sub rdx, qword ptr [rbp-16]"),
    ("cmp(c, rdx, Imm32{INT32_MAX})", "cmp rdx, 0x7fffffff"),
    ("cmp(c, r8, Imm32{INT32_MIN})", "cmp r8, -0x80000000"),
    ("cmp(c, r8, Mem::at(rbp, -8))", "cmp r8, qword ptr [rbp-8]"),
    ("cmp(c, rax, rbx)", "cmp rax, rbx"),
    ("test(c, rax, rax)", "test rax, rax"),
    ("test(c, r9, r10)", "test r9, r10"),
    ("xor32(c, rax, rax)", "xor eax, eax"),
    ("xor32(c, r13, r13)", "xor r13d, r13d"),
    ("bt(c, rax, *BitIndex::from(51))", "bt rax, 51"),
    ("bts(c, r11, *BitIndex::from(63))", "bts r11, 63"),
    ("push(c, rbx)", "push rbx"),
    ("push(c, r12)", "push r12"),
    ("push(c, r15)", "push r15"),
    ("pop(c, rbp)", "pop rbp"),
    ("pop(c, r13)", "pop r13"),
    ("call(c, r11)", "call r11"),
    ("call(c, rax)", "call rax"),
    ("call(c, Mem::at(rbx, 0x18))", "call qword ptr [rbx+0x18]"),
    ("call(c, *Mem::indexed(r12, rax, Scale::x8))", "call qword ptr [r12+rax*8]"),
    ("call(c, Mem::at(r13))", "call qword ptr [r13+0]"),
    ("jmp(c, r11)", "jmp r11"),
    ("ret(c)", "ret"),
    ("int3(c)", "int3"),
    # Branches: rel32 always, forward labels patched at bind, backward
    # labels resolved at once, several branches to one label.
    ("jmp(c, Rel32{0})", "{disp32} jmp 1f; 1:"),
    ("jcc(c, Cond::ne, Rel32{-6})", "1: {disp32} jne 1b"),
    ("call(c, Rel32{-5})", "1: call 1b"),
    ("Label l; ok(call(c, l)); int3(c); ok(bind(c, l))", "call 1f; int3; 1:"),
    ("jcc(c, Cond::p, Rel8{6})", "jp .+8"),
    ("jcc(c, Cond::np, Rel8{127})", "jnp .+129"),
    ("jcc(c, Cond::g, Rel8{-128})", "jg .-126"),
    ("jmp(c, Rel8{-2})", "1: jmp 1b"),
    ("Label l; ok(jcc(c, Cond::p, l)); int3(c); ok(bind(c, l))", "{disp32} jp 1f; int3; 1:"),
    ("Label l; ok(bind(c, l)); int3(c); ok(jmp(c, l))", "1: int3; {disp32} jmp 1b"),
    ("Label l; ok(jcc(c, Cond::a, l)); ok(jcc(c, Cond::b, l)); ret(c); ok(bind(c, l)); ok(jcc(c, Cond::np, l))",
     "{disp32} ja 1f; {disp32} jb 1f; ret; 1: {disp32} jnp 1b"),
    ("Label l; ok(jcc(c, Cond::ae, l)); ok(jcc(c, Cond::be, l)); ok(jcc(c, Cond::e, l)); ok(bind(c, l))",
     "{disp32} jae 1f; {disp32} jbe 1f; {disp32} je 1f; 1:"),
    # Work slots at any 64-bit offset; the scratch register must not be rsp.
    ("emit_load_f64(c, xmm3, rbx, 8, r11)", "movsd xmm3, qword ptr [rbx+8]"),
    ("emit_load_f64(c, xmm3, r12, 0x7ffffff8, r11)", "movsd xmm3, qword ptr [r12+0x7ffffff8]"),
    ("emit_load_f64(c, xmm3, r12, 0x80000000, r11)", "mov r11d, 0x80000000; movsd xmm3, qword ptr [r12+r11*1]"),
    ("emit_store_f64(c, xmm14, r13, 0x123456789a8ull, rax)",
     "movabs rax, 0x123456789a8; movsd qword ptr [r13+rax*1], xmm14"),
    # SysV frames: rsp 16-byte aligned after the prologue.
    ("emit_prologue(c, *Frame::make({}, 0)); emit_epilogue(c, *Frame::make({}, 0))",
     "push rbp; mov rbp, rsp; pop rbp; ret"),
    ("emit_prologue(c, *Frame::make({rbx, r12, r13, r14, r15}, 0))",
     "push rbp; mov rbp, rsp; push rbx; push r12; push r13; push r14; push r15; sub rsp, 8"),
    ("emit_prologue(c, *Frame::make({rbx, r12}, 20))",
     "push rbp; mov rbp, rsp; push rbx; push r12; sub rsp, 32"),
    ("emit_epilogue(c, *Frame::make({rbx, r12, r13}, 4096))",
     "add rsp, 4104; pop r13; pop r12; pop rbx; pop rbp; ret"),
]


HEADER = """\
// Generated by tools/gen_x86_64_enc.py from GNU as and objdump; do not edit.
// Regenerate with: python3 tools/gen_x86_64_enc.py

// Encoder call, the bytes the assembler gives for the same text, and the
// disassembler's text (instructions joined by "; ").
"""

BRANCH = re.compile(r"^(j[a-z]+|call|jmp) +([0-9a-f]+)$")


def canonical(text, addr):
    """objdump's text with one space after the mnemonic, without comments
    and symbols, and with direct branch targets relative to the branch."""
    text = text.split("#", 1)[0]
    text = re.sub(r" <[^>]*>", "", text)
    parts = text.split(None, 1)
    text = " ".join(p.strip() for p in parts)
    m = BRANCH.match(text)
    if m:
        rel = int(m.group(2), 16) - addr
        text = "%s .%s%d" % (m.group(1), "+" if rel >= 0 else "", rel)
    return text


LINE = re.compile(r"^ *([0-9a-f]+):\t([0-9a-f ]+)\t(.*)$")
SYMBOL = re.compile(r"^[0-9a-f]+ <r(\d+)>:$")


def assemble(rows):
    """(bytes, text) per row, from as and objdump."""
    src = [".intel_syntax noprefix", ".text"]
    for i, (_, asm) in enumerate(rows):
        src.append("r%d:" % i)
        src.extend(s.strip() for s in asm.split(";"))
    src.append("r%d:" % len(rows))
    src.append("nop")
    with tempfile.TemporaryDirectory() as tmp:
        s_path = os.path.join(tmp, "rows.s")
        o_path = os.path.join(tmp, "rows.o")
        with open(s_path, "w") as f:
            f.write("\n".join(src) + "\n")
        subprocess.run(["as", "--64", "-o", o_path, s_path], check=True)
        dump = subprocess.run(["objdump", "-d", "-M", "intel", "--insn-width=16", o_path],
                              check=True, capture_output=True, text=True).stdout
    out = [([], []) for _ in rows]
    row = None
    for line in dump.splitlines():
        m = SYMBOL.match(line)
        if m:
            row = int(m.group(1))
            continue
        m = LINE.match(line)
        if not m or row is None or row >= len(rows):
            continue
        addr = int(m.group(1), 16)
        out[row][0].extend(int(b, 16) for b in m.group(2).split())
        out[row][1].append(canonical(m.group(3), addr))
    return [(b, "; ".join(t)) for b, t in out]


def render():
    lines = [HEADER]
    for (call, _), (data, text) in zip(ROWS, assemble(ROWS)):
        hexes = ", ".join("0x%02x" % b for b in data)
        lines.append('{[](CodeBuffer& c) { %s; }, {%s}, "%s"},' % (call, hexes, text))
    return "\n".join(lines) + "\n"


def main():
    text = render()
    if "--check" in sys.argv[1:]:
        with open(OUT) as f:
            if f.read() != text:
                print("%s is out of date; run tools/gen_x86_64_enc.py" % OUT, file=sys.stderr)
                return 1
        return 0
    with open(OUT, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
