// The system's own elementary functions: the scalar forms, and the same
// functions over arrays in each vector form (2, 4 or 8 lanes). Every form of
// a function returns the same bits for the same argument, on every CPU and
// on x86-64 and AArch64 alike (NaN results excepted from the sign and payload
// of the NaN); kernels.hpp holds the one definition each form instantiates.
#pragma once

#include <cstddef>

namespace vantu::math {

// Every function of one argument, in one table.
#define VANTU_MATH_UNARY(X) \
    X(exp) X(expm1) X(log) X(log2) X(log10) X(log1p) X(sin) X(cos) X(tan) \
    X(atan) X(asin) X(acos) X(sinh) X(cosh) X(tanh) X(asinh) X(acosh) X(atanh) X(cbrt) \
    X(erf) X(erfc) X(lgamma) X(tgamma)

// Every function of two arguments.
#define VANTU_MATH_BINARY(X) X(atan2) X(hypot) X(pow) X(fmod)

enum class Fn {
#define VANTU_MATH_ENUM(name) name,
    VANTU_MATH_UNARY(VANTU_MATH_ENUM)
#undef VANTU_MATH_ENUM
};

inline constexpr Fn all_fns[] = {
#define VANTU_MATH_LIST(name) Fn::name,
    VANTU_MATH_UNARY(VANTU_MATH_LIST)
#undef VANTU_MATH_LIST
};

enum class Fn2 {
#define VANTU_MATH_ENUM(name) name,
    VANTU_MATH_BINARY(VANTU_MATH_ENUM)
#undef VANTU_MATH_ENUM
};

inline constexpr Fn2 all_fn2s[] = {
#define VANTU_MATH_LIST(name) Fn2::name,
    VANTU_MATH_BINARY(VANTU_MATH_LIST)
#undef VANTU_MATH_LIST
};

const char* fn_name(Fn fn);
const char* fn_name(Fn2 fn);

// The scalar forms.
#define VANTU_MATH_DECLARE(name) double name(double x);
VANTU_MATH_UNARY(VANTU_MATH_DECLARE)
#undef VANTU_MATH_DECLARE
#define VANTU_MATH_DECLARE(name) double name(double a, double b);
VANTU_MATH_BINARY(VANTU_MATH_DECLARE)
#undef VANTU_MATH_DECLARE

// A form is its lane count: 1 (the scalar form), 2 (SSE2 or NEON), 4 (AVX2),
// 8 (AVX-512).
enum class Form { scalar = 1, x2 = 2, x4 = 4, x8 = 8 };

inline constexpr Form all_forms[] = {Form::scalar, Form::x2, Form::x4, Form::x8};

// Whether this build has the form and the running CPU can execute it.
bool form_available(Form form);

// The widest available form.
Form widest_form();

// y[i] = fn(x[i]) for i < n in the given form (x and y may be the same
// array). Returns false, touching nothing, when the form is not available.
bool apply(Fn fn, Form form, const double* x, double* y, std::size_t n);

// out[i] = fn(a[i], b[i]) for i < n, likewise.
bool apply(Fn2 fn, Form form, const double* a, const double* b, double* out, std::size_t n);

// One vector of a form: y[l] = fn(x[l]) for every lane l < the form's lane
// count, the same bits as `apply` (x and y may be the same array), returning
// the lanes whose result is NaN (bit l for lane l), where the sign of the NaN
// may differ between forms. For callers that hold exactly one vector and
// would pay for apply's loop.
using VectorFn = unsigned (*)(const double* x, double* y);
using VectorFn2 = unsigned (*)(const double* a, const double* b, double* out);

// The form's one-vector entry, or null when the form is not available.
VectorFn vector_fn(Fn fn, Form form);
VectorFn2 vector_fn(Fn2 fn, Form form);

}  // namespace vantu::math
