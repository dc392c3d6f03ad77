#pragma once
// The named MOSS Image modes: which sampler and schedule run, how many steps, what guidance.
#include <cstdint>
#include <optional>
#include <string>

namespace mossimage {

struct MOSSMode {
  enum class Sampler { euler, erSDE };
  enum class Scheduler { sgmUniform, simple };

  Sampler sampler = Sampler::euler;
  Scheduler scheduler = Scheduler::sgmUniform;
  int64_t steps = 50;
  float cfg = 3.0f;

  static MOSSMode quality() { return {Sampler::euler, Scheduler::sgmUniform, 50, 3.0f}; }
  static MOSSMode fast() { return {Sampler::erSDE, Scheduler::simple, 28, 2.75f}; }
  // "quality" or "fast", exactly; none for any other text.
  static std::optional<MOSSMode> named(const std::string& name);

  // "euler" / "er_sde" and "sgm_uniform" / "simple", and back from exactly those words.
  static const char* samplerName(Sampler sampler);
  static const char* schedulerName(Scheduler scheduler);
  static std::optional<Sampler> samplerNamed(const std::string& name);
  static std::optional<Scheduler> schedulerNamed(const std::string& name);
};

}  // namespace mossimage
