#include "graph/semantics.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "math/elementary.hpp"

namespace vantu {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Constants given by their bit patterns, so that no decimal conversion can
// shift them.
const double kE80 = f64_from_bits(0x47255779b984f3ebull);     // nearest double to e^80
const double kLn1em30 = f64_from_bits(0xc05144f69ff9ffc4ull);  // ln(1e-30)
const double kPi = f64_from_bits(0x400921fb54442d18ull);
const double kPi2 = f64_from_bits(0x4023bd3cc9be45deull);  // nearest double to pi^2
const double kQ1 = f64_from_bits(0x3fb5555555555555ull);   // 1/12
const double kQ2 = f64_from_bits(0x3f81111111111111ull);   // 1/120
const double kQ3 = f64_from_bits(0xbf70410410410410ull);   // -1/252
const double kR1 = f64_from_bits(0x3fc5555555555555ull);   // 1/6
const double kR2 = f64_from_bits(0x3fa1111111111111ull);   // 1/30
const double kR3 = f64_from_bits(0x3f98618618618618ull);   // 1/42

}  // namespace

// Above 80 the exponential continues as its tangent line at 80, so it
// overflows only near the top of the double range.
double vantu_exp(double x) {
    if (x > kExpLinearAbove) return ((x + -kExpLinearAbove) + 1.0) * kE80;
    return math::exp(x);
}

// Clamped at 1e-30: zero and negative arguments give ln(1e-30), never NaN.
double vantu_ln(double x) {
    if (x > kLnFloor) return math::log(x);
    if (x != x) return x;
    return kLn1em30;
}

// 0 for every x <= 0 (including -0.0 and -inf); NaN stays NaN.
double vantu_sqrt(double x) {
    if (x > 0.0) return std::sqrt(x);
    if (x != x) return x;
    return 0.0;
}

// -1 or +1 by the sign; zeros of both signs and NaN pass through.
double vantu_sign(double x) {
    if (x < 0.0) return -1.0;
    if (x > 0.0) return 1.0;
    return x;
}

// A pure function of the argument's bit pattern: one round of a 64-bit
// finalizer, scaled to [0, 1). Every NaN hashes as the canonical NaN: which
// NaN an IEEE operation propagates from two NaN operands depends on operand
// order, which compilers may swap for commutative operations, so the
// payload and sign of a computed NaN are not reproducible between
// evaluators, and hashing them would turn that into different numbers.
double vantu_rand_uniform(double x) {
    std::uint64_t b = x != x ? kCanonicalNanBits : f64_bits(x);
    std::uint64_t z = b + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z = z ^ (z >> 31);
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

double vantu_digamma(double x) {
    if (x == kInf || x != x) return x;
    if (x <= 0.0) {
        if (x == std::floor(x)) return f64_from_bits(kCanonicalNanBits);
        double px = kPi * x;
        double q = kPi / math::tan(px);
        return vantu_digamma(1.0 - x) - q;
    }
    double s = 0.0;
    while (x < 6.0) {
        double t = 1.0 / x;
        x = x + 1.0;
        s = s - t;
    }
    double h = 1.0 / x;
    double h2 = h * h;
    double l = math::log(x);
    double series = kQ1 - h2 * (h2 * kQ3 + kQ2);
    return ((s + l) + h * -0.5) - h2 * series;
}

double vantu_trigamma(double x) {
    if (x != x) return x;
    if (x == kInf) return 0.0;
    if (x <= 0.0) {
        if (x == std::floor(x)) return kInf;
        double s = math::sin(kPi * x);
        return kPi2 / (s * s) - vantu_trigamma(1.0 - x);
    }
    double s = 0.0;
    while (x < 6.0) {
        double q = x * x;
        x = x + 1.0;
        s = s + 1.0 / q;
    }
    double h = 1.0 / x;
    double h2 = h * h;
    double inner = h2 / -30.0 + kR3;
    double series = kR1 - h2 * (kR2 - h2 * inner);
    return ((s + h) + h2 * 0.5) + (h * h2) * series;
}

namespace {

// Orders above this are not computed (the cost grows with the square of the
// order, and the values overflow for all but large arguments).
constexpr int kMaxPolygammaOrder = 1000;

// B(2k) for k = 1 ... 10.
const double kBernoulli[] = {1.0 / 6.0,    -1.0 / 30.0,        1.0 / 42.0,   -1.0 / 30.0,         5.0 / 66.0,
                             -691.0 / 2730.0, 7.0 / 6.0,      -3617.0 / 510.0, 43867.0 / 798.0, -174611.0 / 330.0};

// n! / y^(n+1) as a running product, which neither overflows nor underflows
// before the result does.
double factorial_over_power(int n, double y) {
    double p = 1.0 / y;
    for (int i = 1; i <= n; ++i) p = p * (static_cast<double>(i) / y);
    return p;
}

// (-1)^(n+1) psi^(n)(x) for n >= 2 and x > 0: the recurrence
// psi^(n)(x) = psi^(n)(x+1) + (-1)^(n+1) n! / x^(n+1) moves the argument to
// y >= 12 + 2n, where the asymptotic series
//   (n-1)!/y^n + n!/(2 y^(n+1)) + sum_k B(2k) (2k+n-1)! / ((2k)! y^(2k+n))
// converges fast (the ratio of successive terms is below ((n+2k)/(2 pi y))^2).
double polygamma_magnitude(int n, double x) {
    const double threshold = 12.0 + 2.0 * n;
    int steps = 0;
    while (x + steps < threshold) ++steps;
    const double y = x + steps;
    // (n-1)!/y^n, then the series by the ratio of successive coefficients.
    const double base = factorial_over_power(n - 1, y);
    const double y2 = y * y;
    double series = 0.0;
    double r = 1.0;
    double terms[10];
    for (int k = 1; k <= 10; ++k) {
        const double a = 2.0 * k + n - 2.0;
        r = r * ((a * (a + 1.0)) / ((2.0 * k - 1.0) * (2.0 * k) * y2));
        terms[k - 1] = kBernoulli[k - 1] * r;
    }
    for (int k = 10; k-- > 0;) series = series + terms[k];  // smallest first
    double tail = base * ((1.0 + static_cast<double>(n) / (2.0 * y)) + series);
    // The recurrence terms, smallest (farthest) first.
    for (int k = steps; k-- > 0;) tail = tail + factorial_over_power(n, x + k);
    return tail;
}

// d^n/dz^n cot(z) at z = pi x, as pi^n P_n(cot(pi x)) with P_0(c) = c and
// P_{k+1}(c) = -(1 + c^2) P_k'(c).
double cot_derivative(int n, double x) {
    const double c = math::cos(kPi * x) / math::sin(kPi * x);
    // Coefficients, lowest degree first; P_k has degree k + 1. Evaluation
    // never allocates, so they live on the stack.
    double a[kMaxPolygammaOrder + 2] = {0.0, 1.0};
    double b[kMaxPolygammaOrder + 2];
    double* p = a;
    double* next = b;
    int degree = 1;
    for (int k = 0; k < n; ++k) {
        // -(1 + c^2) * sum_j j p_j c^(j-1)
        for (int j = 0; j <= degree + 1; ++j) next[j] = 0.0;
        for (int j = 1; j <= degree; ++j) {
            const double d = static_cast<double>(j) * p[j];
            next[j - 1] = next[j - 1] - d;
            next[j + 1] = next[j + 1] - d;
        }
        std::swap(p, next);
        ++degree;
    }
    double v = 0.0;
    for (int j = degree + 1; j-- > 0;) v = v * c + p[j];
    double scale = 1.0;
    for (int k = 0; k < n; ++k) scale = scale * kPi;
    return scale * v;
}

}  // namespace

// psi^(n)(x). Orders 0 and 1 are the own digamma and trigamma exactly. Other
// orders must be integers from 2 to 1000, else NaN. Poles (x a non-positive
// integer or -infinity) give +infinity for odd orders and NaN for even ones,
// as for trigamma and digamma; +infinity gives 0. Negative arguments use the
// reflection psi^(n)(x) = (-1)^n psi^(n)(1 - x) - pi d^n/dz^n cot(z) at
// z = pi x.
double vantu_polygamma(double n, double x) {
    if (n == 0.0) return vantu_digamma(x);
    if (n == 1.0) return vantu_trigamma(x);
    const double nan = f64_from_bits(kCanonicalNanBits);
    if (x != x) return x;
    if (!(n >= 2.0 && n <= kMaxPolygammaOrder) || n != std::floor(n)) return nan;
    const int order = static_cast<int>(n);
    const bool odd = (order & 1) != 0;
    if (x == kInf) return 0.0;
    if (x <= 0.0) {
        if (x == std::floor(x)) return odd ? kInf : nan;
        const double mirrored = vantu_polygamma(n, 1.0 - x);
        return (odd ? -mirrored : mirrored) - kPi * cot_derivative(order, x);
    }
    const double m = polygamma_magnitude(order, x);
    return odd ? m : -m;
}

// The catalogue row names the evaluator; a code outside the catalogue stops
// with an internal error.
double eval_unary(UnaryOp op, double x) { return op_info(op).eval1(x); }
double eval_binary(BinaryOp op, double a, double b) { return op_info(op).eval2(a, b); }

double reduce_values(ReduceOp op, const double* x, std::size_t n) {
    if (op == ReduceOp::Min || op == ReduceOp::Max) {
        if (n == 0) return op == ReduceOp::Min ? kInf : -kInf;
        double r = x[0];
        if (op == ReduceOp::Min)
            for (std::size_t i = 1; i < n; ++i) r = min_num(r, x[i]);
        else
            for (std::size_t i = 1; i < n; ++i) r = max_num(r, x[i]);
        return r;
    }
    const bool sum = op == ReduceOp::Sum;
    const double id = sum ? 0.0 : 1.0;
    double s = id;
    std::size_t i = 0;
    if (n >= 4) {
        double l0 = id, l1 = id, l2 = id, l3 = id;
        if (sum) {
            for (; i + 4 <= n; i += 4) {
                l0 = l0 + x[i];
                l1 = l1 + x[i + 1];
                l2 = l2 + x[i + 2];
                l3 = l3 + x[i + 3];
            }
            s = (l0 + l1) + (l2 + l3);
        } else {
            for (; i + 4 <= n; i += 4) {
                l0 = l0 * x[i];
                l1 = l1 * x[i + 1];
                l2 = l2 * x[i + 2];
                l3 = l3 * x[i + 3];
            }
            s = (l0 * l1) * (l2 * l3);
        }
    }
    if (sum)
        for (; i < n; ++i) s = s + x[i];
    else
        for (; i < n; ++i) s = s * x[i];
    return s;
}

}  // namespace vantu
