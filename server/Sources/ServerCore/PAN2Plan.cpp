/*
 * Turns a graph whose SaveVideo nodes lead to one PAN2 node into the arguments of a "pan2" job.
 * The node's inputs are read and checked in turn, and the first bad one throws, so a plan comes
 * back only when the checks have passed. The optional first frame and the model files are checked
 * after the base arguments are built. The save nodes found at the start become the plan's outputs.
 */
#include "ServerCore/PAN2Plan.hpp"

#include <cmath>

namespace server {

const std::vector<std::string> PAN2Plan::files = {"diffusion_models/pan2/pan2_int8_convrot.safetensors",
                                                  "text_encoders/qwen3.5_9b_int8_convrot.safetensors",
                                                  "vae/pan2_wan2.2_vae.safetensors"};

H3Plan PAN2Plan::make(const plan::Graph& graph, const Folders& folders) {
  auto model = plan::findModelNode(graph, {"SaveVideo", "video", {"PAN2"}, "Prompt has no outputs (add a Video node)",
                                           "video must come from a PAN2 node", "velmora runs one PAN2 node per prompt"});
  plan::NodeInputs inputs(model.id, *model.node);
  auto prompt = inputs.text("prompt");
  if (plan::isBlank(prompt)) inputs.fail("prompt is empty");
  auto negative = inputs.text("negative");
  auto size = [&](const std::string& name) {
    auto value = inputs.whole(name);
    // 720 is refused because it leaves 16 over 32, while 704 and 736 pass. A negative multiple
    // such as -32 passes the remainder test and is stopped by the lower bound.
    if (value % 32 != 0 || value < 256 || value > 2048) {
      inputs.fail(name + " " + std::to_string(value) + ": PAN 2 takes a multiple of 32 from 256 to 2048");
    }
    return value;
  };
  auto width = size("width");
  auto height = size("height");
  auto length = inputs.whole("length");
  // 81 passes and 80 does not. The upper limit 241 is itself 4 * 60 + 1, so it can be asked for.
  if (length % 4 != 1 || length < 5 || length > maxFrames) {
    inputs.fail("length " + std::to_string(length) + ": 4n + 1 frames, from 5 to " + std::to_string(maxFrames));
  }
  auto steps = inputs.whole("steps");
  if (steps < 1 || steps > 200) inputs.fail("steps must be 1 to 200");
  auto cfg = plan::numberOf(inputs.value("cfg"));
  // The missing case must be tested first, since the later tests read the value. NaN would slip
  // through both range comparisons, so it needs the finite test.
  if (!cfg || !std::isfinite(*cfg) || *cfg < 1 || *cfg > 20) inputs.fail("cfg must be a number from 1 to 20");
  auto seed = inputs.whole("seed");
  if (seed < 0) inputs.fail("seed must be 0 or more");

  H3Plan plan;
  plan.command = "pan2";
  plan.args = {"--prompt", prompt, "--negative", negative, "--width", std::to_string(width), "--height",
               std::to_string(height), "--frames", std::to_string(length), "--steps", std::to_string(steps),
               "--cfg", plan::decimal(*cfg), "--seed", std::to_string(seed)};
  // Without a link here the job gets no "--image" and runs from text alone.
  if (auto link = inputs.link("first_frame")) {
    auto frame = plan::nodeOfClass(graph, link->node, "FrameImage");
    if (!frame) inputs.fail("first_frame must come from a FrameImage node");
    // Refusals about the picture go through this reader, so they name the FrameImage node and not
    // the PAN2 node.
    plan::NodeInputs image(link->node, *frame);
    auto name = image.optionalText("image");
    if (!name || !plan::isSafeFileName(*name)) image.fail("pick an image");
    auto path = plan::existingInput(folders, *name);
    if (!path) image.fail(*name + " isn't in " + folders.input);
    plan.args.insert(plan.args.end(), {"--image", *path});
    plan.notes.push_back({link->node, "first frame: scaled to cover " + std::to_string(width) + "x" +
                                          std::to_string(height) + " and centre-cropped"});
  }
  // With no models folder set the file check is skipped; otherwise the first file not found ends
  // planning.
  if (folders.models) {
    for (const auto& file : files) {
      if (!plan::exists(*folders.models + "/" + file)) {
        inputs.fail("PAN 2 needs " + file + " in the models folder (see Models: pan2)");
      }
    }
  }
  plan.outputs = plan::outputsFor(model.saves, "", "video");
  plan.h3 = model.id;
  return plan;
}

}  // namespace server
