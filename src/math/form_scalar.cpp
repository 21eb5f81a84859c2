// The scalar forms: the generic definitions instantiated for double.
#define VANTU_MATH_FORM base
#include "math/forms.hpp"

namespace vantu::math {

// Each entry of the table becomes a public scalar function that calls the generic definition with
// plain double as its lane type.
#define VANTU_MATH_DEFINE(name) \
    double name(double x) { return base::v_##name(x); }
VANTU_MATH_UNARY(VANTU_MATH_DEFINE)
#undef VANTU_MATH_DEFINE
#define VANTU_MATH_DEFINE(name) \
    double name(double a, double b) { return base::v_##name(a, b); }
VANTU_MATH_BINARY(VANTU_MATH_DEFINE)
#undef VANTU_MATH_DEFINE

namespace form_scalar {
// With double as the lane type the width is 1, so apply_lanes' main loop covers every element and
// its padded tail never runs.
void apply(Fn fn, const double* x, double* y, std::size_t n) { base::apply_form<double>(fn, x, y, n); }
void apply(Fn2 fn, const double* a, const double* b, double* out, std::size_t n) {
    base::apply_form<double>(fn, a, b, out, n);
}
VectorFn vector_fn(Fn fn) { return base::vector_fn<double>(fn); }
VectorFn2 vector_fn(Fn2 fn) { return base::vector_fn<double>(fn); }
}  // namespace form_scalar

}  // namespace vantu::math
