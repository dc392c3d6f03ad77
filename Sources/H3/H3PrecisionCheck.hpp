#pragma once
// The one entry of every sampler model call. In an ordinary render it runs the call once; with
// VELMORA_METAL_H3_CHECK=1 it runs the call with the fast int8 kernels allowed (native) and
// barred (reference), prints timing, repeat and quality records, and returns a reference run's
// result; otherwise the forward-repeat harness decides.
#include <ATen/ATen.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "H3/H3ForwardRepeat.hpp"

namespace h3 {

struct H3PrecisionCheck {
  using Pair = H3ForwardRepeat::Pair;
  using Body = H3ForwardRepeat::Body;

  // VELMORA_METAL_H3_CHECK is exactly "1"; read once.
  static bool enabled();
  static int64_t calls();

  static Pair forward(float sigma, float cache, const std::string& phase, bool hasRoutingBudget,
                      const std::vector<at::Tensor>& inputs, const Body& body);
  // Throws H3DeveloperModeError naming the first unmet requirement of the precision mode.
  static void requireMode(float cache, bool hasRoutingBudget);
  // The runs of one checked call (inputs evaluated first), with their records.
  static Pair compare(float sigma, const std::string& phase, const std::vector<at::Tensor>& inputs,
                      const Body& body);
  // relative_l2, cosine, max_abs (null when not finite) and the two non-finite counts.
  static nlohmann::json metrics(const at::Tensor& candidate, const at::Tensor& baseline);
  // Prints "H3 precision finite/nonfinite metrics PASS"; throws at the first unmet expectation.
  static void validateMetrics();
};

}  // namespace h3
