/*
 * Holds the steps from an image graph to a worker plan. A planner finds its model node first,
 * reads the inputs through the range checks, confirms the model files and passes the finished
 * arguments to imagePlan. promptSizeSeedBatch runs that whole path for models that need nothing
 * more, while others call the steps themselves.
 */
#include "ServerCore/ImagePlanShape.hpp"

namespace server::plan {

// The messages are put together from the model's names, so the article must suit modelClass: "an"
// with "Ideogram4" gives "images must come from an Ideogram4 node".
ModelNode findImageModel(const Graph& graph, const ImageModel& model) {
  return findModelNode(graph, {"SaveImage", "images", {model.modelClass},
                               "Prompt has no outputs (add a Save Image node)",
                               "images must come from " + model.article + " " + model.modelClass + " node",
                               "velmora runs one " + model.modelClass + " node per prompt"});
}

// The lower bound also keeps out 0 and negative multiples of 16. 1080 fails, since it leaves 8
// after division by 16, while 1088 is 68 * 16 and passes.
bool isImageSide(int64_t value) { return value % 16 == 0 && value >= 256 && value <= 2048; }

int64_t imageSide(const NodeInputs& inputs, const std::string& name, const std::string& title) {
  auto value = inputs.whole(name);
  if (!isImageSide(value)) {
    inputs.fail(name + " " + std::to_string(value) + ": " + title + " takes a multiple of 16 from 256 to 2048");
  }
  return value;
}

int64_t seed(const NodeInputs& inputs) {
  auto value = inputs.whole("seed");
  if (value < 0) inputs.fail("seed must be 0 or more");
  return value;
}

int64_t batch(const NodeInputs& inputs, int64_t max) {
  auto value = inputs.whole("batch");
  if (value < 1 || value > max) inputs.fail("batch must be 1 to " + std::to_string(max));
  return value;
}

void requireFiles(const NodeInputs& inputs, const Folders& folders, const std::vector<std::string>& files,
                  const std::string& title) {
  // Without a models folder there is nowhere to look, so the plan goes ahead unchecked.
  if (!folders.models) return;
  for (const auto& file : files) {
    if (!exists(*folders.models + "/" + file)) inputs.fail(title + " needs " + file + " in the models folder");
  }
}

H3Plan imagePlan(const ImageModel& model, const ModelNode& node, std::vector<std::string> args) {
  H3Plan plan;
  plan.command = model.command;
  plan.args = std::move(args);
  // The saves found with the model node decide the outputs, so one render can serve several save
  // nodes.
  plan.outputs = outputsFor(node.saves, "", "images");
  // The field is named h3 but takes the model node's id for image jobs too.
  plan.h3 = node.id;
  return plan;
}

// Z-Image and Krea 2 read the same inputs and differ only in names and files.
H3Plan promptSizeSeedBatch(const Graph& graph, const Folders& folders, const ImageModel& model,
                           const std::vector<std::string>& files, int64_t maxBatch) {
  auto node = findImageModel(graph, model);
  NodeInputs inputs(node.id, *node.node);
  auto prompt = textOf(inputs.value("prompt"));
  // A prompt of blanks alone is refused like a missing one, but an accepted prompt is passed on
  // untrimmed.
  if (!prompt || isBlank(*prompt)) inputs.fail("prompt must be text");
  auto width = imageSide(inputs, "width", model.title);
  auto height = imageSide(inputs, "height", model.title);
  auto seedValue = seed(inputs);
  auto batchValue = batch(inputs, maxBatch);
  requireFiles(inputs, folders, files, model.title);
  return imagePlan(model, node, {"--prompt", *prompt, "--width", std::to_string(width), "--height",
                                 std::to_string(height), "--seed", std::to_string(seedValue), "--batch",
                                 std::to_string(batchValue)});
}

}  // namespace server::plan
