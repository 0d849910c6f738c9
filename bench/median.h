// SPDX-License-Identifier: MIT
// The median of the benchmarks' samples: on a shared machine a few samples held up by other
// processes move the mean, not the median.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace qv::bench {

// The median of `values`; 0 when there are none.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace qv::bench
