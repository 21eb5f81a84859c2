// The two-lane form: SSE2 (the x86-64 baseline) or NEON (AArch64).
#define VANTU_MATH_FORM base
#include "math/forms.hpp"

namespace vantu::math::form_x2 {
void apply(Fn fn, const double* x, double* y, std::size_t n) { base::apply_form<base::F64x2>(fn, x, y, n); }
void apply(Fn2 fn, const double* a, const double* b, double* out, std::size_t n) {
    base::apply_form<base::F64x2>(fn, a, b, out, n);
}
VectorFn vector_fn(Fn fn) { return base::vector_fn<base::F64x2>(fn); }
VectorFn2 vector_fn(Fn2 fn) { return base::vector_fn<base::F64x2>(fn); }
}  // namespace vantu::math::form_x2
