// Timing shared by the hand-run C++ benchmarks: thread CPU time, not wall
// time, since the machines these run on are shared and a descheduled thread
// should not count as slow code.
#pragma once

#include <algorithm>
#include <ctime>

namespace vantu::bench {

inline double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Best of five timed runs of `body` (which evaluates n values), in ns per value.
template <class F> double ns_per_value(F body, std::size_t n, double seconds) {
    double best = 1e30;
    for (int run = 0; run < 5; ++run) {
        long reps = 0;
        double start = cpu_seconds(), now;
        do {
            body();
            ++reps;
        } while ((now = cpu_seconds()) - start < seconds / 5);
        best = std::min(best, (now - start) * 1e9 / static_cast<double>(reps * static_cast<long>(n)));
    }
    return best;
}

}  // namespace vantu::bench
