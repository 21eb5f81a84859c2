// Evaluate one elementary function in one form over raw doubles:
//   vantu_math_eval FUNCTION FORM < arguments.f64 > results.f64
// FORM is the lane count (1, 2, 4 or 8). The accuracy script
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
    for (const Fn& f : all_fns)
        if (std::strcmp(fn_name(f), argv[1]) == 0) fn = &f;
    int lanes = std::atoi(argv[2]);
    if (fn == nullptr || (lanes != 1 && lanes != 2 && lanes != 4 && lanes != 8)) {
        std::fprintf(stderr, "unknown function or form\n");
        return 2;
    }
    std::vector<double> x;
    double buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, sizeof(double), 4096, stdin)) > 0) x.insert(x.end(), buf, buf + got);
    std::vector<double> y(x.size());
    if (!apply(*fn, static_cast<Form>(lanes), x.data(), y.data(), x.size())) {
        std::fprintf(stderr, "form %d is not available here\n", lanes);
        return 3;
    }
    std::fwrite(y.data(), sizeof(double), y.size(), stdout);
    return 0;
}
