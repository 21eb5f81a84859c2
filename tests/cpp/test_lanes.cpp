// The lane layout of batch code and the lane forms of the host functions.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "graph/error.hpp"
#include "graph/ops.hpp"
#include "jit/host.hpp"
#include "jit/lanes.hpp"

namespace vantu {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Every lane count, every instance count of a block, rows read with a
// stride wider than the width: values land at k * L + l, padding lanes copy
// lane 0, and only real lanes come back out.
TEST(Lanes, InterleaveAndBack) {
    for (std::size_t lanes : {2u, 4u, 8u}) {
        for (std::size_t count = 1; count <= lanes; ++count) {
            const std::size_t width = 3, stride = 5;
            std::vector<double> rows(count * stride);
            for (std::size_t i = 0; i < rows.size(); ++i)
                rows[i] = 100.0 * static_cast<double>(i / stride) + static_cast<double>(i % stride);
            std::vector<double> block(width * lanes, -1.0);
            to_lanes(rows, stride, width, count, lanes, block);
            for (std::size_t k = 0; k < width; ++k)
                for (std::size_t l = 0; l < lanes; ++l)
                    EXPECT_EQ(block[k * lanes + l], rows[(l < count ? l : 0) * stride + k]) << lanes << " " << count;
            std::vector<double> back(count * width + 1, -7.0);
            from_lanes(block, width, count, lanes, back);
            for (std::size_t i = 0; i < count; ++i)
                for (std::size_t k = 0; k < width; ++k) EXPECT_EQ(back[i * width + k], rows[i * stride + k]);
            EXPECT_EQ(back.back(), -7.0);  // nothing past the real lanes
        }
    }
}

TEST(Lanes, BadBlocksAreInternalErrors) {
    std::vector<double> rows(8), block(8);
    EXPECT_THROW(to_lanes(rows, 2, 2, 0, 4, block), InternalError);
    EXPECT_THROW(to_lanes(rows, 2, 2, 5, 4, block), InternalError);
    EXPECT_THROW(to_lanes(rows, 4, 4, 4, 4, block), InternalError);  // rows too short
    EXPECT_THROW(from_lanes(block, 2, 4, 16, rows), InternalError);
    EXPECT_THROW(from_lanes(block, 3, 4, 4, rows), InternalError);  // block too short
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Each lane of a lane form has the scalar host function's bits for its own
// value, with a special value in one lane only and ordinary neighbours.
TEST(Lanes, HostLaneFormsMatchTheScalarFormPerLane) {
    const double specials[] = {kNaN, kInf, -kInf, 0.0, -0.0, 1e308, -5e-324, 0.5};
    for (std::size_t lanes : {2u, 4u, 8u}) {
        for (double special : specials) {
            for (std::size_t at = 0; at < lanes; ++at) {
                double x[kMaxLanes], y[kMaxLanes], out[kMaxLanes];
                for (std::size_t l = 0; l < lanes; ++l) {
                    x[l] = l == at ? special : 0.25 + 0.375 * static_cast<double>(l);
                    y[l] = 1.5 - 0.625 * static_cast<double>(l);
                }
                for (int row = 0; row < kUnaryOps; ++row) {
                    vantu_host_unary_lanes(static_cast<std::uint64_t>(row), x, out, lanes);
                    for (std::size_t l = 0; l < lanes; ++l)
                        EXPECT_TRUE(same_bits(out[l], vantu_host_unary(static_cast<std::uint64_t>(row), x[l])))
                            << "unary " << row << " lane " << l;
                }
                for (int code = 0; code < kBinaryOps; ++code) {
                    vantu_host_binary_lanes(static_cast<std::uint64_t>(code), y, x, out, lanes);
                    for (std::size_t l = 0; l < lanes; ++l)
                        EXPECT_TRUE(same_bits(out[l], vantu_host_binary(static_cast<std::uint64_t>(code), y[l],
                                                                        x[l])))
                            << "binary " << code << " lane " << l;
                }
                for (std::int32_t n : {-3, 0, 5, 17}) {
                    vantu_host_powi_lanes(n, x, out, lanes);
                    for (std::size_t l = 0; l < lanes; ++l) EXPECT_TRUE(same_bits(out[l], vantu_host_powi(n, x[l])));
                }
            }
        }
    }
    host_clear_pending();
}

}  // namespace
}  // namespace vantu
