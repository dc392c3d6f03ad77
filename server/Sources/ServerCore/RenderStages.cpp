/*
 * Translates what the worker reports into the stage keys that list announces for a command. key
 * handles named stages and stepKey handles counted steps, mostly by mapping the phase to a stage
 * name and asking key. H3 plans are passed on to H3Stages. An empty result means the report has no
 * place in the display.
 */
#include "ServerCore/RenderStages.hpp"

#include <algorithm>

#include "ServerCore/H3Stages.hpp"

namespace server {
namespace {

// The image renders and PAN 2: what they read in, the sampling, the decode.
bool preparesSamplesDecodes(const std::string& command) {
  for (const char* word : {"ideogram4", "zimage", "moss-image", "qwen-image", "krea2", "h3-image", "pan2"}) {
    if (command == word) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> RenderStages::list(const H3Plan& plan) {
  if (plan.command == "h3") return H3Stages::list(plan);
  if (plan.command == "music3") {
    // Conditioning read from a dump skips the code model.
    if (std::find(plan.args.begin(), plan.args.end(), "--cond") != plan.args.end()) return {"sample", "decode"};
    return {"codes", "sample", "decode"};
  }
  if (plan.command == "interpolate") return {"smooth"};
  if (preparesSamplesDecodes(plan.command)) return {"prepare", "sample", "decode"};
  return {};
}

std::optional<std::string> RenderStages::key(const std::string& stage, const H3Plan& plan) {
  if (plan.command == "h3") return H3Stages::key(stage, plan);
  // The worker's stage is called "interpolate" while the display key is "smooth", so the two names
  // must not be mixed up.
  if (plan.command == "interpolate") return stage == "interpolate" ? std::optional<std::string>("smooth") : std::nullopt;
  const bool music = plan.command == "music3";
  if (!music && !preparesSamplesDecodes(plan.command)) return std::nullopt;
  if (stage == "DiT") return "sample";
  if (stage == "decode") return "decode";
  // Music has no "prepare" stage; its text encoder work counts as "codes".
  if (music) return stage == "text encoder" ? std::optional<std::string>("codes") : std::nullopt;
  for (const char* prepare : {"text encoder", "reference images", "VAE encode", "first frame"}) {
    if (stage == prepare) return "prepare";
  }
  return std::nullopt;
}

std::optional<std::string> RenderStages::stepKey(const std::string& phase, const H3Plan& plan) {
  if (plan.command == "h3") {
    // Sampling phases are looked up without the plan first; only the two counted stages need it.
    if (auto sampled = H3Stages::key(phase)) return sampled;
    if (phase == "decode" || phase == "interpolate") return H3Stages::key(phase, plan);
    return std::nullopt;
  }
  if (phase == "base") return key("DiT", plan);
  // Encoder steps are shown for music only. For the image commands key answers "prepare", and that
  // is dropped here.
  if (phase == "encoder") return key("text encoder", plan) == "codes" ? std::optional<std::string>("codes") : std::nullopt;
  if (phase == "decode" || phase == "interpolate") return key(phase, plan);
  return std::nullopt;
}

}  // namespace server
