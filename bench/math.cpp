// Hand-run benchmark of the elementary functions: nanoseconds per value of
// the C library's scalar function, of our scalar form, and of each vector
// form this machine runs, over 4096 arguments (pairs for the functions of two
// arguments) in each function's usual range.
// Prints one row per function with the ratios to the C library.
//
// Usage: bench_math [seconds per measurement, default 0.2]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "math/elementary.hpp"

#include "cpu_time.hpp"

using namespace vantu;

namespace {

using bench::ns_per_value;

// One function of one argument: its C library counterpart, the argument range [lo, hi], and
// whether arguments are drawn log-uniformly. With log_scale, main draws uniformly in [ln lo, ln
// hi] and exponentiates, so for log over 1e-3..1e3 each decade gets about a sixth of the 4096
// arguments instead of almost all landing above 100.
struct Case {
    math::Fn fn;
    double (*libc)(double);
    double lo, hi;
    bool log_scale;
};

// The std functions are overloaded for float, double and long double; each wrapper is one plain
// double function whose address fits Case::libc.
double libc_exp(double x) { return std::exp(x); }
double libc_expm1(double x) { return std::expm1(x); }
double libc_log(double x) { return std::log(x); }
double libc_log2(double x) { return std::log2(x); }
double libc_log10(double x) { return std::log10(x); }
double libc_log1p(double x) { return std::log1p(x); }
double libc_sin(double x) { return std::sin(x); }
double libc_cos(double x) { return std::cos(x); }
double libc_tan(double x) { return std::tan(x); }
double libc_atan(double x) { return std::atan(x); }
double libc_asin(double x) { return std::asin(x); }
double libc_acos(double x) { return std::acos(x); }
double libc_sinh(double x) { return std::sinh(x); }
double libc_cosh(double x) { return std::cosh(x); }
double libc_tanh(double x) { return std::tanh(x); }
double libc_asinh(double x) { return std::asinh(x); }
double libc_acosh(double x) { return std::acosh(x); }
double libc_atanh(double x) { return std::atanh(x); }
double libc_cbrt(double x) { return std::cbrt(x); }
double libc_erf(double x) { return std::erf(x); }
double libc_erfc(double x) { return std::erfc(x); }
double libc_lgamma(double x) { return std::lgamma(x); }
double libc_tgamma(double x) { return std::tgamma(x); }

// The ranges keep every argument inside its function's domain: acosh starts at 1, atanh stays
// within ±0.99, and lgamma and tgamma start at 0.01.
const Case kCases[] = {
    {math::Fn::exp, libc_exp, -20.0, 20.0, false},     {math::Fn::expm1, libc_expm1, -20.0, 20.0, false},
    {math::Fn::log, libc_log, 1e-3, 1e3, true},        {math::Fn::log2, libc_log2, 1e-3, 1e3, true},
    {math::Fn::log10, libc_log10, 1e-3, 1e3, true},    {math::Fn::log1p, libc_log1p, -0.5, 10.0, false},
    {math::Fn::sin, libc_sin, -10.0, 10.0, false},     {math::Fn::cos, libc_cos, -10.0, 10.0, false},
    {math::Fn::tan, libc_tan, -10.0, 10.0, false},     {math::Fn::atan, libc_atan, -10.0, 10.0, false},
    {math::Fn::asin, libc_asin, -1.0, 1.0, false},     {math::Fn::acos, libc_acos, -1.0, 1.0, false},
    {math::Fn::sinh, libc_sinh, -10.0, 10.0, false},   {math::Fn::cosh, libc_cosh, -10.0, 10.0, false},
    {math::Fn::tanh, libc_tanh, -5.0, 5.0, false},     {math::Fn::asinh, libc_asinh, -10.0, 10.0, false},
    {math::Fn::acosh, libc_acosh, 1.0, 100.0, true},   {math::Fn::atanh, libc_atanh, -0.99, 0.99, false},
    {math::Fn::cbrt, libc_cbrt, -100.0, 100.0, false},   {math::Fn::erf, libc_erf, -4.0, 4.0, false},
    {math::Fn::erfc, libc_erfc, -4.0, 10.0, false},    {math::Fn::lgamma, libc_lgamma, 0.01, 100.0, true},
    {math::Fn::tgamma, libc_tgamma, 0.01, 100.0, true},
};

// A function of two arguments, each drawn independently and uniformly from its own range, with no
// log scale.
struct Case2 {
    math::Fn2 fn;
    double (*libc)(double, double);
    double a_lo, a_hi, b_lo, b_hi;
};

double libc_atan2(double a, double b) { return std::atan2(a, b); }
double libc_hypot(double a, double b) { return std::hypot(a, b); }
double libc_pow(double a, double b) { return std::pow(a, b); }
double libc_fmod(double a, double b) { return std::fmod(a, b); }

// The pow base is kept positive so every result is real, and the fmod divisor starts at 0.5, away
// from zero.
const Case2 kCases2[] = {
    {math::Fn2::atan2, libc_atan2, -10.0, 10.0, -10.0, 10.0}, {math::Fn2::hypot, libc_hypot, -10.0, 10.0, -10.0, 10.0},
    {math::Fn2::pow, libc_pow, 0.01, 10.0, -10.0, 10.0},      {math::Fn2::fmod, libc_fmod, -100.0, 100.0, 0.5, 10.0},
};

// Prints the C library's time, then each form's time, then the ratios t_libc / t. With libc at 10
// ns and a form at 4 ns the ratio is 2.50x, so above 1 means our form is faster.
void print_row(const char* name, double t_libc, const std::vector<double>& times) {
    std::printf("%-6s %8.2f", name, t_libc);
    for (double t : times) std::printf(" %8.2f", t);
    std::printf("  ");
    for (double t : times) std::printf(" %5.2fx", t_libc / t);
    std::printf("\n");
}

}  // namespace

// ns per value of `run(form)` in every form the machine has, narrowest first.
template <class Run> std::vector<double> form_times(std::size_t n, double seconds, Run run) {
    // Walks all_forms with the same availability test that main's header uses, so each time lands
    // under its heading.
    std::vector<double> times;
    for (math::Form form : math::all_forms)
        if (math::form_available(form)) times.push_back(ns_per_value([&] { run(form); }, n, seconds));
    return times;
}

int main(int argc, char** argv) {
    // ns_per_value splits this budget into five runs and keeps the best. With 0, each run calls
    // its body exactly once, because the loop is do-while.
    double seconds = argc > 1 ? std::atof(argv[1]) : 0.2;
    constexpr std::size_t n = 4096;
    // A fixed seed draws the same arguments every time the program runs, so rows can be compared
    // across runs.
    std::mt19937_64 rng(7);
    std::printf("%-6s %8s %8s", "fn", "libc ns", "ours 1");
    for (math::Form form : math::all_forms)
        if (form != math::Form::scalar && math::form_available(form)) std::printf(" %7s%d", "ours ", static_cast<int>(form));
    std::printf("   ratios libc / ours (1");
    for (math::Form form : math::all_forms)
        if (form != math::Form::scalar && math::form_available(form)) std::printf(", %d", static_cast<int>(form));
    std::printf(")\n");
    for (const Case& c : kCases) {
        std::uniform_real_distribution<double> dist(c.log_scale ? std::log(c.lo) : c.lo,
                                                    c.log_scale ? std::log(c.hi) : c.hi);
        std::vector<double> x(n), y(n);
        for (double& v : x) v = c.log_scale ? std::exp(dist(rng)) : dist(rng);
        // Each timed body adds its last result into a volatile sink, so the compiler cannot drop
        // the loop as unused work.
        volatile double sink = 0;
        double t_libc = ns_per_value([&] {
            for (std::size_t i = 0; i < n; ++i) y[i] = c.libc(x[i]);
            sink = sink + y[n - 1];
        }, n, seconds);
        // math::apply evaluates the whole array in one call per form, while the C library loop
        // above calls once per value.
        print_row(math::fn_name(c.fn), t_libc, form_times(n, seconds, [&](math::Form form) {
            math::apply(c.fn, form, x.data(), y.data(), n);
            sink = sink + y[n - 1];
        }));
    }
    // The same measurement for the functions of two arguments, with both arrays filled before any
    // timing starts.
    for (const Case2& c : kCases2) {
        std::uniform_real_distribution<double> da(c.a_lo, c.a_hi), db(c.b_lo, c.b_hi);
        std::vector<double> a(n), b(n), y(n);
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = da(rng);
            b[i] = db(rng);
        }
        volatile double sink = 0;
        double t_libc = ns_per_value([&] {
            for (std::size_t i = 0; i < n; ++i) y[i] = c.libc(a[i], b[i]);
            sink = sink + y[n - 1];
        }, n, seconds);
        print_row(math::fn_name(c.fn), t_libc, form_times(n, seconds, [&](math::Form form) {
            math::apply(c.fn, form, a.data(), b.data(), y.data(), n);
            sink = sink + y[n - 1];
        }));
    }
    return 0;
}
