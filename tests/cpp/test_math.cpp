// The elementary functions (src/math): every vector form gives the scalar
// form's bits lane for lane, whatever the neighbouring lanes hold; the special
// values of C99 Annex F; and the error against values computed by mpmath
// (tests/data/math_values.inc, written by tools/math_accuracy.py, which also
// records this library's x86-64 results so that the AArch64 run of this suite
// checks the same bits on the other architecture).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "math/elementary.hpp"

namespace {

using vantu::math::all_fns;
using vantu::math::all_forms;
using vantu::math::Fn;
using vantu::math::Form;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool same_bits(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

std::string hex(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a", v);
    return buf;
}

std::vector<double> run(Fn fn, Form form, const std::vector<double>& x) {
    std::vector<double> y(x.size());
    EXPECT_TRUE(vantu::math::apply(fn, form, x.data(), y.data(), x.size()));
    return y;
}

// Every available form against the scalar form on the same arguments.
void expect_forms_agree(Fn fn, const std::vector<double>& x) {
    std::vector<double> want(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        std::vector<double> one{x[i]};
        want[i] = run(fn, Form::scalar, one)[0];
    }
    for (Form form : all_forms) {
        if (!vantu::math::form_available(form)) continue;
        std::vector<double> got = run(fn, form, x);
        int reported = 0;
        for (std::size_t i = 0; i < x.size() && reported < 5; ++i)
            if (!same_bits(got[i], want[i])) {
                ADD_FAILURE() << vantu::math::fn_name(fn) << " form " << static_cast<int>(form) << " lane "
                              << i % static_cast<int>(form) << ": x=" << hex(x[i]) << " got " << hex(got[i])
                              << " want " << hex(want[i]);
                ++reported;
            }
    }
}

// Arguments of every kind: random bit patterns (NaN, infinities, subnormals,
// huge and tiny values), the interesting range, and near multiples of pi/2.
std::vector<double> mixed_arguments(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> wide(-800.0, 800.0), unit(0.0, 2.0);
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        switch (i % 4) {
        case 0: x[i] = std::bit_cast<double>(rng()); break;
        case 1: x[i] = wide(rng); break;
        case 2: x[i] = unit(rng) - 1.0; break;
        default: x[i] = std::nearbyint(wide(rng) * 1e3) * (M_PI / 2); break;
        }
    }
    return x;
}

TEST(MathForms, AgreeWithScalarOnRandomArguments) {
    // An odd count exercises the padded tail of every form.
    std::vector<double> x = mixed_arguments(20001, 21);
    for (Fn fn : all_fns) expect_forms_agree(fn, x);
}

// One special value in one lane, ordinary values in the others, for every lane
// position; then huge trigonometric arguments beside small ones, the case that
// takes one lane through the slow reduction.
TEST(MathForms, OneLaneSpecialOrHugeLeavesTheOthersAlone) {
    const double specials[] = {0.0,     -0.0,    kInf,          -kInf,   kNaN,    -1.0,  1.0,
                               0x1p-1074, -0x1p-1074, 0x1p-1022, 1e300,   -1e300, 0x1.fffffffffffffp+1023,
                               1e22,    0x1p20,  -0x1p20,       1048575.9, 710.0, -746.0, 709.7827128933840};
    const double ordinary[] = {0.3, -1.7, 2.5, 0.001, -0.6, 3.9, 0.75, -2.2};
    std::vector<double> x;
    for (double s : specials)
        for (int pos = 0; pos < 8; ++pos)
            for (int lane = 0; lane < 8; ++lane) x.push_back(lane == pos ? s : ordinary[lane]);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> small(-3.0, 3.0), exponent(20.0, 1023.0);
    for (int i = 0; i < 4000; ++i)
        x.push_back(i % 3 == 1 ? std::ldexp(1.0 + small(rng) / 4, static_cast<int>(exponent(rng))) : small(rng));
    for (Fn fn : all_fns) expect_forms_agree(fn, x);
}

// C99 Annex F values (and a few exact results users rely on), in every form.
struct Special {
    Fn fn;
    double x, want;
};

const Special kSpecials[] = {
    {Fn::exp, 0.0, 1.0},          {Fn::exp, -0.0, 1.0},        {Fn::exp, -kInf, 0.0},
    {Fn::exp, kInf, kInf},        {Fn::exp, kNaN, kNaN},       {Fn::exp, 710.0, kInf},
    {Fn::exp, -746.0, 0.0},       {Fn::exp, 1e-300, 1.0},      {Fn::exp, -745.0, 0x1p-1074},
    {Fn::exp, 709.782712893384, 0x1.fffffffffff2ap+1023},      {Fn::exp, 1.0, 0x1.5bf0a8b145769p+1},
    {Fn::expm1, 0.0, 0.0},        {Fn::expm1, -0.0, -0.0},     {Fn::expm1, -kInf, -1.0},
    {Fn::expm1, kInf, kInf},      {Fn::expm1, kNaN, kNaN},     {Fn::expm1, 0x1p-1074, 0x1p-1074},
    {Fn::expm1, -0x1p-1074, -0x1p-1074}, {Fn::expm1, 710.0, kInf}, {Fn::expm1, -50.0, -1.0},
    {Fn::log, 0.0, -kInf},        {Fn::log, -0.0, -kInf},      {Fn::log, 1.0, 0.0},
    {Fn::log, -1.0, kNaN},        {Fn::log, -kInf, kNaN},      {Fn::log, kInf, kInf},
    {Fn::log, kNaN, kNaN},        {Fn::log, 0x1p-1074, -0x1.74385446d71c3p+9},
    {Fn::log2, 1.0, 0.0},         {Fn::log2, 0x1p-1074, -1074.0}, {Fn::log2, 1024.0, 10.0},
    {Fn::log2, 0.5, -1.0},        {Fn::log2, 0x1p1023, 1023.0}, {Fn::log2, 0.0, -kInf},
    {Fn::log2, -2.0, kNaN},       {Fn::log2, kInf, kInf},
    {Fn::log10, 1.0, 0.0},        {Fn::log10, 10.0, 1.0},      {Fn::log10, 1000.0, 3.0},
    {Fn::log10, 1e-5, -5.0},      {Fn::log10, 0.0, -kInf},     {Fn::log10, -0.5, kNaN},
    {Fn::log1p, 0.0, 0.0},        {Fn::log1p, -0.0, -0.0},     {Fn::log1p, -1.0, -kInf},
    {Fn::log1p, -2.0, kNaN},      {Fn::log1p, -kInf, kNaN},    {Fn::log1p, kInf, kInf},
    {Fn::log1p, 0x1p-1074, 0x1p-1074}, {Fn::log1p, -0x1p-60, -0x1p-60},
    {Fn::sin, 0.0, 0.0},          {Fn::sin, -0.0, -0.0},       {Fn::sin, kInf, kNaN},
    {Fn::sin, -kInf, kNaN},       {Fn::sin, kNaN, kNaN},       {Fn::sin, -0x1p-1074, -0x1p-1074},
    {Fn::cos, 0.0, 1.0},          {Fn::cos, -0.0, 1.0},        {Fn::cos, kInf, kNaN},
    {Fn::cos, -kInf, kNaN},       {Fn::cos, 0x1p-1074, 1.0},
    {Fn::tan, 0.0, 0.0},          {Fn::tan, -0.0, -0.0},       {Fn::tan, kInf, kNaN},
    {Fn::tan, -kInf, kNaN},       {Fn::tan, 0x1p-1074, 0x1p-1074},
    // Huge arguments, values from mpmath.
    {Fn::sin, 1e22, -0x1.b453ab76bf397p-1}, {Fn::cos, 1e22, 0x1.0be2cef01c8f4p-1},
    {Fn::sin, 0x1.fffffffffffffp+1023, 0x1.452fc98b34e97p-8},
};

TEST(MathSpecialValues, FollowAnnexF) {
    for (const Special& s : kSpecials)
        for (Form form : all_forms) {
            if (!vantu::math::form_available(form)) continue;
            std::vector<double> x(static_cast<int>(form), 0.5);
            x.back() = s.x;
            double got = run(s.fn, form, x).back();
            EXPECT_TRUE(same_bits(got, s.want))
                << vantu::math::fn_name(s.fn) << "(" << hex(s.x) << ") form " << static_cast<int>(form) << ": got "
                << hex(got) << " want " << hex(s.want);
        }
}

// -- Against mpmath ----------------------------------------------------------------

struct Reference {
    Fn fn;
    double x;
    double ref_hi, ref_lo;   // the exact value to about 2^-106
    double recorded;         // this library's result on x86-64
};

const Reference kReference[] = {
#include "../data/math_values.inc"
};

// Error in units of the last place of the correctly rounded result.
double ulp_error(double got, double hi, double lo) {
    if (got == hi && lo == 0.0) return 0.0;
    int e;
    std::frexp(hi, &e);
    double ulp = std::ldexp(1.0, std::max(e - 53, -1074));
    return std::fabs((got - hi) - lo) / ulp;
}

TEST(MathAccuracy, WithinOneUlpOfMpmath) {
    double worst[std::size(all_fns)] = {};
    for (const Reference& r : kReference) {
        double got = run(r.fn, Form::scalar, {r.x})[0];
        double err = ulp_error(got, r.ref_hi, r.ref_lo);
        auto& w = worst[static_cast<int>(r.fn)];
        w = std::max(w, err);
        EXPECT_LT(err, 1.0) << vantu::math::fn_name(r.fn) << "(" << hex(r.x) << ") = " << hex(got);
    }
    for (Fn fn : all_fns) RecordProperty(vantu::math::fn_name(fn), std::to_string(worst[static_cast<int>(fn)]));
}

// The bits recorded on x86-64: on AArch64 this is the cross-architecture check.
TEST(MathAccuracy, SameBitsAsRecordedOnX86_64) {
    for (const Reference& r : kReference)
        for (Form form : all_forms) {
            if (!vantu::math::form_available(form)) continue;
            std::vector<double> x(static_cast<int>(form), r.x);
            double got = run(r.fn, form, x)[0];
            EXPECT_TRUE(same_bits(got, r.recorded))
                << vantu::math::fn_name(r.fn) << "(" << hex(r.x) << ") form " << static_cast<int>(form) << ": "
                << hex(got) << " recorded " << hex(r.recorded);
        }
}

}  // namespace
