// Form selection: which forms this build has and the running CPU executes.
#include "math/elementary.hpp"

namespace vantu::math {

namespace form_scalar {
// Each form's entries are defined in that form's own source; x4 and x8 are declared only on
// x86-64, the only target where their sources compile anything.
void apply(Fn fn, const double* x, double* y, std::size_t n);
void apply(Fn2 fn, const double* a, const double* b, double* out, std::size_t n);
VectorFn vector_fn(Fn fn);
VectorFn2 vector_fn(Fn2 fn);
}  // namespace form_scalar
namespace form_x2 {
void apply(Fn fn, const double* x, double* y, std::size_t n);
void apply(Fn2 fn, const double* a, const double* b, double* out, std::size_t n);
VectorFn vector_fn(Fn fn);
VectorFn2 vector_fn(Fn2 fn);
}  // namespace form_x2
#if defined(__x86_64__)
namespace form_x4 {
void apply(Fn fn, const double* x, double* y, std::size_t n);
void apply(Fn2 fn, const double* a, const double* b, double* out, std::size_t n);
VectorFn vector_fn(Fn fn);
VectorFn2 vector_fn(Fn2 fn);
}  // namespace form_x4
namespace form_x8 {
void apply(Fn fn, const double* x, double* y, std::size_t n);
void apply(Fn2 fn, const double* a, const double* b, double* out, std::size_t n);
VectorFn vector_fn(Fn fn);
VectorFn2 vector_fn(Fn2 fn);
}  // namespace form_x8
#endif

// The cases are generated from the same VANTU_MATH_UNARY table as the enum, so every Fn gets its
// own name; "?" is reached only by a value outside that list.
const char* fn_name(Fn fn) {
    switch (fn) {
#define VANTU_MATH_NAME(name) \
    case Fn::name: return #name;
        VANTU_MATH_UNARY(VANTU_MATH_NAME)
#undef VANTU_MATH_NAME
    }
    return "?";
}

const char* fn_name(Fn2 fn) {
    switch (fn) {
#define VANTU_MATH_NAME(name) \
    case Fn2::name: return #name;
        VANTU_MATH_BINARY(VANTU_MATH_NAME)
#undef VANTU_MATH_NAME
    }
    return "?";
}

// Scalar and x2 need nothing beyond the baseline, so they are always available; x4 and x8 ask the
// running CPU for AVX2 or AVX-512F on every call, and elsewhere they are never available.
bool form_available(Form form) {
    switch (form) {
    case Form::scalar:
    case Form::x2: return true;
#if defined(__x86_64__)
    case Form::x4: return __builtin_cpu_supports("avx2");
    case Form::x8: return __builtin_cpu_supports("avx512f");
#else
    case Form::x4:
    case Form::x8: return false;
#endif
    }
    return false;
}

// x2 is always available, so the loop returns x2 at the latest; for example, a CPU with AVX2 but
// not AVX-512F gets x4.
Form widest_form() {
    constexpr Form all_forms_widest_first[] = {Form::x8, Form::x4, Form::x2};
    for (Form f : all_forms_widest_first)
        if (form_available(f)) return f;
    return Form::scalar;
}

namespace {

// The arguments of apply, handed to the form's own loop.
template <class F> F form_vector_fn(Form form, auto fn) {
    // Availability is checked before the switch, so a pointer into code compiled for AVX2 or
    // AVX-512F is never returned on a CPU without it. The overload of the form's vector_fn is
    // chosen by fn's type, Fn or Fn2, and F is the matching pointer type.
    if (!form_available(form)) return nullptr;
    switch (form) {
    case Form::scalar: return form_scalar::vector_fn(fn);
    case Form::x2: return form_x2::vector_fn(fn);
#if defined(__x86_64__)
    case Form::x4: return form_x4::vector_fn(fn);
    case Form::x8: return form_x8::vector_fn(fn);
#else
    default: return nullptr;
#endif
    }
    return nullptr;
}

// The arguments are forwarded unchanged to the form's apply overload. An unavailable form returns
// false before any array is read or written.
template <class... Args> bool run_form(Form form, Args... args) {
    if (!form_available(form)) return false;
    switch (form) {
    case Form::scalar: form_scalar::apply(args...); return true;
    case Form::x2: form_x2::apply(args...); return true;
#if defined(__x86_64__)
    case Form::x4: form_x4::apply(args...); return true;
    case Form::x8: form_x8::apply(args...); return true;
#else
    default: return false;
#endif
    }
    return false;
}

}  // namespace

bool apply(Fn fn, Form form, const double* x, double* y, std::size_t n) { return run_form(form, fn, x, y, n); }

bool apply(Fn2 fn, Form form, const double* a, const double* b, double* out, std::size_t n) {
    return run_form(form, fn, a, b, out, n);
}

VectorFn vector_fn(Fn fn, Form form) { return form_vector_fn<VectorFn>(form, fn); }
VectorFn2 vector_fn(Fn2 fn, Form form) { return form_vector_fn<VectorFn2>(form, fn); }

}  // namespace vantu::math
