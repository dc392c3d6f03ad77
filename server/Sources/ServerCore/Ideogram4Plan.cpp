/*
 * Turns a graph with one Ideogram4 node into a worker job. Inputs are checked in a fixed order,
 * caption and mode first, then sizes, seed, batch and model files, so the first problem is the one
 * reported. The shared image helpers find the node, check the numbers and assemble the plan.
 */
#include "ServerCore/Ideogram4Plan.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ServerCore/ImagePlanShape.hpp"

namespace server {
namespace {

// The separator goes before each item but the first, so an empty list gives an empty text.
std::string joined(const std::vector<std::string>& items, const std::string& separator) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) text += (i ? separator : "") + items[i];
  return text;
}

// Strict JSON whose top level is an object; the text itself is passed on untouched.
bool isJSONObject(const std::string& text) {
  // The parser alone would also accept [1] or "text", so the first character after JSON whitespace
  // must be a brace. An empty or blank text gives npos and is refused before the index is used.
  auto first = text.find_first_not_of(" \t\n\r");
  return first != std::string::npos && text[first] == '{' && nlohmann::json::accept(text);
}

}  // namespace

const std::vector<std::string> Ideogram4Plan::modes = {"turbo", "default", "quality"};
const std::vector<std::string> Ideogram4Plan::files = {
    "text_encoders/qwen3vl_8b_int8_convrot.safetensors",
    "diffusion_models/ideogram/ideogram4_int8_convrot.safetensors",
    "diffusion_models/ideogram/ideogram4_unconditional_int8_convrot.safetensors",
    "vae/flux2-vae.safetensors"};

H3Plan Ideogram4Plan::make(const plan::Graph& graph, const Folders& folders) {
  const plan::ImageModel model{"Ideogram4", "ideogram4", "an", "Ideogram 4"};
  auto node = plan::findImageModel(graph, model);
  plan::NodeInputs inputs(node.id, *node.node);
  auto prompt = plan::textOf(inputs.value("prompt"));
  // The caption is dereferenced further down, which relies on fail() not returning.
  if (!prompt || !isJSONObject(*prompt)) {
    inputs.fail("prompt must be an Ideogram JSON caption (a JSON object); plain text trips the model's "
                "safety filter");
  }
  // A missing or non-text mode becomes an empty text, which is not in the list and so ends in the
  // same message as an unknown one.
  auto mode = plan::textOf(inputs.value("mode")).value_or("");
  if (std::find(modes.begin(), modes.end(), mode) == modes.end()) {
    inputs.fail("mode " + mode + ": pick " + joined(modes, ", "));
  }
  auto width = plan::imageSide(inputs, "width", model.title);
  auto height = plan::imageSide(inputs, "height", model.title);
  auto seed = plan::seed(inputs);
  auto batch = plan::batch(inputs, maxBatch);
  plan::requireFiles(inputs, folders, files, model.title);
  return plan::imagePlan(model, node, {"--prompt", *prompt, "--mode", mode, "--width", std::to_string(width),
                                       "--height", std::to_string(height), "--seed", std::to_string(seed),
                                       "--batch", std::to_string(batch)});
}

}  // namespace server
