// Reduction of huge trigonometric arguments modulo pi/2, by the product of
// the argument's significand with a window of the binary expansion of 2/pi
// (Payne and Hanek). The Cody-Waite reduction in kernels.hpp covers
// |x| < 2^20; this scalar function takes the rest, one lane at a time in the
// vector forms, so every form gets the same bits.
#pragma once

#include <cstdint>

namespace vantu::math {

// x = (4j + q) pi/2 + (rh + rl) with |rh + rl| <= pi/4 (slightly more at the
// rounding edge), q in 0..3 and rh + rl accurate to about 2^-100 relative.
// NaN and infinities give NaN in rh and rl.
void reduce_huge(double x, double& rh, double& rl, std::uint64_t& q);

}  // namespace vantu::math
