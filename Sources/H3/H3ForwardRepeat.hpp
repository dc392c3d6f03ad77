#pragma once
// A developer harness that repeats the model call of one chosen denoising step and prints, per
// repetition, its time, memory, int8 dispatch counts, non-finite outputs and whether the output
// is bit-identical to the previous repetition. Switched by VELMORA_H3_FORWARD_REPEATS (2-8) and
// VELMORA_H3_REPEAT_SIGMA (default 0.5); inert without them.
#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace h3 {

using Environment = std::map<std::string, std::string>;
// The process environment as a map.
Environment processEnvironment();

// A requirement of a developer mode that a forward found violated: the job fails with it.
struct H3DeveloperModeError : std::logic_error {
  using std::logic_error::logic_error;
};

struct H3ForwardRepeat {
  struct Configuration {
    int count = 0;
    float sigma = 0.5f;
    bool operator==(const Configuration&) const = default;
  };
  // The one case `invalid`; its text names the variables at fault.
  struct ConfigurationError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  using Pair = std::pair<at::Tensor, at::Tensor>;
  using Body = std::function<Pair()>;
  using Observer = std::function<void(nlohmann::json&)>;

  static std::optional<Configuration> configuration(const Environment& environment);
  static void validate(const Environment& environment, bool teacher, bool base, float cache);
  // The process configuration, read once.
  static const std::optional<Configuration>& config();
  static int64_t calls();

  // The body once without a configuration; otherwise `evaluate` with the configured count at
  // the configured sigma (1 elsewhere), printing "H3 forward repeat " records.
  static Pair forward(float sigma, float cache, bool hasRoutingBudget, const std::vector<at::Tensor>& inputs,
                      const Body& body);
  // count ≥ 1 repetitions of body on evaluated inputs; returns the last repetition's pair.
  static Pair evaluate(int count, const std::vector<at::Tensor>& inputs, const Body& body, const Observer& observe);
};

}  // namespace h3
