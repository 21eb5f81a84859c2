// Payne-Hanek reduction: x = m 2^E with a 53-bit integer m; only the bits of
// 2/pi from weight 2^(1-E) on matter modulo 4 (earlier ones give multiples of
// 4), and 192 of them are enough: the neglected rest is below 2^-137 of a
// quarter turn, far under the closest approach of a double to a multiple of
// pi/2 (about 2^-61 of it). The 245-bit product m * window gives the quadrant
// in bits 190-191 and the fraction below; the fraction, rounded to the nearest
// quarter turn, becomes a double-double and is multiplied by pi/2.
#define VANTU_MATH_FORM base
#include "math/kernels.hpp"

namespace vantu::math {
namespace {

using u128 = unsigned __int128;

// 64 bits of 2/pi starting at fraction bit `pos` (bit 1 has weight 1/2);
// bits before the binary point are zero.
std::uint64_t two_over_pi_window(int pos) {
    if (pos < 1) {
        int shift = 1 - pos;
        return shift >= 64 ? 0 : two_over_pi_window(1) >> shift;
    }
    int word = (pos - 1) / 64;
    int bit = (pos - 1) % 64;
    std::uint64_t v = coef::two_over_pi_bits[word] << bit;
    if (bit != 0) v |= coef::two_over_pi_bits[word + 1] >> (64 - bit);
    return v;
}

}  // namespace

void reduce_huge(double x, double& rh, double& rl, std::uint64_t& q) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    int biased = static_cast<int>((bits >> 52) & 0x7ff);
    if (biased == 0x7ff) {      // inf or NaN
        rh = rl = x - x;
        q = 0;
        return;
    }
    std::uint64_t m = (bits & 0x000fffffffffffffull) | (biased != 0 ? (1ull << 52) : 0);
    int e = (biased != 0 ? biased : 1) - 1075;   // |x| = m 2^e

    int first = e - 1;
    std::uint64_t w0 = two_over_pi_window(first);
    std::uint64_t w1 = two_over_pi_window(first + 64);
    std::uint64_t w2 = two_over_pi_window(first + 128);
    u128 p2 = static_cast<u128>(m) * w2;
    u128 p1 = static_cast<u128>(m) * w1;
    u128 p0 = static_cast<u128>(m) * w0;
    std::uint64_t limb0 = static_cast<std::uint64_t>(p2);
    u128 t = static_cast<u128>(static_cast<std::uint64_t>(p1)) + (p2 >> 64);
    std::uint64_t limb1 = static_cast<std::uint64_t>(t);
    t = static_cast<u128>(static_cast<std::uint64_t>(p0)) + (p1 >> 64) + (t >> 64);
    std::uint64_t limb2 = static_cast<std::uint64_t>(t);

    std::uint64_t quadrant = limb2 >> 62;
    u128 frac = (static_cast<u128>(limb2 & ((1ull << 62) - 1)) << 66) | (static_cast<u128>(limb1) << 2) |
                (limb0 >> 62);                  // fraction * 2^128
    bool negative = (frac >> 127) != 0;         // fraction >= 1/2: round to the next quarter turn
    if (negative) {
        quadrant += 1;
        frac = -frac;                           // 1 - fraction
    }
    double d1 = 0.0, d2 = 0.0;
    if (frac != 0) {
        std::uint64_t top = static_cast<std::uint64_t>(frac >> 64);
        int lz = top != 0 ? __builtin_clzll(top) : 64 + __builtin_clzll(static_cast<std::uint64_t>(frac));
        u128 norm = frac << lz;                 // leading one at bit 127
        double scale = std::bit_cast<double>(static_cast<std::uint64_t>(1023 - 53 - lz) << 52);
        d1 = static_cast<double>(static_cast<std::uint64_t>(norm >> 75)) * scale;            // exact: 53 bits
        std::uint64_t below = static_cast<std::uint64_t>(norm >> 11);                         // the 64 bits after them
        d2 = static_cast<double>(below) * (scale * 0x1p-64);
    }
    double p, pe;
    base::two_prod(d1, coef::half_pi_hi, p, pe);
    base::fast_two_sum(p, pe + (d1 * coef::half_pi_lo + d2 * coef::half_pi_hi), rh, rl);
    if (negative) {
        rh = -rh;
        rl = -rl;
    }
    if (bits >> 63) {
        rh = -rh;
        rl = -rl;
        quadrant = 0 - quadrant;
    }
    q = quadrant & 3;
}

}  // namespace vantu::math
