/*
 * Turns a graph with a MOSS Image node into a worker job. make() finds the node, reads and checks
 * its inputs, checks the model files if a models folder is known, and passes the values on as
 * command-line arguments. Problems are reported through inputs.fail, which ties them to the node.
 */
#include "ServerCore/MOSSImagePlan.hpp"

#include <algorithm>

#include "ServerCore/ImagePlanShape.hpp"

namespace server {
namespace {

// The match is exact, including case. The failure names the rejected value and the permitted ones,
// as in "mode slow: pick quality, fast".
std::string choice(const plan::NodeInputs& inputs, const std::string& name, const std::vector<std::string>& list) {
  auto text = inputs.text(name);
  if (std::find(list.begin(), list.end(), text) == list.end()) {
    std::string joined;
    for (size_t i = 0; i < list.size(); ++i) joined += (i ? ", " : "") + list[i];
    inputs.fail(name + " " + text + ": pick " + joined);
  }
  return text;
}

}  // namespace

const std::vector<std::string> MOSSImagePlan::checkpoints = {"base", "sft"};
const std::vector<std::string> MOSSImagePlan::modes = {"quality", "fast"};
const std::vector<std::string> MOSSImagePlan::shared = {"text_encoders/qwen3.5_9b_int8_convrot.safetensors",
                                                        "vae/flux2-vae_small.safetensors"};

std::string MOSSImagePlan::trevikCheckpoint(const std::string& checkpoint) {
  return "diffusion_models/moss/moss_image_" + checkpoint + "_int8_convrot.safetensors";
}

H3Plan MOSSImagePlan::make(const plan::Graph& graph, const Folders& folders) {
  const plan::ImageModel model{"MOSSImage", "moss-image", "a", "MOSS Image"};
  auto node = plan::findImageModel(graph, model);
  plan::NodeInputs inputs(node.id, *node.node);
  auto prompt = inputs.text("prompt");
  // Only the prompt must hold text; the negative prompt is passed on even when empty.
  if (plan::isBlank(prompt)) inputs.fail("prompt is empty");
  auto negative = inputs.text("negative");
  auto checkpoint = choice(inputs, "checkpoint", checkpoints);
  auto mode = choice(inputs, "mode", modes);
  auto width = plan::imageSide(inputs, "width", model.title);
  auto height = plan::imageSide(inputs, "height", model.title);
  auto seed = plan::seed(inputs);
  auto batch = plan::batch(inputs, maxBatch);
  // Without a models folder there is nothing to look in, so the plan is made with no file checks.
  if (folders.models) {
    // The DiT depends on the checkpoint: "sft" needs moss_image_sft_int8_convrot.safetensors. The
    // files in shared are needed for either one, so they are checked separately.
    auto dit = trevikCheckpoint(checkpoint);
    // The DiT may also lie flat in the diffusion models folder.
    if (!plan::exists(*folders.models + "/" + dit) &&
        !plan::exists(*folders.models + "/diffusion_models/moss_image_" + checkpoint + "_int8_convrot.safetensors")) {
      inputs.fail(model.title + " needs " + dit + " in the models folder");
    }
    plan::requireFiles(inputs, folders, shared, model.title);
  }
  // Arguments go in as flag and value pairs, so a new one must add both, with numbers turned into
  // text.
  return plan::imagePlan(model, node, {"--prompt", prompt, "--negative", negative, "--checkpoint", checkpoint,
                                       "--mode", mode, "--width", std::to_string(width), "--height",
                                       std::to_string(height), "--seed", std::to_string(seed), "--batch",
                                       std::to_string(batch)});
}

}  // namespace server
