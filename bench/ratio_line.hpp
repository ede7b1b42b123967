// SPDX-License-Identifier: ISC
// Figures measured beside a reference in the same run, and the lines
// scripts/bench.sh gathers into its table of ratios:
//   RATIO <name> <value> <reference> <ratio>
// value and reference are medians over interleaved repeats, in the unit the
// name ends with; the minimums follow as a line of their own named <name>_min.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace tonewhirl::bench {

struct Spread {
  double min = 0;
  double median = 0;
};

inline Spread spreadOf(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  const double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  return {samples.front(), median};
}

inline void printRatio(const std::string& name, const Spread& value, const Spread& reference) {
  const auto line = [](const std::string& n, double v, double r) {
    std::printf("RATIO %s %.6g %.6g %.3f\n", n.c_str(), v, r, r != 0 ? v / r : 0.0);
  };
  line(name, value.median, reference.median);
  line(name + "_min", value.min, reference.min);
}

}  // namespace tonewhirl::bench
