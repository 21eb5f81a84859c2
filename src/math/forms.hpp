// The array loop of one vector form, included by each per-form source after
// it has named its instruction set (VANTU_MATH_FORM) and picked its lane type.
#pragma once

#include "math/elementary.hpp"
#include "math/kernels.hpp"

namespace vantu::math::VANTU_MATH_FORM {

template <class V, class F> inline void apply_lanes(F f, const double* x, double* y, std::size_t n) {
    constexpr std::size_t W = LaneTraits<V>::width;
    std::size_t i = 0;
    for (; i + W <= n; i += W) store(y + i, f(load<V>(x + i)));
    if (i < n) {       // the tail through a padded vector; the padding lanes are discarded
        double in[W] = {}, out[W];
        for (std::size_t j = 0; i + j < n; ++j) in[j] = x[i + j];
        store(out, f(load<V>(in)));
        for (std::size_t j = 0; i + j < n; ++j) y[i + j] = out[j];
    }
}

template <class V, class F>
inline void apply_lanes2(F f, const double* a, const double* b, double* out, std::size_t n) {
    constexpr std::size_t W = LaneTraits<V>::width;
    std::size_t i = 0;
    for (; i + W <= n; i += W) store(out + i, f(load<V>(a + i), load<V>(b + i)));
    if (i < n) {
        double in_a[W] = {}, in_b[W] = {}, res[W];
        for (std::size_t j = 0; i + j < n; ++j) {
            in_a[j] = a[i + j];
            in_b[j] = b[i + j];
        }
        store(res, f(load<V>(in_a), load<V>(in_b)));
        for (std::size_t j = 0; i + j < n; ++j) out[i + j] = res[j];
    }
}

template <class V> inline void apply_form(Fn fn, const double* x, double* y, std::size_t n) {
    switch (fn) {
#define VANTU_MATH_CASE(name) \
    case Fn::name: return apply_lanes<V>([](V v) { return v_##name(v); }, x, y, n);
        VANTU_MATH_UNARY(VANTU_MATH_CASE)
#undef VANTU_MATH_CASE
    }
}

template <class V> inline void apply_form(Fn2 fn, const double* a, const double* b, double* out, std::size_t n) {
    switch (fn) {
#define VANTU_MATH_CASE(name) \
    case Fn2::name: return apply_lanes2<V>([](V u, V v) { return v_##name(u, v); }, a, b, out, n);
        VANTU_MATH_BINARY(VANTU_MATH_CASE)
#undef VANTU_MATH_CASE
    }
}

// Exactly one vector of the form's lanes, loaded whole before the result is
// stored whole (so `y` may be `x`): what lane code calls once per block, with
// no loop, tail or switch between the call and the function. Returns the
// lanes whose result is NaN.
template <class V> VANTU_LANE_INLINE unsigned store_result(double* y, V r) {
    store(y, r);
    return nan_lanes(r);
}

template <class V, Fn fn> unsigned one_vector(const double* x, double* y) {
    switch (fn) {
#define VANTU_MATH_CASE(name) \
    case Fn::name: return store_result(y, v_##name(load<V>(x)));
        VANTU_MATH_UNARY(VANTU_MATH_CASE)
#undef VANTU_MATH_CASE
    }
    return 0;
}

template <class V, Fn2 fn> unsigned one_vector(const double* a, const double* b, double* out) {
    switch (fn) {
#define VANTU_MATH_CASE(name) \
    case Fn2::name: return store_result(out, v_##name(load<V>(a), load<V>(b)));
        VANTU_MATH_BINARY(VANTU_MATH_CASE)
#undef VANTU_MATH_CASE
    }
    return 0;
}

template <class V> inline VectorFn vector_fn(Fn fn) {
    switch (fn) {
#define VANTU_MATH_CASE(name) \
    case Fn::name: return &one_vector<V, Fn::name>;
        VANTU_MATH_UNARY(VANTU_MATH_CASE)
#undef VANTU_MATH_CASE
    }
    return nullptr;
}

template <class V> inline VectorFn2 vector_fn(Fn2 fn) {
    switch (fn) {
#define VANTU_MATH_CASE(name) \
    case Fn2::name: return &one_vector<V, Fn2::name>;
        VANTU_MATH_BINARY(VANTU_MATH_CASE)
#undef VANTU_MATH_CASE
    }
    return nullptr;
}

}  // namespace vantu::math::VANTU_MATH_FORM
