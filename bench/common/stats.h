// Summaries of latency samples.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <vector>

namespace corvent::bench {

// Figures in the unit of the samples. Without samples they all stay 0, so count tells an empty set
// from real zeros.
struct Summary {
  std::size_t count = 0;
  double p50 = 0;
  double p99 = 0;
  double mean = 0;
  double max = 0;
};

// Nearest-rank percentiles: every figure is one of the samples.
inline Summary Summarize(std::vector<double> samples) {
  Summary s;
  s.count = samples.size();
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  const auto rank = [&](double fraction) {
    // A rank counted from 1: of 10 samples, p50 is the 5th and p99 the 10th (9.9 rounded up).
    const auto position = static_cast<std::size_t>(std::ceil(fraction * samples.size()));
    return samples[std::clamp<std::size_t>(position, 1, samples.size()) - 1];
  };
  s.p50 = rank(0.50);
  s.p99 = rank(0.99);
  s.mean = std::accumulate(samples.begin(), samples.end(), 0.0) / samples.size();
  s.max = samples.back();
  return s;
}

}  // namespace corvent::bench
