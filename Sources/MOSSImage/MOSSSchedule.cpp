#include "MOSSImage/MOSSSchedule.hpp"

namespace mossimage {
namespace {

float shifted(float v) { return MOSSSchedule::shift * v / ((MOSSSchedule::shift - 1.0f) * v + 1.0f); }

}  // namespace

const std::vector<float>& MOSSSchedule::table() {
  static const std::vector<float> values = [] {
    std::vector<float> out(1000);
    for (int k = 1; k <= 1000; ++k) out[k - 1] = shifted(static_cast<float>(k) / 1000.0f);
    return out;
  }();
  return values;
}

std::vector<float> MOSSSchedule::simple(int64_t steps) {
  const auto& t = table();
  std::vector<float> out;
  for (int64_t i = 0; i < steps; ++i) {
    const auto index = 1000 - static_cast<int64_t>((1000.0 / static_cast<double>(steps)) * static_cast<double>(i)) - 1;
    out.push_back(t[static_cast<size_t>(index)]);
  }
  out.push_back(0.0f);
  return out;
}

std::vector<float> MOSSSchedule::sgmUniform(int64_t steps) {
  const auto& t = table();
  const float a = t[999], b = t[0];
  const float c = (b - a) / static_cast<float>(steps);
  std::vector<float> out;
  // Both ends are exact: the first half counts up from a, the rest down from b.
  for (int64_t i = 0; i < steps; ++i) {
    const float v = i < (steps + 1) / 2 ? a + c * static_cast<float>(i) : b - c * static_cast<float>(steps - i);
    out.push_back(shifted(v));
  }
  out.push_back(0.0f);
  return out;
}

std::vector<float> MOSSSchedule::sigmas(MOSSMode::Scheduler scheduler, int64_t steps) {
  return scheduler == MOSSMode::Scheduler::simple ? simple(steps) : sgmUniform(steps);
}

}  // namespace mossimage
