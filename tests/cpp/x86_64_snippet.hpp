// Runs small pieces of generated x86-64 code in tests: a body is wrapped
// into void f(const double* in, double* out) (or used as a whole function),
// mapped read-write, copied, switched to read-execute and unmapped with its
// owner. Code runs only on x86-64 Linux; tests skip elsewhere.
#pragma once

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <vector>

#include "graph/semantics.hpp"
#include "jit/native.hpp"
#include "jit/x86_64_enc.hpp"

namespace vantu::x64_test {

using namespace vantu::x64;

#if defined(__x86_64__) && defined(__linux__)
inline constexpr bool kRunsX64 = true;
#else
inline constexpr bool kRunsX64 = false;
#endif

#define VANTU_SKIP_OFF_X64() \
    if (!::vantu::x64_test::kRunsX64) GTEST_SKIP() << "runs generated x86-64 code"

// Executable memory holding `bytes`; entry() is null if mapping failed.
class MappedCode {
public:
    explicit MappedCode(const std::vector<std::uint8_t>& bytes) {
        const std::size_t len = bytes.empty() ? 1 : bytes.size();
        void* start = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (start == MAP_FAILED) return;
        map_ = CodeMapping(start, len);
        std::memcpy(start, bytes.data(), bytes.size());
        if (mprotect(start, len, PROT_READ | PROT_EXEC) != 0) return;
        entry_ = start;
    }
    template <class Fn>
    Fn entry() const {
        Fn fn = nullptr;
        if (entry_ != nullptr) std::memcpy(&fn, &entry_, sizeof fn);
        return fn;
    }

private:
    CodeMapping map_;
    void* entry_ = nullptr;
};

// void f(const double* in, double* out): loads in[i] into ins[i], runs the
// body, stores `out` to out[0]. Call with the inputs' bit patterns, so no
// signalling NaN is quieted on the way in; returns the result's bits.
class Snippet {
public:
    Snippet(const std::function<void(CodeBuffer&)>& body, const std::vector<Xmm>& ins, Xmm out)
        : code_(wrap(body, ins, out)), fn_(code_.entry<void (*)(const double*, double*)>()) {}

    bool ok() const { return fn_ != nullptr; }

    std::uint64_t operator()(std::initializer_list<std::uint64_t> in_bits) const {
        double in[4] = {};
        std::size_t i = 0;
        for (std::uint64_t b : in_bits) in[i++] = f64_from_bits(b);
        double out = 0.0;
        fn_(in, &out);
        return f64_bits(out);
    }

private:
    static std::vector<std::uint8_t> wrap(const std::function<void(CodeBuffer&)>& body, const std::vector<Xmm>& ins,
                                          Xmm out) {
        CodeBuffer c;
        for (std::size_t i = 0; i < ins.size(); ++i)
            movsd(c, ins[i], Mem::at(rdi, static_cast<std::int32_t>(8 * i)));
        body(c);
        movsd(c, Mem::at(rsi), out);
        ret(c);
        return c.take();
    }

    MappedCode code_;
    void (*fn_)(const double*, double*);
};

}  // namespace vantu::x64_test
