/*
 * Turns a graph in which a MiniMaxMusic3 node feeds a SaveAudio node into a music3 worker job.
 * make finds the model node, reads and range-checks its inputs one by one, looks for the model
 * files on disk, and only then builds the argument list. A bad input goes to inputs.fail, which
 * names the offending value.
 */
#include "ServerCore/Music3Plan.hpp"

#include <cmath>
#include <limits>

namespace server {

const std::vector<std::string> Music3Plan::files = {
    "text_encoders/minimax_music3_text_encoder_pruned_int8_convrot.safetensors",
    "diffusion_models/minimax_music3_dit_int8_convrot.safetensors", "vae/minimax_music3_dav.safetensors"};

H3Plan Music3Plan::make(const plan::Graph& graph, const Folders& folders) {
  auto model = plan::findModelNode(graph, {"SaveAudio", "audio", {"MiniMaxMusic3"},
                                           "Prompt has no outputs (add an Audio node)",
                                           "audio must come from a MiniMaxMusic3 node",
                                           "velmora runs one MiniMaxMusic3 node per prompt"});
  plan::NodeInputs inputs(model.id, *model.node);
  auto ranged = [&](const std::string& name, int64_t low, int64_t high) {
    auto value = inputs.whole(name);
    if (value < low || value > high) {
      inputs.fail(name + " must be " + std::to_string(low) + " to " + std::to_string(high));
    }
    return value;
  };
  auto caption = inputs.text("caption");
  if (plan::isBlank(caption)) inputs.fail("caption is empty");
  auto lyrics = inputs.text("lyrics");
  auto duration = ranged("duration", 1, maxDuration);
  auto steps = ranged("steps", 1, 100);
  auto cfg = plan::numberOf(inputs.value("cfg"));
  // The negated range test also rejects NaN, for which both comparisons are false. fail must not
  // return here, because *cfg is read below without another check.
  if (!cfg || !(*cfg >= 0 && *cfg <= 10)) inputs.fail("cfg must be a number from 0 to 10");
  auto topK = ranged("top_k", 1, 16384);
  auto seed = ranged("seed", 0, std::numeric_limits<int64_t>::max());
  // With no models folder set, the file check is skipped and the job is still planned.
  if (folders.models) {
    for (const auto& file : files) {
      if (!plan::exists(*folders.models + "/" + file)) {
        inputs.fail("MiniMax Music 3 needs " + file + " in the models folder");
      }
    }
  }
  H3Plan plan;
  plan.command = "music3";
  plan.args = {"--caption", caption, "--lyrics", lyrics, "--duration", std::to_string(duration), "--steps",
               std::to_string(steps), "--cfg", plan::decimal(*cfg), "--top-k", std::to_string(topK), "--seed",
               std::to_string(seed)};
  plan.outputs = plan::outputsFor(model.saves, "", "audio");
  plan.h3 = model.id;
  return plan;
}

}  // namespace server
