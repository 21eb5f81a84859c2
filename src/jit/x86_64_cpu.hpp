// The x86-64 instruction-set extensions the code generator may use, read
// from the processor at run time, so that one build runs on any x86-64 and
// picks the same bits everywhere: a feature counts only when the processor
// has it and the operating system saves its registers (XCR0). Every field
// is false on other architectures.
#pragma once

namespace vantu::x64 {

struct CpuFeatures {
    bool sse41 = false;    // roundsd, blendvpd
    bool avx = false;      // VEX three-operand forms, 256-bit registers
    bool avx2 = false;
    bool avx512f = false;  // 512-bit registers, opmasks
};

// Asks the processor (cpuid, xgetbv) each time.
CpuFeatures detect_cpu_features();

// This machine's features, detected once.
const CpuFeatures& host_cpu_features();

}  // namespace vantu::x64
