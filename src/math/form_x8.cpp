// The eight-lane form: AVX-512F. This file alone is compiled with -mavx512f;
// the dispatcher calls it only where the CPU has AVX-512F.
#if defined(__x86_64__)
#define VANTU_MATH_FORM avx512
#include "math/forms.hpp"

namespace vantu::math::form_x8 {
void apply(Fn fn, const double* x, double* y, std::size_t n) { avx512::apply_form<avx512::F64x8>(fn, x, y, n); }
void apply(Fn2 fn, const double* a, const double* b, double* out, std::size_t n) {
    avx512::apply_form<avx512::F64x8>(fn, a, b, out, n);
}
VectorFn vector_fn(Fn fn) { return avx512::vector_fn<avx512::F64x8>(fn); }
VectorFn2 vector_fn(Fn2 fn) { return avx512::vector_fn<avx512::F64x8>(fn); }
}  // namespace vantu::math::form_x8
#endif
