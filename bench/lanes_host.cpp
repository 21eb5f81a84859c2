// Hand-run benchmark of the host entries lane code calls once per block of
// lanes: for every catalogue operation of one or two arguments, nanoseconds
// per lane of vantu_host_unary_lanes / vantu_host_binary_lanes (the one-vector
// form where the operation has one) against the scalar host function called
// once per lane, for blocks of 2, 4 and 8 lanes, over 4096 arguments in
// [-3, 3] (operations that reject parts of it give NaN there, which the
// lane entry sends back through the scalar definition, as it must).
// The ratio is scalar time / lane time: above 1 the vector form pays.
//
// Usage: bench_lanes_host [seconds per measurement, default 0.1]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "graph/ops.hpp"
#include "jit/host.hpp"
#include "jit/lanes.hpp"
#include "math/elementary.hpp"

#include "cpu_time.hpp"

using namespace vantu;

namespace {

using bench::ns_per_value;

// The arguments' range: [-3, 3] cut to the domain.
void domain(std::string_view name, double& lo, double& hi) {
    lo = -3.0;
    hi = 3.0;
    if (name == "vantu_ln" || name == "log2" || name == "log10" || name == "pow") lo = 0.01;
    if (name == "asin" || name == "acos" || name == "atanh" || name == "log1p") lo = -0.95, hi = 0.95;
    if (name == "acosh") lo = 1.0;
}

bool has_vector_form(std::string_view name) {
    for (math::Fn fn : math::all_fns)
        if (name == math::fn_name(fn)) return true;
    for (math::Fn2 fn : math::all_fn2s)
        if (name == math::fn_name(fn)) return true;
    return name == "vantu_exp" || name == "vantu_ln";
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.1;
    constexpr std::size_t n = 4096;
    std::vector<double> a(n), b(n), y(n);
    const std::size_t widths[] = {2, 4, 8};
    std::printf("%-10s", "op");
    for (std::size_t w : widths) std::printf("  %4zu: scalar ns  lane ns  ratio", w);
    std::printf("\n");
    for (int op = 0; op < kUnaryOps + kBinaryOps; ++op) {
        const bool unary = op < kUnaryOps;
        const std::uint64_t row = static_cast<std::uint64_t>(unary ? op : op - kUnaryOps);
        const std::string_view name =
            unary ? extern_name(static_cast<UnaryOp>(row)) : extern_name(static_cast<BinaryOp>(row));
        if (!has_vector_form(name)) continue;
        std::printf("%-10s", std::string(name).c_str());
        double lo, hi;
        domain(name, lo, hi);
        std::mt19937_64 rng(5);
        std::uniform_real_distribution<double> dist(lo, hi), second(-3.0, 3.0);
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = dist(rng);
            b[i] = second(rng);
        }
        for (std::size_t w : widths) {
            double per_lane = ns_per_value(
                [&] {
                    for (std::size_t i = 0; i < n; ++i)
                        y[i] = unary ? vantu_host_unary(row, a[i]) : vantu_host_binary(row, a[i], b[i]);
                },
                n, seconds);
            double lanes = ns_per_value(
                [&] {
                    for (std::size_t i = 0; i < n; i += w)
                        if (unary)
                            vantu_host_unary_lanes(row, a.data() + i, y.data() + i, w);
                        else
                            vantu_host_binary_lanes(row, a.data() + i, b.data() + i, y.data() + i, w);
                },
                n, seconds);
            std::printf("  %17.2f %8.2f %6.2f", per_lane, lanes, per_lane / lanes);
        }
        std::printf("\n");
    }
}
