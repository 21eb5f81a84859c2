// Lane types for the elementary functions: plain `double` and vectors of 2, 4
// and 8 doubles. Every generic function in kernels.hpp is written against the
// small set of free functions below, so one definition serves every width.
//
// The contract that makes the forms agree bit for bit: each operation here is
// one IEEE operation per lane (add, sub, mul, div, sqrt, compare, select, bit
// cast, integer add/sub/and/or/xor/shift on the 64-bit pattern, table load),
// identical in every form. Nothing fuses a multiply with an add (the build
// uses -ffp-contract=off and no form calls an FMA intrinsic), and no operation
// looks at another lane.
//
// The vector types exist only in translation units compiled for their
// instruction set (the per-form sources select it with compiler flags); their
// functions are always inlined into the generic code instantiated there.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <immintrin.h>
#endif
#if defined(__aarch64__)
#include <arm_neon.h>
#endif

// The `inline` keyword lets every translation unit that includes this header define these
// functions. The GCC/Clang attribute makes inlining mandatory rather than a hint, including in
// unoptimized builds.
#define VANTU_LANE_INLINE inline __attribute__((always_inline))

#ifndef VANTU_MATH_FORM
#error "define VANTU_MATH_FORM (the instruction-set namespace) before including math/lanes.hpp"
#endif

// The lane types live in the instruction-set namespace of the including
// translation unit, like the functions built on them.
namespace vantu::math::VANTU_MATH_FORM {

// -- Scalar form -------------------------------------------------------------
// The mask of a double is a bool, its integer lane an unsigned 64-bit pattern
// (unsigned so that wrap-around and shifts are defined).

template <class V> struct LaneTraits;

// The generic code reads the mask type, the integer-lane type and the width of a lane type from
// here. For plain double these are bool, a 64-bit pattern and 1.
template <> struct LaneTraits<double> {
    using Mask = bool;
    using Int = std::uint64_t;
    // The number of doubles one value holds. Each form's load, store, load_int and store_int touch
    // exactly this many consecutive elements.
    static constexpr int width = 1;
};

// IEEE requires square root to be correctly rounded, which is what lets this agree bit for bit
// with every vector square root. A negative input gives NaN.
VANTU_LANE_INLINE double sqrt_(double a) { return __builtin_sqrt(a); }
// These comparisons are ordered: a NaN operand makes them false. The vector forms use the same
// rule (_OQ predicates, cmplt/cmple/cmpeq, NEON compares).
VANTU_LANE_INLINE bool lt(double a, double b) { return a < b; }
VANTU_LANE_INLINE bool le(double a, double b) { return a <= b; }
VANTU_LANE_INLINE bool eq(double a, double b) { return a == b; }
// Scalar masks are plain bools. In the vector forms the same three operations act on all-ones or
// all-zero lane patterns, or on a bit per lane.
VANTU_LANE_INLINE bool m_and(bool a, bool b) { return a && b; }
VANTU_LANE_INLINE bool m_or(bool a, bool b) { return a || b; }
VANTU_LANE_INLINE bool m_not(bool a) { return !a; }
// With one lane, the mask itself says whether any lane is set.
VANTU_LANE_INLINE bool any(bool a) { return a; }
// Bit l set where lane l is NaN.
VANTU_LANE_INLINE unsigned nan_lanes(double a) { return a != a ? 1u : 0u; }
// Argument order is shared by every form: the first value where the mask is set, the second where
// it is clear.
VANTU_LANE_INLINE double select(bool m, double a, double b) { return m ? a : b; }
// bit_cast reinterprets the bits without converting the value, for example 1.0 becomes
// 0x3ff0000000000000.
VANTU_LANE_INLINE std::uint64_t as_int(double a) { return std::bit_cast<std::uint64_t>(a); }
VANTU_LANE_INLINE double as_double(std::uint64_t a) { return std::bit_cast<double>(a); }
// The count is a template parameter because the vector shift intrinsics take an immediate count.
// For the scalar shift to be defined it must be below 64. The lane type is unsigned, so shr fills
// with zeros like the vector logical shifts.
template <int n> VANTU_LANE_INLINE std::uint64_t shl(std::uint64_t a) { return a << n; }
template <int n> VANTU_LANE_INLINE std::uint64_t shr(std::uint64_t a) { return a >> n; }
// No bounds check is made in any form: every lane's index must fall inside the table.
VANTU_LANE_INLINE double lookup(const double* table, std::uint64_t i) { return table[i]; }
// load and load_int are chosen by an explicit template argument, since a `const double*` alone
// cannot say which width to read. store and store_int overload on the value type instead.
template <class V> V load(const double* p);
template <class V> typename LaneTraits<V>::Int load_int(const std::uint64_t* p);
template <> VANTU_LANE_INLINE double load<double>(const double* p) { return *p; }
VANTU_LANE_INLINE void store(double* p, double a) { *p = a; }
template <> VANTU_LANE_INLINE std::uint64_t load_int<double>(const std::uint64_t* p) { return *p; }
VANTU_LANE_INLINE void store_int(std::uint64_t* p, std::uint64_t a) { *p = a; }

// -- SSE2, 2 lanes (the x86-64 baseline) -------------------------------------
#if defined(__SSE2__)

struct I64x2 {
    // Wrapping the register type in a struct gives the integer lanes their own operators and
    // overloads, kept apart from the double lanes.
    __m128i v;
    // Defaulted, so the register is left uninitialized and the type stays trivial.
    I64x2() = default;
    // Implicit, so intrinsic results convert back in return statements.
    VANTU_LANE_INLINE I64x2(__m128i a) : v(a) {}
    // Implicit, so generic code can mix constants into expressions, as in `a & 0x7fff...`: the
    // value is broadcast to both lanes. In C++20 the conversion to long long is modular, so the
    // bit pattern is kept.
    VANTU_LANE_INLINE I64x2(std::uint64_t a) : v(_mm_set1_epi64x(static_cast<long long>(a))) {}
    // Lane arithmetic wraps modulo 2^64, the same as the scalar uint64_t operations.
    friend VANTU_LANE_INLINE I64x2 operator+(I64x2 a, I64x2 b) { return _mm_add_epi64(a.v, b.v); }
    friend VANTU_LANE_INLINE I64x2 operator-(I64x2 a, I64x2 b) { return _mm_sub_epi64(a.v, b.v); }
    friend VANTU_LANE_INLINE I64x2 operator&(I64x2 a, I64x2 b) { return _mm_and_si128(a.v, b.v); }
    friend VANTU_LANE_INLINE I64x2 operator|(I64x2 a, I64x2 b) { return _mm_or_si128(a.v, b.v); }
    friend VANTU_LANE_INLINE I64x2 operator^(I64x2 a, I64x2 b) { return _mm_xor_si128(a.v, b.v); }
};
// An SSE compare yields each lane as all-ones or all-zero inside a double register. It is kept in
// its own struct so that masks and values cannot be passed for each other.
struct M64x2 { __m128d m; };
struct F64x2 {
    __m128d v;
    F64x2() = default;
    VANTU_LANE_INLINE F64x2(__m128d a) : v(a) {}
    // Broadcasts the scalar to both lanes.
    VANTU_LANE_INLINE F64x2(double a) : v(_mm_set1_pd(a)) {}
    friend VANTU_LANE_INLINE F64x2 operator+(F64x2 a, F64x2 b) { return _mm_add_pd(a.v, b.v); }
    friend VANTU_LANE_INLINE F64x2 operator-(F64x2 a, F64x2 b) { return _mm_sub_pd(a.v, b.v); }
    friend VANTU_LANE_INLINE F64x2 operator*(F64x2 a, F64x2 b) { return _mm_mul_pd(a.v, b.v); }
    friend VANTU_LANE_INLINE F64x2 operator/(F64x2 a, F64x2 b) { return _mm_div_pd(a.v, b.v); }
    // Xor with -0.0 flips only the sign bit, as IEEE negation does. So 0.0 becomes -0.0 and a NaN
    // keeps its payload.
    friend VANTU_LANE_INLINE F64x2 operator-(F64x2 a) { return _mm_xor_pd(a.v, _mm_set1_pd(-0.0)); }
};
// Ties the SSE2 value type to its mask and integer types for the generic code.
template <> struct LaneTraits<F64x2> {
    using Mask = M64x2;
    using Int = I64x2;
    static constexpr int width = 2;
};

VANTU_LANE_INLINE F64x2 sqrt_(F64x2 a) { return _mm_sqrt_pd(a.v); }
// _mm_cmplt_pd and the other two are ordered compares: a lane holding NaN gives an all-zero mask
// lane, matching the scalar forms.
VANTU_LANE_INLINE M64x2 lt(F64x2 a, F64x2 b) { return {_mm_cmplt_pd(a.v, b.v)}; }
VANTU_LANE_INLINE M64x2 le(F64x2 a, F64x2 b) { return {_mm_cmple_pd(a.v, b.v)}; }
VANTU_LANE_INLINE M64x2 eq(F64x2 a, F64x2 b) { return {_mm_cmpeq_pd(a.v, b.v)}; }
VANTU_LANE_INLINE M64x2 m_and(M64x2 a, M64x2 b) { return {_mm_and_pd(a.m, b.m)}; }
VANTU_LANE_INLINE M64x2 m_or(M64x2 a, M64x2 b) { return {_mm_or_pd(a.m, b.m)}; }
// Xor with all ones flips every bit. Because mask lanes are all-ones or all-zero, each lane's
// truth value flips.
VANTU_LANE_INLINE M64x2 m_not(M64x2 a) { return {_mm_xor_pd(a.m, _mm_castsi128_pd(_mm_set1_epi32(-1)))}; }
// movemask gathers the sign bit of each lane, and a set lane has its sign bit set.
VANTU_LANE_INLINE bool any(M64x2 a) { return _mm_movemask_pd(a.m) != 0; }
// A lane is unordered with itself only when it is NaN, and movemask turns that into bit l for lane
// l. For example, lanes (NaN, 1.0) give 1.
VANTU_LANE_INLINE unsigned nan_lanes(F64x2 a) { return static_cast<unsigned>(_mm_movemask_pd(_mm_cmpunord_pd(a.v, a.v))); }
// SSE2 has no blend instruction, so this uses (m and a) or (b and not m). It relies on each mask
// lane being all-ones or all-zero.
VANTU_LANE_INLINE F64x2 select(M64x2 m, F64x2 a, F64x2 b) {
    return _mm_or_pd(_mm_and_pd(m.m, a.v), _mm_andnot_pd(m.m, b.v));
}
// These casts only reinterpret the register; they emit no instruction.
VANTU_LANE_INLINE I64x2 as_int(F64x2 a) { return _mm_castpd_si128(a.v); }
VANTU_LANE_INLINE F64x2 as_double(I64x2 a) { return _mm_castsi128_pd(a.v); }
// Logical shifts per 64-bit lane. Unlike the scalar form, a count of 64 or more gives zero here.
template <int n> VANTU_LANE_INLINE I64x2 shl(I64x2 a) { return _mm_slli_epi64(a.v, n); }
template <int n> VANTU_LANE_INLINE I64x2 shr(I64x2 a) { return _mm_srli_epi64(a.v, n); }
// The unaligned load, so p needs no 16-byte alignment; the same holds for the stores and integer
// loads below.
template <> VANTU_LANE_INLINE F64x2 load<F64x2>(const double* p) { return _mm_loadu_pd(p); }
VANTU_LANE_INLINE void store(double* p, F64x2 a) { _mm_storeu_pd(p, a.v); }
template <> VANTU_LANE_INLINE I64x2 load_int<F64x2>(const std::uint64_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
VANTU_LANE_INLINE void store_int(std::uint64_t* p, I64x2 a) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a.v); }
// The two indices moved to general registers (not through memory, which
// would cost a store-to-load round trip per table), then one load per lane.
VANTU_LANE_INLINE F64x2 lookup(const double* table, I64x2 i) {
    // Takes the low lane's index straight into a general register.
    const auto k0 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(i.v));
    // unpackhi copies the high lane into the low position, so the same extraction reads the second
    // index.
    const auto k1 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(i.v, i.v)));
    // load_sd puts table[k0] in the low lane and zeroes the high lane. loadh then replaces the
    // high lane with table[k1].
    return _mm_loadh_pd(_mm_load_sd(table + k0), table + k1);
}

#endif  // __SSE2__

// -- AVX2, 4 lanes -----------------------------------------------------------
#if defined(__AVX2__)

struct I64x4 {
    // The AVX2 counterpart of the SSE2 integer lanes, with four 64-bit lanes; its constructors and
    // operators behave the same way.
    __m256i v;
    I64x4() = default;
    VANTU_LANE_INLINE I64x4(__m256i a) : v(a) {}
    VANTU_LANE_INLINE I64x4(std::uint64_t a) : v(_mm256_set1_epi64x(static_cast<long long>(a))) {}
    friend VANTU_LANE_INLINE I64x4 operator+(I64x4 a, I64x4 b) { return _mm256_add_epi64(a.v, b.v); }
    friend VANTU_LANE_INLINE I64x4 operator-(I64x4 a, I64x4 b) { return _mm256_sub_epi64(a.v, b.v); }
    friend VANTU_LANE_INLINE I64x4 operator&(I64x4 a, I64x4 b) { return _mm256_and_si256(a.v, b.v); }
    friend VANTU_LANE_INLINE I64x4 operator|(I64x4 a, I64x4 b) { return _mm256_or_si256(a.v, b.v); }
    friend VANTU_LANE_INLINE I64x4 operator^(I64x4 a, I64x4 b) { return _mm256_xor_si256(a.v, b.v); }
};
// Lanes are all-ones or all-zero, as _mm256_cmp_pd produces them.
struct M64x4 { __m256d m; };
struct F64x4 {
    __m256d v;
    F64x4() = default;
    VANTU_LANE_INLINE F64x4(__m256d a) : v(a) {}
    VANTU_LANE_INLINE F64x4(double a) : v(_mm256_set1_pd(a)) {}
    friend VANTU_LANE_INLINE F64x4 operator+(F64x4 a, F64x4 b) { return _mm256_add_pd(a.v, b.v); }
    friend VANTU_LANE_INLINE F64x4 operator-(F64x4 a, F64x4 b) { return _mm256_sub_pd(a.v, b.v); }
    friend VANTU_LANE_INLINE F64x4 operator*(F64x4 a, F64x4 b) { return _mm256_mul_pd(a.v, b.v); }
    friend VANTU_LANE_INLINE F64x4 operator/(F64x4 a, F64x4 b) { return _mm256_div_pd(a.v, b.v); }
    // Sign-bit flip, as in the two-lane form.
    friend VANTU_LANE_INLINE F64x4 operator-(F64x4 a) { return _mm256_xor_pd(a.v, _mm256_set1_pd(-0.0)); }
};
template <> struct LaneTraits<F64x4> {
    using Mask = M64x4;
    using Int = I64x4;
    static constexpr int width = 4;
};

VANTU_LANE_INLINE F64x4 sqrt_(F64x4 a) { return _mm256_sqrt_pd(a.v); }
// _CMP_LT_OQ is the ordered predicate: NaN lanes compare false, as in the scalar and SSE2 forms.
VANTU_LANE_INLINE M64x4 lt(F64x4 a, F64x4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_LT_OQ)}; }
VANTU_LANE_INLINE M64x4 le(F64x4 a, F64x4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_LE_OQ)}; }
VANTU_LANE_INLINE M64x4 eq(F64x4 a, F64x4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_EQ_OQ)}; }
VANTU_LANE_INLINE M64x4 m_and(M64x4 a, M64x4 b) { return {_mm256_and_pd(a.m, b.m)}; }
VANTU_LANE_INLINE M64x4 m_or(M64x4 a, M64x4 b) { return {_mm256_or_pd(a.m, b.m)}; }
// Flips each all-ones or all-zero lane by xor with all ones.
VANTU_LANE_INLINE M64x4 m_not(M64x4 a) { return {_mm256_xor_pd(a.m, _mm256_castsi256_pd(_mm256_set1_epi32(-1)))}; }
// One sign bit per lane; nonzero means at least one lane is set.
VANTU_LANE_INLINE bool any(M64x4 a) { return _mm256_movemask_pd(a.m) != 0; }
// Unordered with itself is true only for NaN; bit l of the result stands for lane l.
VANTU_LANE_INLINE unsigned nan_lanes(F64x4 a) {
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(a.v, a.v, _CMP_UNORD_Q)));
}
// blendv picks by the sign bit of each mask lane. With b first and a second, set lanes take a.
VANTU_LANE_INLINE F64x4 select(M64x4 m, F64x4 a, F64x4 b) { return _mm256_blendv_pd(b.v, a.v, m.m); }
VANTU_LANE_INLINE I64x4 as_int(F64x4 a) { return _mm256_castpd_si256(a.v); }
VANTU_LANE_INLINE F64x4 as_double(I64x4 a) { return _mm256_castsi256_pd(a.v); }
template <int n> VANTU_LANE_INLINE I64x4 shl(I64x4 a) { return _mm256_slli_epi64(a.v, n); }
template <int n> VANTU_LANE_INLINE I64x4 shr(I64x4 a) { return _mm256_srli_epi64(a.v, n); }
template <> VANTU_LANE_INLINE F64x4 load<F64x4>(const double* p) { return _mm256_loadu_pd(p); }
VANTU_LANE_INLINE void store(double* p, F64x4 a) { _mm256_storeu_pd(p, a.v); }
template <> VANTU_LANE_INLINE I64x4 load_int<F64x4>(const std::uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
VANTU_LANE_INLINE void store_int(std::uint64_t* p, I64x4 a) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), a.v); }
// The scale 8 is the size of a double, so each index counts elements as in table[i]. The base
// comes before the indices here, unlike the AVX-512 gather.
VANTU_LANE_INLINE F64x4 lookup(const double* table, I64x4 i) { return _mm256_i64gather_pd(table, i.v, 8); }

#endif  // __AVX2__

// -- AVX-512, 8 lanes --------------------------------------------------------
#if defined(__AVX512F__)

struct I64x8 {
    __m512i v;
    I64x8() = default;
    VANTU_LANE_INLINE I64x8(__m512i a) : v(a) {}
    VANTU_LANE_INLINE I64x8(std::uint64_t a) : v(_mm512_set1_epi64(static_cast<long long>(a))) {}
    friend VANTU_LANE_INLINE I64x8 operator+(I64x8 a, I64x8 b) { return _mm512_add_epi64(a.v, b.v); }
    friend VANTU_LANE_INLINE I64x8 operator-(I64x8 a, I64x8 b) { return _mm512_sub_epi64(a.v, b.v); }
    friend VANTU_LANE_INLINE I64x8 operator&(I64x8 a, I64x8 b) { return _mm512_and_si512(a.v, b.v); }
    friend VANTU_LANE_INLINE I64x8 operator|(I64x8 a, I64x8 b) { return _mm512_or_si512(a.v, b.v); }
    friend VANTU_LANE_INLINE I64x8 operator^(I64x8 a, I64x8 b) { return _mm512_xor_si512(a.v, b.v); }
};
// AVX-512 compares produce a k-register with one bit per lane, not lane patterns. Mask operations
// below are therefore plain 8-bit integer operations.
struct M64x8 { __mmask8 m; };
struct F64x8 {
    __m512d v;
    F64x8() = default;
    VANTU_LANE_INLINE F64x8(__m512d a) : v(a) {}
    VANTU_LANE_INLINE F64x8(double a) : v(_mm512_set1_pd(a)) {}
    friend VANTU_LANE_INLINE F64x8 operator+(F64x8 a, F64x8 b) { return _mm512_add_pd(a.v, b.v); }
    friend VANTU_LANE_INLINE F64x8 operator-(F64x8 a, F64x8 b) { return _mm512_sub_pd(a.v, b.v); }
    friend VANTU_LANE_INLINE F64x8 operator*(F64x8 a, F64x8 b) { return _mm512_mul_pd(a.v, b.v); }
    friend VANTU_LANE_INLINE F64x8 operator/(F64x8 a, F64x8 b) { return _mm512_div_pd(a.v, b.v); }
    // Xor of the integer pattern with INT64_MIN, the lone sign bit, flips the sign. This uses the
    // integer xor of AVX512F, since the double-typed xor intrinsic needs AVX512DQ.
    friend VANTU_LANE_INLINE F64x8 operator-(F64x8 a) {
        return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(a.v), _mm512_set1_epi64(INT64_MIN)));
    }
};
template <> struct LaneTraits<F64x8> {
    using Mask = M64x8;
    using Int = I64x8;
    static constexpr int width = 8;
};

VANTU_LANE_INLINE F64x8 sqrt_(F64x8 a) { return _mm512_sqrt_pd(a.v); }
VANTU_LANE_INLINE M64x8 lt(F64x8 a, F64x8 b) { return {_mm512_cmp_pd_mask(a.v, b.v, _CMP_LT_OQ)}; }
VANTU_LANE_INLINE M64x8 le(F64x8 a, F64x8 b) { return {_mm512_cmp_pd_mask(a.v, b.v, _CMP_LE_OQ)}; }
VANTU_LANE_INLINE M64x8 eq(F64x8 a, F64x8 b) { return {_mm512_cmp_pd_mask(a.v, b.v, _CMP_EQ_OQ)}; }
// The `&` and `|` promote to int, so the result is narrowed back to the 8-bit mask.
VANTU_LANE_INLINE M64x8 m_and(M64x8 a, M64x8 b) { return {static_cast<__mmask8>(a.m & b.m)}; }
VANTU_LANE_INLINE M64x8 m_or(M64x8 a, M64x8 b) { return {static_cast<__mmask8>(a.m | b.m)}; }
// `~` on the promoted int also sets bits above the eighth. The cast keeps only the eight lane
// bits, so each lane flips exactly.
VANTU_LANE_INLINE M64x8 m_not(M64x8 a) { return {static_cast<__mmask8>(~a.m)}; }
VANTU_LANE_INLINE bool any(M64x8 a) { return a.m != 0; }
VANTU_LANE_INLINE unsigned nan_lanes(F64x8 a) { return _mm512_cmp_pd_mask(a.v, a.v, _CMP_UNORD_Q); }
// mask_blend takes its second vector where a bit is set. Passing b then a gives a in set lanes.
VANTU_LANE_INLINE F64x8 select(M64x8 m, F64x8 a, F64x8 b) { return _mm512_mask_blend_pd(m.m, b.v, a.v); }
VANTU_LANE_INLINE I64x8 as_int(F64x8 a) { return _mm512_castpd_si512(a.v); }
VANTU_LANE_INLINE F64x8 as_double(I64x8 a) { return _mm512_castsi512_pd(a.v); }
template <int n> VANTU_LANE_INLINE I64x8 shl(I64x8 a) { return _mm512_slli_epi64(a.v, n); }
template <int n> VANTU_LANE_INLINE I64x8 shr(I64x8 a) { return _mm512_srli_epi64(a.v, n); }
template <> VANTU_LANE_INLINE F64x8 load<F64x8>(const double* p) { return _mm512_loadu_pd(p); }
VANTU_LANE_INLINE void store(double* p, F64x8 a) { _mm512_storeu_pd(p, a.v); }
template <> VANTU_LANE_INLINE I64x8 load_int<F64x8>(const std::uint64_t* p) { return _mm512_loadu_si512(p); }
VANTU_LANE_INLINE void store_int(std::uint64_t* p, I64x8 a) { _mm512_storeu_si512(p, a.v); }
// Here the index vector comes first and the table second, the reverse of the AVX2 gather; the
// scale is again 8 bytes per element.
VANTU_LANE_INLINE F64x8 lookup(const double* table, I64x8 i) { return _mm512_i64gather_pd(i.v, table, 8); }

#endif  // __AVX512F__

// -- NEON, 2 lanes (AArch64) -------------------------------------------------
#if defined(__aarch64__)

struct I64x2 {
    // NEON integer lanes are unsigned 64-bit, matching the scalar uint64_t wrap and shift rules.
    uint64x2_t v;
    I64x2() = default;
    VANTU_LANE_INLINE I64x2(uint64x2_t a) : v(a) {}
    VANTU_LANE_INLINE I64x2(std::uint64_t a) : v(vdupq_n_u64(a)) {}
    friend VANTU_LANE_INLINE I64x2 operator+(I64x2 a, I64x2 b) { return vaddq_u64(a.v, b.v); }
    friend VANTU_LANE_INLINE I64x2 operator-(I64x2 a, I64x2 b) { return vsubq_u64(a.v, b.v); }
    friend VANTU_LANE_INLINE I64x2 operator&(I64x2 a, I64x2 b) { return vandq_u64(a.v, b.v); }
    friend VANTU_LANE_INLINE I64x2 operator|(I64x2 a, I64x2 b) { return vorrq_u64(a.v, b.v); }
    friend VANTU_LANE_INLINE I64x2 operator^(I64x2 a, I64x2 b) { return veorq_u64(a.v, b.v); }
};
// NEON compares produce each lane as all-ones or all-zero in an unsigned 64-bit vector.
struct M64x2 { uint64x2_t m; };
struct F64x2 {
    float64x2_t v;
    F64x2() = default;
    VANTU_LANE_INLINE F64x2(float64x2_t a) : v(a) {}
    VANTU_LANE_INLINE F64x2(double a) : v(vdupq_n_f64(a)) {}
    friend VANTU_LANE_INLINE F64x2 operator+(F64x2 a, F64x2 b) { return vaddq_f64(a.v, b.v); }
    friend VANTU_LANE_INLINE F64x2 operator-(F64x2 a, F64x2 b) { return vsubq_f64(a.v, b.v); }
    friend VANTU_LANE_INLINE F64x2 operator*(F64x2 a, F64x2 b) { return vmulq_f64(a.v, b.v); }
    friend VANTU_LANE_INLINE F64x2 operator/(F64x2 a, F64x2 b) { return vdivq_f64(a.v, b.v); }
    // FNEG flips only the sign bit, the same IEEE negation as the other forms.
    friend VANTU_LANE_INLINE F64x2 operator-(F64x2 a) { return vnegq_f64(a.v); }
};
template <> struct LaneTraits<F64x2> {
    using Mask = M64x2;
    using Int = I64x2;
    static constexpr int width = 2;
};

VANTU_LANE_INLINE F64x2 sqrt_(F64x2 a) { return vsqrtq_f64(a.v); }
// NEON compares are false for NaN operands, matching the ordered compares elsewhere.
VANTU_LANE_INLINE M64x2 lt(F64x2 a, F64x2 b) { return {vcltq_f64(a.v, b.v)}; }
VANTU_LANE_INLINE M64x2 le(F64x2 a, F64x2 b) { return {vcleq_f64(a.v, b.v)}; }
VANTU_LANE_INLINE M64x2 eq(F64x2 a, F64x2 b) { return {vceqq_f64(a.v, b.v)}; }
VANTU_LANE_INLINE M64x2 m_and(M64x2 a, M64x2 b) { return {vandq_u64(a.m, b.m)}; }
VANTU_LANE_INLINE M64x2 m_or(M64x2 a, M64x2 b) { return {vorrq_u64(a.m, b.m)}; }
VANTU_LANE_INLINE M64x2 m_not(M64x2 a) { return {veorq_u64(a.m, vdupq_n_u64(~std::uint64_t{0}))}; }
// The across-vector maximum has no 64-bit element form, so the mask is read as four 32-bit parts.
// Any set lane makes the maximum nonzero.
VANTU_LANE_INLINE bool any(M64x2 a) { return vmaxvq_u32(vreinterpretq_u32_u64(a.m)) != 0; }
VANTU_LANE_INLINE unsigned nan_lanes(F64x2 a) {
    // All-ones where a lane equals itself, that is, where it is not NaN.
    const uint64x2_t ordered = vceqq_f64(a.v, a.v);
    // Inverting bit 0 of each lane gives 1 for NaN, which is then placed at bit l for lane l. For
    // example, (1.0, NaN) gives 0 | (1 << 1) = 2.
    return static_cast<unsigned>((~vgetq_lane_u64(ordered, 0) & 1u) | ((~vgetq_lane_u64(ordered, 1) & 1u) << 1));
}
// Bitwise select: bits come from a where mask bits are set and from b elsewhere.
VANTU_LANE_INLINE F64x2 select(M64x2 m, F64x2 a, F64x2 b) { return vbslq_f64(m.m, a.v, b.v); }
VANTU_LANE_INLINE I64x2 as_int(F64x2 a) { return vreinterpretq_u64_f64(a.v); }
VANTU_LANE_INLINE F64x2 as_double(I64x2 a) { return vreinterpretq_f64_u64(a.v); }
// The shift count must be a compile-time constant that the NEON immediate form accepts.
template <int n> VANTU_LANE_INLINE I64x2 shl(I64x2 a) { return vshlq_n_u64(a.v, n); }
template <int n> VANTU_LANE_INLINE I64x2 shr(I64x2 a) { return vshrq_n_u64(a.v, n); }
template <> VANTU_LANE_INLINE F64x2 load<F64x2>(const double* p) { return vld1q_f64(p); }
VANTU_LANE_INLINE void store(double* p, F64x2 a) { vst1q_f64(p, a.v); }
template <> VANTU_LANE_INLINE I64x2 load_int<F64x2>(const std::uint64_t* p) { return vld1q_u64(p); }
VANTU_LANE_INLINE void store_int(std::uint64_t* p, I64x2 a) { vst1q_u64(p, a.v); }
// NEON has no gather, so the two indices are stored to a local array. Each is then loaded as a
// scalar, and the pair is reloaded as one vector.
VANTU_LANE_INLINE F64x2 lookup(const double* table, I64x2 i) {
    std::uint64_t k[2];
    store_int(k, i);
    const double v[2] = {table[k[0]], table[k[1]]};
    return vld1q_f64(v);
}

#endif  // __aarch64__

// -- Operations built from the ones above, shared by every form ----------------

template <class V> using MaskOf = typename LaneTraits<V>::Mask;
// The integer-lane and mask types of a value type, so the generic helpers below work for every
// form.
template <class V> using IntOf = typename LaneTraits<V>::Int;

// Clearing the sign bit gives |a| for every input: -0.0 becomes 0.0 and NaN stays NaN.
template <class V> VANTU_LANE_INLINE V abs_(V a) {
    return as_double(as_int(a) & IntOf<V>(0x7fffffffffffffffull));
}
// The sign bit of `s` on the magnitude of `a`.
template <class V> VANTU_LANE_INLINE V copysign_(V a, V s) {
    using I = IntOf<V>;
    // Magnitude bits of a joined with the sign bit of s, so copysign_(2.0, -0.0) is -2.0. A NaN s
    // contributes only its sign.
    return as_double((as_int(a) & I(0x7fffffffffffffffull)) | (as_int(s) & I(0x8000000000000000ull)));
}
// A lane fails to equal itself only when it is NaN, so the negated equality marks exactly the NaN
// lanes.
template <class V> VANTU_LANE_INLINE MaskOf<V> is_nan(V a) { return m_not(eq(a, a)); }
// Integer lanes go through the double select by bit casts. Every form's select is bitwise or a
// plain choice, so the lanes move as bit patterns with no arithmetic on them.
template <class V> VANTU_LANE_INLINE IntOf<V> select_int(MaskOf<V> m, IntOf<V> a, IntOf<V> b) {
    return as_int(select(m, as_double(a), as_double(b)));
}
// All-ones where bit 0 of `a` is set: the bit moves to the sign of 1.0.
template <class V> VANTU_LANE_INLINE MaskOf<V> bit0_set(IntOf<V> a) {
    using I = IntOf<V>;
    // shl<63> moves bit 0 into the sign position, and or'ing 1.0's pattern makes the lane -1.0 or
    // +1.0. Comparing with 0 then yields the form's own mask type. For example, a = 5 gives -1.0 <
    // 0 (set) and a = 4 gives 1.0 (clear).
    return lt(V(as_double(shl<63>(a) | I(0x3ff0000000000000ull))), V(0.0));
}

}  // namespace vantu::math::VANTU_MATH_FORM
