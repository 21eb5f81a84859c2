// Evaluate one elementary function in one form over raw doubles:
//   vantu_math_eval FUNCTION FORM < arguments.f64 > results.f64
// FORM is the lane count (1, 2, 4 or 8). A function of two arguments reads
// them as interleaved pairs (a0 b0 a1 b1 ...). The accuracy script
// (tools/math_accuracy.py) feeds it and checks the results against mpmath.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "math/elementary.hpp"

int main(int argc, char** argv) {
    using namespace vantu::math;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FUNCTION FORM < in.f64 > out.f64\n", argv[0]);
        return 2;
    }
    const Fn* fn = nullptr;
    const Fn2* fn2 = nullptr;
    for (const Fn& f : all_fns)
        if (std::strcmp(fn_name(f), argv[1]) == 0) fn = &f;
    for (const Fn2& f : all_fn2s)
        if (std::strcmp(fn_name(f), argv[1]) == 0) fn2 = &f;
    int lanes = std::atoi(argv[2]);
    if ((fn == nullptr && fn2 == nullptr) || (lanes != 1 && lanes != 2 && lanes != 4 && lanes != 8)) {
        std::fprintf(stderr, "unknown function or form\n");
        return 2;
    }
    std::vector<double> x;
    double buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, sizeof(double), 4096, stdin)) > 0) x.insert(x.end(), buf, buf + got);
    std::vector<double> y;
    bool ok;
    if (fn != nullptr) {
        y.resize(x.size());
        ok = apply(*fn, static_cast<Form>(lanes), x.data(), y.data(), x.size());
    } else {
        std::vector<double> a(x.size() / 2), b(x.size() / 2);
        for (std::size_t i = 0; i < a.size(); ++i) {
            a[i] = x[2 * i];
            b[i] = x[2 * i + 1];
        }
        y.resize(a.size());
        ok = apply(*fn2, static_cast<Form>(lanes), a.data(), b.data(), y.data(), a.size());
    }
    if (!ok) {
        std::fprintf(stderr, "form %d is not available here\n", lanes);
        return 3;
    }
    std::fwrite(y.data(), sizeof(double), y.size(), stdout);
    return 0;
}
