#pragma once
// The timing loop the benchmark programs share: two paths alternated in one
// run, so that both meet the same machine state, and the median time per
// call of each.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Median of `runs` timings of `body`, in seconds.
template <typename F>
double median_seconds(int runs, F&& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    times.push_back(seconds_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Seconds per call of the path measured and of the direct path it is held
// against.
struct Pair {
  double measured = 0;
  double direct = 0;
};

// Alternates the two paths `rounds` times, each round timing `calls` calls
// of one and then of the other; the median per call of each.
template <typename M, typename D>
Pair alternate(int rounds, int calls, M&& measured, D&& direct) {
  std::vector<double> measured_times;
  std::vector<double> direct_times;
  const auto per_call = [calls](auto& path) {
    return median_seconds(1,
                          [&] {
                            for (int i = 0; i < calls; ++i) path();
                          }) /
           calls;
  };
  for (int r = 0; r < rounds; ++r) {
    measured_times.push_back(per_call(measured));
    direct_times.push_back(per_call(direct));
  }
  std::sort(measured_times.begin(), measured_times.end());
  std::sort(direct_times.begin(), direct_times.end());
  return {measured_times[measured_times.size() / 2], direct_times[direct_times.size() / 2]};
}

// One figure's line: what was timed, the measured path under `name`, the
// path it is held against (`against`), their ratio and the goal for it.
inline void report(const char* what, const char* name, Pair p, const char* unit, double scale, const char* goal,
                   const char* against = "direct") {
  std::printf("%-44s %s %9.2f %s  %s %9.2f %s  ratio %5.2f  (goal %s)\n", what, name, p.measured * scale, unit, against,
              p.direct * scale, unit, p.measured / p.direct, goal);
  std::fflush(stdout);
}

}  // namespace bench
