/*
 * Reads cpuid leaf 1 and, when the processor reports it, leaf 7. Each AVX-level feature counts
 * only if XCR0 shows the operating system saves its registers. host_cpu_features runs
 * detect_cpu_features once and returns the same cached result after that. Off x86-64, every
 * feature reads false.
 */
#include "jit/x86_64_cpu.hpp"

#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace vantu::x64 {

#if defined(__x86_64__)

namespace {

// The state components the operating system saves on a context switch.
std::uint64_t xcr0() {
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return std::uint64_t{hi} << 32 | lo;
}

constexpr std::uint64_t kXcrSseAvx = 0b110;          // XMM and YMM upper halves
constexpr std::uint64_t kXcrAvx512 = 0b1110'0000;    // opmask, ZMM upper halves, ZMM16-31

}  // namespace

CpuFeatures detect_cpu_features() {
    CpuFeatures f;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    f.sse41 = (ecx >> 19) & 1;
    const bool osxsave = (ecx >> 27) & 1;
    const bool avx_cpu = (ecx >> 28) & 1;
    // xgetbv is only legal once the operating system has enabled XSAVE, so without OSXSAVE the
    // mask is taken as zero and every AVX-level feature stays off.
    const std::uint64_t xcr = osxsave ? xcr0() : 0;
    f.avx = avx_cpu && (xcr & kXcrSseAvx) == kXcrSseAvx;
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        f.avx2 = f.avx && ((ebx >> 5) & 1);
        // AVX-512F needs the AVX state bits too, so it can never be true while avx is false.
        f.avx512f = f.avx && ((ebx >> 16) & 1) && (xcr & kXcrAvx512) == kXcrAvx512;
    }
    return f;
}

#else

CpuFeatures detect_cpu_features() { return {}; }

#endif

const CpuFeatures& host_cpu_features() {
    // A function-local static is initialised once, on the first call, and C++ makes that
    // initialisation thread-safe.
    static const CpuFeatures features = detect_cpu_features();
    return features;
}

}  // namespace vantu::x64
