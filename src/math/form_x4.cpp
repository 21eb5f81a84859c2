// The four-lane form: AVX2. This file alone is compiled with -mavx2; the
// dispatcher calls it only where the CPU has AVX2.
#if defined(__x86_64__)
#define VANTU_MATH_FORM avx2
#include "math/forms.hpp"

namespace vantu::math::form_x4 {
void apply(Fn fn, const double* x, double* y, std::size_t n) { avx2::apply_form<avx2::F64x4>(fn, x, y, n); }
void apply(Fn2 fn, const double* a, const double* b, double* out, std::size_t n) {
    avx2::apply_form<avx2::F64x4>(fn, a, b, out, n);
}
VectorFn vector_fn(Fn fn) { return avx2::vector_fn<avx2::F64x4>(fn); }
VectorFn2 vector_fn(Fn2 fn) { return avx2::vector_fn<avx2::F64x4>(fn); }
}  // namespace vantu::math::form_x4
#endif
