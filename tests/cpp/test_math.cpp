// The elementary functions (src/math): every vector form gives the scalar
// form's bits lane for lane, whatever the neighbouring lanes hold; the special
// values of C99 Annex F; and the error against values computed by mpmath
// (tests/data/math_values.inc, written by tools/math_accuracy.py, which also
// records this library's x86-64 results so that the AArch64 run of this suite
// checks the same bits on the other architecture).
#include <gtest/gtest.h>

#include <algorithm>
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
using vantu::math::Fn2;
using vantu::math::Form;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Any two NaNs count as equal, whatever their sign or payload. Every other pair must match bit for
// bit, so 0.0 and -0.0 differ and a signed-zero mistake fails.
bool same_bits(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// %a prints the exact binary value, for example 1.0 as 0x1p+0, so failure messages show every bit
// of the mismatch. 64 characters hold any double in this format.
std::string hex(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a", v);
    return buf;
}

// Runs the array entry of one form over the whole input. A false return from apply is recorded as
// a failure, but the still-zero output is returned anyway, so the caller's comparisons go on and
// report the lanes too.
std::vector<double> run(Fn fn, Form form, const std::vector<double>& x) {
    std::vector<double> y(x.size());
    EXPECT_TRUE(vantu::math::apply(fn, form, x.data(), y.data(), x.size()));
    return y;
}

// The one-vector entry reports exactly the lanes whose result is NaN.
void expect_nan_lanes(unsigned reported, const double* y, std::size_t w) {
    // Bit l of the mask stands for lane l. For example, NaN results in lanes 0 and 2 of a 4-lane
    // vector give 0b101, which is 5, and the reported mask must equal that exactly.
    unsigned want = 0;
    for (std::size_t l = 0; l < w; ++l) want |= (std::isnan(y[l]) ? 1u : 0u) << l;
    EXPECT_EQ(reported, want);
}

// The same through the form's one-vector entry, a vector at a time (the
// arguments padded to whole vectors with copies of the first).
std::vector<double> run_vectors(Fn fn, Form form, const std::vector<double>& x) {
    // The numeric value of a Form is taken as its lane count. With 20001 arguments and w = 4, out
    // gets 20004 slots and in is padded with three copies of x[0], so x must not be empty.
    const std::size_t w = static_cast<std::size_t>(form);
    std::vector<double> in(x), out((x.size() + w - 1) / w * w);
    in.resize(out.size(), x[0]);
    // vector_fn may hand back an empty function. Its absence is reported once, and the `one &&`
    // loop guard then keeps the loop from calling it.
    vantu::math::VectorFn one = vantu::math::vector_fn(fn, form);
    EXPECT_TRUE(one);
    for (std::size_t i = 0; one && i < in.size(); i += w)
        expect_nan_lanes(one(in.data() + i, out.data() + i), out.data() + i, w);
    // Dropping the padded tail leaves exactly one result per real argument, in the same order as
    // x.
    out.resize(x.size());
    return out;
}

// The two-argument twin of run_vectors. Both inputs are padded to whole vectors from their own
// first element, and the output length follows a, so a and b are expected to be the same length.
std::vector<double> run_vectors2(Fn2 fn, Form form, const std::vector<double>& a, const std::vector<double>& b) {
    const std::size_t w = static_cast<std::size_t>(form);
    std::vector<double> in_a(a), in_b(b), out((a.size() + w - 1) / w * w);
    in_a.resize(out.size(), a[0]);
    in_b.resize(out.size(), b[0]);
    vantu::math::VectorFn2 one = vantu::math::vector_fn(fn, form);
    EXPECT_TRUE(one);
    for (std::size_t i = 0; one && i < out.size(); i += w)
        expect_nan_lanes(one(in_a.data() + i, in_b.data() + i, out.data() + i), out.data() + i, w);
    out.resize(a.size());
    return out;
}

// Every available form against the scalar form on the same arguments, through
// the array loop and through the one-vector entry.
void expect_forms_agree(Fn fn, const std::vector<double>& x) {
    // Each reference value comes from the scalar form on a one-element input. No other argument
    // can then share its call, and every lane is judged against a neighbour-free result.
    std::vector<double> want(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        std::vector<double> one{x[i]};
        want[i] = run(fn, Form::scalar, one)[0];
    }
    // Forms the running CPU cannot execute are skipped, so the same test passes on machines with
    // fewer vector forms.
    for (Form form : all_forms) {
        if (!vantu::math::form_available(form)) continue;
        for (bool vectors : {false, true}) {
            std::vector<double> got = vectors ? run_vectors(fn, form, x) : run(fn, form, x);
            // At most five mismatches are printed per form and path, which keeps the log readable
            // when a whole function is broken.
            int reported = 0;
            for (std::size_t i = 0; i < x.size() && reported < 5; ++i)
                if (!same_bits(got[i], want[i])) {
                    // i % lanes gives the position inside the vector that produced the value,
                    // which is what matters when one lane disturbs another.
                    ADD_FAILURE() << vantu::math::fn_name(fn) << " form " << static_cast<int>(form)
                                  << (vectors ? " one-vector" : "") << " lane " << i % static_cast<int>(form)
                                  << ": x=" << hex(x[i]) << " got " << hex(got[i]) << " want " << hex(want[i]);
                    ++reported;
                }
        }
    }
}

// Arguments of every kind: random bit patterns (NaN, infinities, subnormals,
// huge and tiny values), the interesting range, and near multiples of pi/2.
std::vector<double> mixed_arguments(std::size_t n, std::uint64_t seed) {
    // A fixed seed makes every argument list reproducible from run to run, so a reported failure
    // can be replayed.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> wide(-800.0, 800.0), unit(0.0, 2.0);
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The four kinds cycle by index, so any vector of two or more lanes mixes kinds. For
        // instance, a 4-lane vector starting at a multiple of 4 holds one of each kind.
        switch (i % 4) {
        // Raw 64-bit patterns reach NaNs with payloads, both infinities, subnormals and the
        // extreme exponents that the ranges below never produce.
        case 0: x[i] = std::bit_cast<double>(rng()); break;
        case 1: x[i] = wide(rng); break;
        case 2: x[i] = unit(rng) - 1.0; break;
        // The integer nearbyint(w * 1000), up to about ±800000, times the double M_PI / 2 lands
        // close to multiples of pi/2. Near those points trigonometric argument reduction loses the
        // most precision.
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
    // Each value below is placed once at each of eight positions among ordinary neighbours. Their
    // signs, magnitudes and subnormals span the special-case branches of the functions.
    const double specials[] = {0.0,     -0.0,    kInf,          -kInf,   kNaN,    -1.0,  1.0,
                               0x1p-1074, -0x1p-1074, 0x1p-1022, 1e300,   -1e300, 0x1.fffffffffffffp+1023,
                               1e22,    0x1p20,  -0x1p20,       1048575.9, 710.0, -746.0, 709.7827128933840,
                               -3.0,    27.3,    171.7};
    // One ordinary value per lane, enough for the widest vector of eight lanes.
    const double ordinary[] = {0.3, -1.7, 2.5, 0.001, -0.6, 3.9, 0.75, -2.2};
    std::vector<double> x;
    // Each special yields eight groups of eight values, and every group starts at a multiple of 8,
    // so vectors of 2, 4 or 8 lanes stay aligned with the groups. For example, with 4 lanes a
    // special at position 5 lands in lane 1 of the group's second vector.
    for (double s : specials)
        for (int pos = 0; pos < 8; ++pos)
            for (int lane = 0; lane < 8; ++lane) x.push_back(lane == pos ? s : ordinary[lane]);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> small(-3.0, 3.0), exponent(20.0, 1023.0);
    // Every third value (i % 3 == 1) is 1 + small/4, a positive number between 0.25 and 1.75,
    // scaled by 2^e with e truncated into 20 through 1022. The others are small, so in most
    // vectors one or two huge lanes sit beside small ones.
    for (int i = 0; i < 4000; ++i)
        x.push_back(i % 3 == 1 ? std::ldexp(1.0 + small(rng) / 4, static_cast<int>(exponent(rng))) : small(rng));
    for (Fn fn : all_fns) expect_forms_agree(fn, x);
}

// C99 Annex F values (and a few exact results users rely on), in every form.
struct Special {
    // One argument and the exact bits expected for it. A NaN in want accepts any NaN, as same_bits
    // allows.
    Fn fn;
    double x, want;
};

// Each row is checked in every available form, so the vector special-case paths must give the
// scalar bits as well.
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
    {Fn::atan, 0.0, 0.0},         {Fn::atan, -0.0, -0.0},      {Fn::atan, kInf, 0x1.921fb54442d18p+0},
    {Fn::atan, -kInf, -0x1.921fb54442d18p+0}, {Fn::atan, kNaN, kNaN}, {Fn::atan, 1.0, 0x1.921fb54442d18p-1},
    {Fn::atan, 0x1p-1074, 0x1p-1074}, {Fn::atan, 1e300, 0x1.921fb54442d18p+0},
    {Fn::asin, 0.0, 0.0},         {Fn::asin, -0.0, -0.0},      {Fn::asin, 1.0, 0x1.921fb54442d18p+0},
    {Fn::asin, -1.0, -0x1.921fb54442d18p+0}, {Fn::asin, 1.0000000000000002, kNaN}, {Fn::asin, -kInf, kNaN},
    {Fn::asin, kNaN, kNaN},       {Fn::asin, 0.5, 0x1.0c152382d7366p-1},
    {Fn::acos, 1.0, 0.0},         {Fn::acos, -1.0, 0x1.921fb54442d18p+1}, {Fn::acos, 0.0, 0x1.921fb54442d18p+0},
    {Fn::acos, -0.0, 0x1.921fb54442d18p+0}, {Fn::acos, 2.0, kNaN}, {Fn::acos, kInf, kNaN},
    {Fn::acos, 0.5, 0x1.0c152382d7366p+0},
    {Fn::sinh, 0.0, 0.0},         {Fn::sinh, -0.0, -0.0},      {Fn::sinh, kInf, kInf},
    {Fn::sinh, -kInf, -kInf},     {Fn::sinh, kNaN, kNaN},      {Fn::sinh, 711.0, kInf},
    {Fn::sinh, -711.0, -kInf},    {Fn::sinh, 0x1p-1074, 0x1p-1074},
    {Fn::cosh, 0.0, 1.0},         {Fn::cosh, -0.0, 1.0},       {Fn::cosh, kInf, kInf},
    {Fn::cosh, -kInf, kInf},      {Fn::cosh, kNaN, kNaN},      {Fn::cosh, -711.0, kInf},
    {Fn::cosh, 710.4758600739439, 0x1.ffffffffffd3bp+1023},
    {Fn::tanh, 0.0, 0.0},         {Fn::tanh, -0.0, -0.0},      {Fn::tanh, kInf, 1.0},
    {Fn::tanh, -kInf, -1.0},      {Fn::tanh, kNaN, kNaN},      {Fn::tanh, 25.0, 1.0},
    {Fn::tanh, -0x1p-1074, -0x1p-1074},
    {Fn::asinh, 0.0, 0.0},        {Fn::asinh, -0.0, -0.0},     {Fn::asinh, kInf, kInf},
    {Fn::asinh, -kInf, -kInf},    {Fn::asinh, kNaN, kNaN},     {Fn::asinh, -0x1p-1074, -0x1p-1074},
    {Fn::asinh, 0x1.fffffffffffffp+1023, 0x1.633ce8fb9f87ep+9},
    {Fn::acosh, 1.0, 0.0},        {Fn::acosh, 0.5, kNaN},      {Fn::acosh, -kInf, kNaN},
    {Fn::acosh, kInf, kInf},      {Fn::acosh, kNaN, kNaN},     {Fn::acosh, 0x1.fffffffffffffp+1023, 0x1.633ce8fb9f87ep+9},
    {Fn::atanh, 0.0, 0.0},        {Fn::atanh, -0.0, -0.0},     {Fn::atanh, 1.0, kInf},
    {Fn::atanh, -1.0, -kInf},     {Fn::atanh, 1.0000000000000002, kNaN}, {Fn::atanh, -kInf, kNaN},
    {Fn::atanh, kNaN, kNaN},      {Fn::atanh, 0x1p-1074, 0x1p-1074},
    {Fn::cbrt, 0.0, 0.0},         {Fn::cbrt, -0.0, -0.0},      {Fn::cbrt, kInf, kInf},
    {Fn::cbrt, -kInf, -kInf},     {Fn::cbrt, kNaN, kNaN},      {Fn::cbrt, 27.0, 3.0},
    {Fn::cbrt, -0x1p-1074, -0x1p-358}, {Fn::cbrt, 1e300, 1e100}, {Fn::cbrt, -1000.0, -10.0},
    {Fn::erf, 0.0, 0.0},          {Fn::erf, -0.0, -0.0},       {Fn::erf, kInf, 1.0},
    {Fn::erf, -kInf, -1.0},       {Fn::erf, kNaN, kNaN},       {Fn::erf, 0x1p-1074, 0x1p-1074},
    {Fn::erf, -6.0, -1.0},        {Fn::erf, 1.0, 0x1.af767a741088bp-1},
    {Fn::erfc, 0.0, 1.0},         {Fn::erfc, -0.0, 1.0},       {Fn::erfc, kInf, 0.0},
    {Fn::erfc, -kInf, 2.0},       {Fn::erfc, kNaN, kNaN},      {Fn::erfc, 27.3, 0.0},
    {Fn::erfc, -6.0, 2.0},        {Fn::erfc, 26.6, 0x0.0c860a467b1a5p-1022}, {Fn::erfc, 0.5, 0x1.eb02147ce245cp-2},
    {Fn::lgamma, 1.0, 0.0},       {Fn::lgamma, 2.0, 0.0},      {Fn::lgamma, 0.0, kInf},
    {Fn::lgamma, -0.0, kInf},     {Fn::lgamma, -1.0, kInf},    {Fn::lgamma, -0x1p60, kInf},
    {Fn::lgamma, kInf, kInf},     {Fn::lgamma, -kInf, kInf},   {Fn::lgamma, kNaN, kNaN},
    {Fn::lgamma, 3.0, 0x1.62e42fefa39efp-1}, {Fn::lgamma, -0.5, 0x1.43f89a3f0edd6p+0},
    {Fn::lgamma, 0x1p-1074, 0x1.74385446d71c3p+9}, {Fn::lgamma, 0x1p60, 0x1.44b5ecf0a9650p+65},
    {Fn::lgamma, 0x1.fffffffffffffp+1023, kInf},
    {Fn::tgamma, 0.0, kInf},      {Fn::tgamma, -0.0, -kInf},   {Fn::tgamma, -1.0, kNaN},
    {Fn::tgamma, -kInf, kNaN},    {Fn::tgamma, kInf, kInf},    {Fn::tgamma, kNaN, kNaN},
    {Fn::tgamma, 1.0, 1.0},       {Fn::tgamma, 3.0, 2.0},      {Fn::tgamma, 23.0, 0x1.e77526159f06cp+69},
    {Fn::tgamma, -0.5, -0x1.c5bf891b4ef6bp+1}, {Fn::tgamma, 172.0, kInf}, {Fn::tgamma, -0x1p-1074, -kInf},
    {Fn::tgamma, -171.5, 0x0.0238ee05c879ep-1022}, {Fn::tgamma, -190.5, -0.0},
    // Huge arguments, values from mpmath.
    {Fn::sin, 1e22, -0x1.b453ab76bf397p-1}, {Fn::cos, 1e22, 0x1.0be2cef01c8f4p-1},
    {Fn::sin, 0x1.fffffffffffffp+1023, 0x1.452fc98b34e97p-8},
};

TEST(MathSpecialValues, FollowAnnexF) {
    for (const Special& s : kSpecials)
        for (Form form : all_forms) {
            if (!vantu::math::form_available(form)) continue;
            // The vector holds exactly one vector's worth of values. The argument under test sits
            // in the last lane, and the other lanes hold 0.5, a value that takes no special path.
            std::vector<double> x(static_cast<int>(form), 0.5);
            x.back() = s.x;
            double got = run(s.fn, form, x).back();
            EXPECT_TRUE(same_bits(got, s.want))
                << vantu::math::fn_name(s.fn) << "(" << hex(s.x) << ") form " << static_cast<int>(form) << ": got "
                << hex(got) << " want " << hex(s.want);
        }
}

// a is the function's first argument and b its second. As the rows show, atan2(+0, -0) is expected
// to be kPi and pow(0, -1) to be infinity.
struct Special2 {
    Fn2 fn;
    double a, b, want;
};

// Expected atan2 results in the exact quadrant and diagonal cases are written as these three
// constants.
constexpr double kPi = 0x1.921fb54442d18p+1, kHalfPi = 0x1.921fb54442d18p+0, kQuarterPi = 0x1.921fb54442d18p-1;

const Special2 kSpecials2[] = {
    {Fn2::atan2, 0.0, 0.0, 0.0},         {Fn2::atan2, -0.0, 0.0, -0.0},       {Fn2::atan2, 0.0, -0.0, kPi},
    {Fn2::atan2, -0.0, -0.0, -kPi},      {Fn2::atan2, 0.0, -1.0, kPi},        {Fn2::atan2, -0.0, -1.0, -kPi},
    {Fn2::atan2, 0.0, 1.0, 0.0},         {Fn2::atan2, -0.0, 1.0, -0.0},       {Fn2::atan2, 1.0, 0.0, kHalfPi},
    {Fn2::atan2, -1.0, -0.0, -kHalfPi},  {Fn2::atan2, 1.0, -kInf, kPi},       {Fn2::atan2, -1.0, -kInf, -kPi},
    {Fn2::atan2, 1.0, kInf, 0.0},        {Fn2::atan2, -1.0, kInf, -0.0},      {Fn2::atan2, kInf, 3.0, kHalfPi},
    {Fn2::atan2, -kInf, -3.0, -kHalfPi}, {Fn2::atan2, kInf, kInf, kQuarterPi}, {Fn2::atan2, -kInf, kInf, -kQuarterPi},
    {Fn2::atan2, kInf, -kInf, 0x1.2d97c7f3321d2p+1}, {Fn2::atan2, kNaN, 1.0, kNaN}, {Fn2::atan2, 1.0, kNaN, kNaN},
    {Fn2::atan2, 1.0, 1.0, kQuarterPi},  {Fn2::atan2, 1e-300, 1e300, 0.0},    {Fn2::atan2, 1e300, 1e-300, kHalfPi},
    {Fn2::atan2, 0x1.fffffffffffffp+1023, 0x1.fffffffffffffp+1023, kQuarterPi},
    {Fn2::atan2, 0x1p-1074, 0x1p-1074, kQuarterPi},
    {Fn2::hypot, 3.0, 4.0, 5.0},         {Fn2::hypot, -3.0, -0.0, 3.0},        {Fn2::hypot, kInf, kNaN, kInf},
    {Fn2::hypot, kNaN, -kInf, kInf},     {Fn2::hypot, kNaN, 1.0, kNaN},        {Fn2::hypot, 0.0, -0.0, 0.0},
    {Fn2::hypot, 0x1.fffffffffffffp+1023, 0x1.fffffffffffffp+1023, kInf},
    {Fn2::hypot, 0x1p-1074, 0x1p-1074, 0x1p-1074},  {Fn2::hypot, 1e300, 1e300, 0x1.0e4d50f99b211p+997},
    {Fn2::hypot, 0x1p-1070, 0x1p-1071, 0x1.2p-1070},
    {Fn2::pow, 0.0, -1.0, kInf},         {Fn2::pow, -0.0, -1.0, -kInf},        {Fn2::pow, -0.0, -2.0, kInf},
    {Fn2::pow, -0.0, -0.5, kInf},        {Fn2::pow, -0.0, 3.0, -0.0},          {Fn2::pow, -0.0, 2.0, 0.0},
    {Fn2::pow, -0.0, 0.5, 0.0},          {Fn2::pow, 0.0, -kInf, kInf},         {Fn2::pow, -1.0, kInf, 1.0},
    {Fn2::pow, -1.0, -kInf, 1.0},        {Fn2::pow, 1.0, kNaN, 1.0},           {Fn2::pow, kNaN, 0.0, 1.0},
    {Fn2::pow, kNaN, -0.0, 1.0},         {Fn2::pow, -2.0, 0.5, kNaN},          {Fn2::pow, 0.5, -kInf, kInf},
    {Fn2::pow, 2.0, -kInf, 0.0},         {Fn2::pow, 0.5, kInf, 0.0},           {Fn2::pow, 2.0, kInf, kInf},
    {Fn2::pow, -kInf, -3.0, -0.0},       {Fn2::pow, -kInf, -2.0, 0.0},         {Fn2::pow, -kInf, -0.5, 0.0},
    {Fn2::pow, -kInf, 3.0, -kInf},       {Fn2::pow, -kInf, 2.0, kInf},         {Fn2::pow, -kInf, 0.5, kInf},
    {Fn2::pow, kInf, -1.0, 0.0},         {Fn2::pow, kInf, 0.5, kInf},          {Fn2::pow, kNaN, 1.0, kNaN},
    {Fn2::pow, 2.0, kNaN, kNaN},         {Fn2::pow, -2.0, 3.0, -8.0},          {Fn2::pow, -2.0, 1024.0, kInf},
    {Fn2::pow, -2.0, 1025.0, -kInf},     {Fn2::pow, 2.0, -1074.0, 0x1p-1074},  {Fn2::pow, 2.0, -1075.0, 0.0},
    {Fn2::pow, 10.0, 308.0, 1e308},      {Fn2::pow, 10.0, -5.0, 1e-5},         {Fn2::pow, 9.0, 0.5, 3.0},
    {Fn2::pow, -1.0, 0x1p53, 1.0},       {Fn2::pow, -1.0, 0x1p53 + 2.0, 1.0},  {Fn2::pow, -1.0, 0x1p52 + 1.0, -1.0},
    {Fn2::pow, 0x1.0000000000001p+0, 0x1p60, 0x1.41c7a8814be19p+369},
    {Fn2::fmod, 0.0, 3.0, 0.0},          {Fn2::fmod, -0.0, 3.0, -0.0},         {Fn2::fmod, 1.0, 0.0, kNaN},
    {Fn2::fmod, kInf, 2.0, kNaN},        {Fn2::fmod, -kInf, kInf, kNaN},       {Fn2::fmod, 7.0, kInf, 7.0},
    {Fn2::fmod, -7.0, -kInf, -7.0},      {Fn2::fmod, kNaN, 2.0, kNaN},         {Fn2::fmod, 2.0, kNaN, kNaN},
    {Fn2::fmod, -5.5, 2.0, -1.5},        {Fn2::fmod, 5.5, -2.0, 1.5},          {Fn2::fmod, -6.0, 3.0, -0.0},
    {Fn2::fmod, 1e300, 0x1p-1074, 0.0},  {Fn2::fmod, 0x1.fffffffffffffp+1023, 3.0, 2.0},
    {Fn2::fmod, 0x1p-1060, 0x1.8p-1073, 0x1p-1074}, {Fn2::fmod, 0x1p-1074, 0x1p-1073, 0x1p-1074},
};

// The output is sized from a, and b is read for the same count, so b must be at least as long as
// a.
std::vector<double> run2(Fn2 fn, Form form, const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out(a.size());
    EXPECT_TRUE(vantu::math::apply(fn, form, a.data(), b.data(), out.data(), a.size()));
    return out;
}

TEST(MathSpecialValues, TwoArgumentsFollowAnnexF) {
    for (const Special2& s : kSpecials2)
        for (Form form : all_forms) {
            if (!vantu::math::form_available(form)) continue;
            // The filler lanes hold 0.5 and -2.0, an ordinary pair for every function, and the
            // pair under test goes in the last lane.
            std::vector<double> a(static_cast<int>(form), 0.5), b(static_cast<int>(form), -2.0);
            a.back() = s.a;
            b.back() = s.b;
            double got = run2(s.fn, form, a, b).back();
            EXPECT_TRUE(same_bits(got, s.want)) << vantu::math::fn_name(s.fn) << "(" << hex(s.a) << ", " << hex(s.b)
                                                << ") form " << static_cast<int>(form) << ": got " << hex(got);
        }
}

// Two-argument functions: every form against the scalar one, on pairs mixing
// the kinds of mixed_arguments, shuffled against each other.
TEST(MathForms, TwoArgumentFunctionsAgreeWithScalar) {
    // Different seeds give a and b different values. Both follow the same four-kind cycle, though,
    // so the shuffle below is needed to pair each kind with every other.
    std::vector<double> a = mixed_arguments(20001, 3), b = mixed_arguments(20001, 4);
    std::mt19937_64 rng(9);
    // Seeded, so the pairing is the same on every run.
    std::shuffle(b.begin(), b.end(), rng);
    // Every seventh b becomes a signed zero or infinity. Odd i gives zero and even i infinity,
    // negated when i is a multiple of 3: i = 0 gives -inf, i = 7 gives +0.0, i = 14 gives +inf and
    // i = 21 gives -0.0.
    for (std::size_t i = 0; i < a.size(); i += 7) b[i] = (i % 2 ? 0.0 : kInf) * (i % 3 ? 1.0 : -1.0);
    for (Fn2 fn : vantu::math::all_fn2s) {
        std::vector<double> want(a.size());
        // As in the one-argument test, each expected value is computed alone in the scalar form
        // from one-element vectors.
        for (std::size_t i = 0; i < a.size(); ++i) want[i] = run2(fn, Form::scalar, {a[i]}, {b[i]})[0];
        for (Form form : all_forms) {
            if (!vantu::math::form_available(form)) continue;
            for (bool vectors : {false, true}) {
                std::vector<double> got = vectors ? run_vectors2(fn, form, a, b) : run2(fn, form, a, b);
                int reported = 0;
                for (std::size_t i = 0; i < a.size() && reported < 5; ++i)
                    if (!same_bits(got[i], want[i])) {
                        ADD_FAILURE() << vantu::math::fn_name(fn) << " form " << static_cast<int>(form)
                                      << (vectors ? " one-vector" : "") << ": (" << hex(a[i]) << ", " << hex(b[i])
                                      << ") got " << hex(got[i]) << " want " << hex(want[i]);
                        ++reported;
                    }
            }
        }
    }
}

// -- Against mpmath ----------------------------------------------------------------

struct Reference {
    // Matched by text against fn_name of both the one- and two-argument functions.
    const char* name;
    double x, x2;            // x2: the second argument of a two-argument function
    double ref_hi, ref_lo;   // the exact value to about 2^-106
    double recorded;         // this library's result on x86-64
};

// The data file supplies the brace-enclosed rows of this array, in the field order of Reference.
const Reference kReference[] = {
#include "../data/math_values.inc"
};

// The function a reference row names, in the given form, at its arguments.
double evaluate(const Reference& r, Form form) {
    // Every lane gets the same argument and lane 0 is returned, so the result does not depend on
    // which lane the form favours.
    const int lanes = static_cast<int>(form);
    // Names are matched against one-argument functions first, so a name shared by both kinds would
    // resolve to the one-argument function. An unknown name is reported and yields NaN, which then
    // fails the caller's check.
    for (Fn fn : all_fns)
        if (std::string(vantu::math::fn_name(fn)) == r.name) return run(fn, form, std::vector<double>(lanes, r.x))[0];
    for (Fn2 fn : vantu::math::all_fn2s)
        if (std::string(vantu::math::fn_name(fn)) == r.name)
            return run2(fn, form, std::vector<double>(lanes, r.x), std::vector<double>(lanes, r.x2))[0];
    ADD_FAILURE() << "no function " << r.name;
    return kNaN;
}

// Error in units of the last place of the correctly rounded result.
double ulp_error(double got, double hi, double lo) {
    // A result equal to an exactly representable reference needs no further arithmetic.
    if (got == hi && lo == 0.0) return 0.0;
    int e;
    // frexp gives hi = m * 2^e with m in [0.5, 1), so one unit in the last place of hi's binade is
    // 2^(e-53), floored at the subnormal step 2^-1074. For example, hi = 1.0 gives e = 1 and an
    // ulp of 2^-52.
    std::frexp(hi, &e);
    double ulp = std::ldexp(1.0, std::max(e - 53, -1074));
    // got - hi is taken first, while the two are close, and only then is the tail lo subtracted.
    // This measures the distance to the exact value rather than to its rounded head.
    return std::fabs((got - hi) - lo) / ulp;
}

TEST(MathAccuracy, WithinOneUlpOfMpmath) {
    for (const Reference& r : kReference) {
        // Only the scalar form is compared with the mpmath values. The other forms are held to the
        // scalar bits by the agreement tests and to the recorded bits below.
        double got = evaluate(r, Form::scalar);
        EXPECT_LT(ulp_error(got, r.ref_hi, r.ref_lo), 1.0) << r.name << "(" << hex(r.x) << ", " << hex(r.x2)
                                                           << ") = " << hex(got);
    }
}

// The bits recorded on x86-64: on AArch64 this is the cross-architecture check.
TEST(MathAccuracy, SameBitsAsRecordedOnX86_64) {
    // Every available form must reproduce the recorded bits, including for rows whose error is
    // under one ulp but not zero.
    for (const Reference& r : kReference)
        for (Form form : all_forms) {
            if (!vantu::math::form_available(form)) continue;
            double got = evaluate(r, form);
            EXPECT_TRUE(same_bits(got, r.recorded)) << r.name << "(" << hex(r.x) << ", " << hex(r.x2) << ") form "
                                                    << static_cast<int>(form) << ": " << hex(got) << " recorded "
                                                    << hex(r.recorded);
        }
}

}  // namespace
