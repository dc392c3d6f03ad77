/*
 * Builds tables of shifted flow times and picks a sampler's descending sigmas from them.
 */
#include "VelmoraCore/FlowSchedule.hpp"

#include <cmath>
#include <stdexcept>

namespace core::FlowSchedule {

std::vector<float> timeShiftTable(float mu, int64_t entries) {
  const float c = static_cast<float>(std::exp(static_cast<double>(mu)));
  const float n = static_cast<float>(entries);
  std::vector<float> table(static_cast<size_t>(entries));
  for (int64_t i = 0; i < entries; ++i) {
    // Counting from i + 1 keeps t above 0, so 1 / t stays finite.
    const float t = static_cast<float>(i + 1) / n;
    table[static_cast<size_t>(i)] = (1.0f / (((1.0f / t) + (-1.0f)) + c)) * c;
  }
  return table;
}

// Shift 3 moves t = 0.5 to 1.5 / 2 = 0.75; shift 1 leaves t unchanged.
float shifted(float shift, float t) { return shift * t / ((shift - 1.0f) * t + 1.0f); }

std::vector<float> shiftTable(float shift, int64_t entries) {
  const float n = static_cast<float>(entries);
  std::vector<float> table(static_cast<size_t>(entries));
  for (int64_t k = 1; k <= entries; ++k) {
    table[static_cast<size_t>(k - 1)] = shifted(shift, static_cast<float>(k) / n);
  }
  return table;
}

std::vector<float> pick(const std::vector<float>& table, int64_t steps) {
  if (steps < 0) throw std::invalid_argument("sigmas: steps must not be negative");
  const auto entries = static_cast<int64_t>(table.size());
  std::vector<float> out;
  out.reserve(static_cast<size_t>(steps) + 1);
  // Zero steps divide by zero here, but the loop that uses the stride then never runs.
  const double stride = static_cast<double>(entries) / static_cast<double>(steps);
  for (int64_t j = 0; j < steps; ++j) {
    // 1000 entries and 4 steps give k = 0, 250, 500, 750, hence indices 999, 749, 499, 249. More
    // steps than entries repeat some.
    const auto k = static_cast<int64_t>(stride * static_cast<double>(j));
    out.push_back(table.at(static_cast<size_t>(entries - 1 - k)));
  }
  out.push_back(0.0f);
  return out;
}

}  // namespace core::FlowSchedule
