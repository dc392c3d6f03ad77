/*
 * Turns a prompt graph into an "h3-image" worker job. make finds the single image node feeding a
 * SaveImage, takes its limits from the matching Model, and checks prompt, sizes, seed and linked
 * pictures before it builds any arguments. Model files are looked up only when a models folder is
 * set, and that lookup may itself append options to the same argument list. A problem ends
 * planning through fail, charged to the image node or to the ReferenceImage node at fault.
 */
#include "ServerCore/H3ImagePlan.hpp"

#include "ServerCore/CheckpointLookup.hpp"

namespace server {
namespace {

// Listed in order of preference: modelFiles passes the first one that exists, and the front entry
// is the one named when neither does.
const std::vector<std::string> kMiniMaxTextEncoders = {"qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors",
                                                       "qwen3vl_32b_minimax_h3_int8_convrot.safetensors"};

// Slots may have gaps. An unlinked image_N is skipped, so links on image_1 and image_3 give two
// paths in slot order. A linked slot must yield an existing input file, otherwise planning stops.
std::vector<std::string> references(const plan::Graph& graph, const Folders& folders,
                                    const plan::NodeInputs& inputs, int count) {
  std::vector<std::string> paths;
  for (int i = 1; i <= count; ++i) {
    auto name = "image_" + std::to_string(i);
    auto link = inputs.link(name);
    if (!link) continue;
    auto node = plan::nodeOfClass(graph, link->node, "ReferenceImage");
    if (!node) inputs.fail(name + " must come from a ReferenceImage node");
    plan::NodeInputs reference(link->node, *node);
    auto file = reference.optionalText("image");
    if (!file || !plan::isSafeFileName(*file)) reference.fail("pick an image");
    auto path = plan::existingInput(folders, *file);
    if (!path) reference.fail(*file + " isn't in " + folders.input);
    paths.push_back(*path);
  }
  return paths;
}

// Model files after the text encoder and the checkpoint have been read.
std::vector<std::string> modelFiles(const H3ImagePlan::Model& model, const plan::NodeInputs& inputs,
                                    const std::string& models, std::vector<std::string>& args) {
  using namespace H3ImagePlan;
  // The returned paths are relative to the models folder, and make still has to check that they
  // exist. Files written into args here are checked here instead.
  if (model.node == minimax.node) {
    for (const auto& encoder : kMiniMaxTextEncoders) {
      auto path = models + "/text_encoders/" + encoder;
      if (plan::exists(path)) {
        args.insert(args.end(), {"--clip", path});
        return {minimaxDiT, minimaxVAE};
      }
    }
    inputs.fail(model.title + " needs text_encoders/" + kMiniMaxTextEncoders.front() + " in the models folder");
  }
  auto checkpoint = inputs.optionalText("checkpoint").value_or("auto");
  // On "auto" no --unet is written and the stock trevikH3 file joins the required list. A named
  // checkpoint replaces that requirement and goes out as --unet.
  if (checkpoint == "auto") return {pH3LoRA, pH3TextEncoder, pH3VAE, trevikH3};
  plan::requireCheckpoint(inputs, models, checkpoint);
  args.insert(args.end(), {"--unet", models + "/" + checkpoint});
  return {pH3LoRA, pH3TextEncoder, pH3VAE};
}

}  // namespace

const H3ImagePlan::Model H3ImagePlan::minimax = {"MiniMaxH3Image", "minimax", "MiniMax H3 Image", 16, 512, 6272,
                                                 16859136};
const H3ImagePlan::Model H3ImagePlan::pH3 = {"PH3Image", "p-h3", "P-H3 Image", 8, 256, 4096, std::nullopt};
// Copies the two models above, so it must stay below them: globals in one source file are
// initialized in order of definition.
const std::vector<H3ImagePlan::Model> H3ImagePlan::models = {minimax, pH3};

H3Plan H3ImagePlan::make(const plan::Graph& graph, const Folders& folders) {
  auto node = plan::findModelNode(graph, {"SaveImage", "images", {minimax.node, pH3.node},
                                          "Prompt has no outputs (add a Save Image node)",
                                          "images must come from a MiniMaxH3Image or PH3Image node",
                                          "velmora runs one image node per prompt"});
  const Model& model = node.node->classType == minimax.node ? minimax : pH3;
  plan::NodeInputs inputs(node.id, *node.node);
  auto prompt = plan::textOf(inputs.value("prompt"));
  if (!prompt || plan::isBlank(*prompt)) inputs.fail("prompt must be text");
  auto width = inputs.whole("width");
  auto height = inputs.whole("height");
  auto seed = inputs.whole("seed");
  if (seed < 0) inputs.fail("seed must be 0 or more");
  auto pictures = references(graph, folders, inputs, model.maxImages);
  // One zero side would leave the size half chosen, so zero is accepted for both sides or neither.
  if ((width == 0) != (height == 0)) inputs.fail("set both width and height, or both 0");
  for (auto [side, value] : {std::pair<const char*, int64_t>{"width", width}, {"height", height}}) {
    // For example 1000 leaves 8 when divided by 32 and is refused, while 1024 passes for both
    // models.
    if (value != 0 && (value % 32 != 0 || value < model.minSide || value > model.maxSide)) {
      inputs.fail(std::string(side) + " " + std::to_string(value) + ": " + model.title +
                  " takes 0, or a multiple of 32 from " + std::to_string(model.minSide) + " to " +
                  std::to_string(model.maxSide));
    }
  }
  // Sides are bounded by now, so the product cannot overflow.
  if (width != 0 && model.maxPixels && width * height > *model.maxPixels) {
    inputs.fail(std::to_string(width) + " x " + std::to_string(height) + " is over " + model.title + "'s " +
                std::to_string(*model.maxPixels / 1000000) + " megapixels");
  }
  std::vector<std::string> args = {"--model", model.flag, "--prompt", *prompt, "--width", std::to_string(width),
                                   "--height", std::to_string(height), "--seed", std::to_string(seed)};
  // Without a models folder the plan is still made, but it names no model files and none are
  // checked.
  if (folders.models) {
    for (const auto& file : modelFiles(model, inputs, *folders.models, args)) {
      if (!plan::exists(*folders.models + "/" + file)) {
        inputs.fail(model.title + " needs " + file + " in the models folder");
      }
    }
  }
  for (const auto& picture : pictures) args.insert(args.end(), {"--image", picture});

  H3Plan plan;
  plan.command = "h3-image";
  plan.args = std::move(args);
  plan.outputs = plan::outputsFor(node.saves, "", "images");
  plan.h3 = node.id;
  return plan;
}

}  // namespace server
