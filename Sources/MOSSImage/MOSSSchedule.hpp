#pragma once
// The shift-5 flow sigma schedules of MOSS Image, picked from a 1000-entry table.
#include <cstdint>
#include <vector>

#include "MOSSImage/MOSSMode.hpp"

namespace mossimage {

struct MOSSSchedule {
  static constexpr float shift = 5.0f;
  // sigma_k = 5 t / (4 t + 1), t = k / 1000 for k = 1 ... 1000; built once.
  static const std::vector<float>& table();
  // steps + 1 sigmas ending in 0: every (1000 / steps)-th table entry from the end.
  static std::vector<float> simple(int64_t steps);
  // steps + 1 sigmas ending in 0: evenly spaced from the table's last entry to its first,
  // shifted once more.
  static std::vector<float> sgmUniform(int64_t steps);
  static std::vector<float> sigmas(MOSSMode::Scheduler scheduler, int64_t steps);
};

}  // namespace mossimage
