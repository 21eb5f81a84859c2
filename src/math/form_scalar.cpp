// The scalar forms: the generic definitions instantiated for double.
#define VANTU_MATH_FORM base
#include "math/forms.hpp"

namespace vantu::math {

#define VANTU_MATH_DEFINE(name) \
    double name(double x) { return base::v_##name(x); }
VANTU_MATH_UNARY(VANTU_MATH_DEFINE)
#undef VANTU_MATH_DEFINE

namespace form_scalar {
void apply(Fn fn, const double* x, double* y, std::size_t n) { base::apply_form<double>(fn, x, y, n); }
}  // namespace form_scalar

}  // namespace vantu::math
