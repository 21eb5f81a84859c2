#include "jit/lanes.hpp"

#include "graph/error.hpp"
#include "jit/host.hpp"

namespace vantu {

void to_lanes(std::span<const double> rows, std::size_t stride, std::size_t width, std::size_t count,
              std::size_t lanes, std::span<double> block) {
    check(count >= 1 && count <= lanes && lanes <= kMaxLanes, "lane block instance count");
    check(block.size() >= width * lanes && (count - 1) * stride + width <= rows.size(), "lane block size");
    for (std::size_t l = 0; l < lanes; ++l) {
        const double* src = rows.data() + (l < count ? l : 0) * stride;
        for (std::size_t k = 0; k < width; ++k) block[k * lanes + l] = src[k];
    }
}

void from_lanes(std::span<const double> block, std::size_t width, std::size_t count, std::size_t lanes,
                std::span<double> rows) {
    check(count <= lanes && lanes <= kMaxLanes, "lane block instance count");
    check(block.size() >= width * lanes && rows.size() >= count * width, "lane block size");
    for (std::size_t l = 0; l < count; ++l)
        for (std::size_t k = 0; k < width; ++k) rows[l * width + k] = block[k * lanes + l];
}

extern "C" {

void vantu_host_unary_lanes(std::uint64_t row, const double* x, double* out, std::uint64_t lanes) noexcept {
    for (std::uint64_t l = 0; l < lanes; ++l) out[l] = vantu_host_unary(row, x[l]);
}

void vantu_host_binary_lanes(std::uint64_t code, const double* a, const double* b, double* out,
                             std::uint64_t lanes) noexcept {
    for (std::uint64_t l = 0; l < lanes; ++l) out[l] = vantu_host_binary(code, a[l], b[l]);
}

void vantu_host_powi_lanes(std::int32_t n, const double* x, double* out, std::uint64_t lanes) noexcept {
    for (std::uint64_t l = 0; l < lanes; ++l) out[l] = vantu_host_powi(n, x[l]);
}
}

}  // namespace vantu
