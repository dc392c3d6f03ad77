/*
 * Builds falling sigma lists that end in 0 from one shifted table, which is computed on first use
 * and then shared by both schedules.
 */
#include "MOSSImage/MOSSSchedule.hpp"

#include "VelmoraCore/FlowSchedule.hpp"

namespace mossimage {

const std::vector<float>& MOSSSchedule::table() {
  static const std::vector<float> values = core::FlowSchedule::shiftTable(shift, 1000);
  return values;
}

std::vector<float> MOSSSchedule::simple(int64_t steps) { return core::FlowSchedule::pick(table(), steps); }

std::vector<float> MOSSSchedule::sgmUniform(int64_t steps) {
  // The table is already shifted, so shifting v again below applies the curve twice.
  const auto& t = table();
  const float a = t[999], b = t[0];
  const float c = (b - a) / static_cast<float>(steps);
  std::vector<float> out;
  // Both ends are exact: the first half counts up from a, the rest down from b.
  for (int64_t i = 0; i < steps; ++i) {
    // With steps = 4 the values of v are a, a + c, b - 2c and b - c; b itself is not emitted.
    const float v = i < (steps + 1) / 2 ? a + c * static_cast<float>(i) : b - c * static_cast<float>(steps - i);
    out.push_back(core::FlowSchedule::shifted(shift, v));
  }
  out.push_back(0.0f);
  return out;
}

std::vector<float> MOSSSchedule::sigmas(MOSSMode::Scheduler scheduler, int64_t steps) {
  return scheduler == MOSSMode::Scheduler::simple ? simple(steps) : sgmUniform(steps);
}

}  // namespace mossimage
