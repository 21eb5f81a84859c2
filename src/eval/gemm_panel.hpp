// The wide Gemm micro-kernel: rows of A times a packed panel of W columns of
// the product, one vector lane per output column. Each lane computes exactly
// what dot_ref computes for its element: four accumulators over whole groups
// of four products (accumulator q takes the products at t = q mod 4),
// combined as (acc0 + acc1) + (acc2 + acc3), then the leftover products one
// by one; every product is rounded before it is added. Only the number of
// elements computed at once differs, so the bits are the reference bits.
//
// Built once per vector width in its own source file with that width's
// compiler flags (gemm_x4.cpp for AVX2, gemm_x8.cpp for AVX-512), and run
// only where the CPU has the instructions (kernels.cpp chooses).
#pragma once

#include <cstddef>

namespace vantu {

// A product's panel kernel for one vector width.
struct GemmPanelKernel {
    std::size_t width = 0;  // W: columns per panel
    std::size_t rows = 0;   // R: most rows per call
    // panel[t * W + l] = bt[(j + l) * k + t] for l < w, zero for w <= l < W.
    void (*pack)(const double* bt, std::size_t k, std::size_t w, double* panel) = nullptr;
    // tile[r * W + l] = element (r, l) for r < nrows (nrows <= R): row r of a
    // (k values per row) against panel column l.
    void (*run)(const double* a, std::size_t k, std::size_t nrows, const double* panel, double* tile) = nullptr;
};

// The kernel for the widest vectors the CPU runs, or one with width 0 when
// no wide kernel applies.
GemmPanelKernel gemm_panel_kernel();

GemmPanelKernel gemm_panel_x4();  // AVX2
GemmPanelKernel gemm_panel_x8();  // AVX-512

namespace panel_detail {

template <std::size_t W>
void pack(const double* bt, std::size_t k, std::size_t w, double* panel) {
    for (std::size_t t = 0; t < k; ++t)
        for (std::size_t l = 0; l < W; ++l) panel[t * W + l] = l < w ? bt[l * k + t] : 0.0;
}

template <std::size_t W, std::size_t R>
inline void rows_fixed(const double* a, std::size_t k, const double* panel, double* tile) {
    typedef double vec __attribute__((vector_size(W * sizeof(double))));
    vec acc[R][4];
    for (std::size_t r = 0; r < R; ++r)
        for (std::size_t q = 0; q < 4; ++q) acc[r][q] = vec{};
    const std::size_t k4 = k & ~std::size_t{3};
    for (std::size_t t = 0; t < k4; t += 4) {
        for (std::size_t q = 0; q < 4; ++q) {
            vec p;
            __builtin_memcpy(&p, panel + (t + q) * W, sizeof p);
            for (std::size_t r = 0; r < R; ++r) {
                const vec prod = a[r * k + t + q] * p;
                acc[r][q] = acc[r][q] + prod;
            }
        }
    }
    vec sum[R];
    for (std::size_t r = 0; r < R; ++r) sum[r] = (acc[r][0] + acc[r][1]) + (acc[r][2] + acc[r][3]);
    for (std::size_t t = k4; t < k; ++t) {
        vec p;
        __builtin_memcpy(&p, panel + t * W, sizeof p);
        for (std::size_t r = 0; r < R; ++r) {
            const vec prod = a[r * k + t] * p;
            sum[r] = sum[r] + prod;
        }
    }
    for (std::size_t r = 0; r < R; ++r) __builtin_memcpy(tile + r * W, &sum[r], sizeof sum[r]);
}

template <std::size_t W, std::size_t R>
void run(const double* a, std::size_t k, std::size_t nrows, const double* panel, double* tile) {
    if (nrows == R) return rows_fixed<W, R>(a, k, panel, tile);
    for (std::size_t r = 0; r < nrows; ++r) rows_fixed<W, 1>(a + r * k, k, panel, tile + r * W);
}

}  // namespace panel_detail

template <std::size_t W, std::size_t R>
GemmPanelKernel make_gemm_panel_kernel() {
    return {W, R, &panel_detail::pack<W>, &panel_detail::run<W, R>};
}

}  // namespace vantu
