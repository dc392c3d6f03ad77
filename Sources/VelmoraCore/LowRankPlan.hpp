#pragma once
// A plan that replaces named layers by stored low-rank factors. The plan file is JSON:
// {"factors": folder (absolute or relative to the plan's folder), "layers": {name: rank},
//  "dtype": "float32" | "bfloat16" (optional)}; each layer's factors are in
// <factors>/<name>.safetensors as "a" [out, R] and "b" [R, in].
#include <ATen/ATen.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "VelmoraCore/LowRankLinear.hpp"

namespace core {

struct LowRankPlan {
  std::string path;
  std::string factors;
  std::map<std::string, int64_t> layers;
  std::optional<at::ScalarType> dtype;

  // Reads and checks a plan file; throws LoadError unsupported (or the file/JSON error).
  static LowRankPlan read(const std::string& path);

  // The layer for `name` (as passed to the factory, without the checkpoint prefix), or null
  // when the plan does not name it.
  std::shared_ptr<LowRankLinear> linear(const std::string& name, const std::optional<at::Tensor>& bias,
                                        at::ScalarType dtype) const;
};

}  // namespace core
