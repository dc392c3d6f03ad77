/*
 * Converts the mode, sampler and scheduler choices to and from text. Matching is case-sensitive,
 * and an unknown name gives nothing instead of a default, so the caller decides what to do.
 */
#include "MOSSImage/MOSSMode.hpp"

namespace mossimage {

std::optional<MOSSMode> MOSSMode::named(const std::string& name) {
  if (name == "quality") return quality();
  if (name == "fast") return fast();
  return std::nullopt;
}

// Any value but erSDE reads as euler, so a new sampler needs a case here and in samplerNamed.
const char* MOSSMode::samplerName(Sampler sampler) { return sampler == Sampler::erSDE ? "er_sde" : "euler"; }

const char* MOSSMode::schedulerName(Scheduler scheduler) {
  return scheduler == Scheduler::simple ? "simple" : "sgm_uniform";
}

std::optional<MOSSMode::Sampler> MOSSMode::samplerNamed(const std::string& name) {
  if (name == "euler") return Sampler::euler;
  if (name == "er_sde") return Sampler::erSDE;
  return std::nullopt;
}

std::optional<MOSSMode::Scheduler> MOSSMode::schedulerNamed(const std::string& name) {
  if (name == "sgm_uniform") return Scheduler::sgmUniform;
  if (name == "simple") return Scheduler::simple;
  return std::nullopt;
}

}  // namespace mossimage
