#include "jit/lanes.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "eval/kernels.hpp"
#include "graph/error.hpp"
#include "jit/host.hpp"

namespace vantu {

namespace {

// The interleave with the lane count fixed, so the compiler writes each
// value's L doubles at once.
template <std::size_t L>
void interleave(const double* rows, std::size_t stride, std::size_t width, std::size_t count, double* block) {
    const double* src[L];
    for (std::size_t l = 0; l < L; ++l) src[l] = rows + (l < count ? l : 0) * stride;
    for (std::size_t k = 0; k < width; ++k)
        for (std::size_t l = 0; l < L; ++l) block[k * L + l] = src[l][k];
}

}  // namespace

void to_lanes(std::span<const double> rows, std::size_t stride, std::size_t width, std::size_t count,
              std::size_t lanes, std::span<double> block) {
    check(count >= 1 && count <= lanes && lanes <= kMaxLanes, "lane block instance count");
    check(block.size() >= width * lanes && (count - 1) * stride + width <= rows.size(), "lane block size");
    switch (lanes) {
        case 2: return interleave<2>(rows.data(), stride, width, count, block.data());
        case 4: return interleave<4>(rows.data(), stride, width, count, block.data());
        case 8: return interleave<8>(rows.data(), stride, width, count, block.data());
        default: break;
    }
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

namespace {

// One lane's kernel: its blocks copied out of the lane layout into a
// scalar buffer, the kernel, its output block copied back.
void run_kernel_lanes(double* work, const double* inputs, const HostContext* ctx, std::uint64_t index,
                      std::size_t lanes) {
    check_index("kernel descriptor", index, ctx->kernels.size());
    const KernelDesc& d = ctx->kernels[index];
    const std::size_t a_len = d.a_len(), b_len = d.b_len(), out_len = d.out_len();
    const std::size_t src_len = d.source ? out_len : 0;
    if (d.has_roles) check_range("kernel role codes", d.roles, out_len, ctx->roles.size());
    thread_local std::vector<double> buf;
    buf.resize(a_len + b_len + src_len + out_len + d.workspace_len);
    double* a = buf.data();
    double* b = a + a_len;
    double* src = b + b_len;
    double* out = src + src_len;
    double* workspace = out + out_len;
    for (std::size_t l = 0; l < lanes; ++l) {
        auto read = [&](DescBlock block, std::size_t len, double* to) {
            if (block.base == DescBase::Constants)
                return (void)std::copy_n(ctx->constants.data() + block.offset, len, to);
            const double* base = block.base == DescBase::Work ? work : inputs;
            for (std::size_t i = 0; i < len; ++i) to[i] = base[(block.offset + i) * lanes + l];
        };
        read(d.a, a_len, a);
        read(d.b, b_len, b);
        if (d.source) read(*d.source, src_len, src);
        read(DescBlock{DescBase::Work, d.out}, out_len, out);
        KernelOperands ops;
        ops.a = a;
        ops.b = b;
        if (d.source) ops.source = src;
        ops.has_roles = d.has_roles;
        if (d.has_roles) ops.roles = {ctx->roles.data() + d.roles, out_len};
        ops.out = {out, out_len};
        ops.workspace = {workspace, d.workspace_len};
        run_kernel(d, ops);
        for (std::size_t i = 0; i < out_len; ++i) work[(d.out + i) * lanes + l] = out[i];
    }
}

}  // namespace

extern "C" void vantu_host_kernel_lanes(double* work, const double* inputs, const HostContext* ctx,
                                        std::uint64_t index, std::uint64_t lanes) noexcept {
    try {
        run_kernel_lanes(work, inputs, ctx, index, static_cast<std::size_t>(lanes));
    } catch (const std::exception& e) {
        host_fail(e.what());
    } catch (...) {
        host_fail("a host function failed");
    }
}

}  // namespace vantu
