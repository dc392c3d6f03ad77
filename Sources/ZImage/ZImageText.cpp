/*
 * Turns a prompt into the context tensor in two calls: tokenize wraps it in the chat template and
 * encode runs the ids through the text tower. The context is read from a trace of one inner layer.
 */
#include "ZImage/ZImageText.hpp"

#include <string_view>

#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/LoadError.hpp"

namespace zimage {

qwen3vl::Qwen3VLTextConfig ZImageText::config() {
  qwen3vl::Qwen3VLTextConfig c;
  c.heads = 32;
  c.ropeTheta = 1000000.0f;
  return c;
}

ZImageText::ZImageText(const core::Checkpoint& checkpoint, const std::string& tokenizerDirectory)
    : tokenizer_(tokenizerDirectory),
      model_(checkpoint, config(), at::kFloat, core::Int8Storage::resident) {
  // Layers count from 0, so layer 34 needs a tower of at least 35.
  if (model_.layerCount() <= layer) {
    throw core::LoadError::unsupported(checkpoint.path() + ": the text tower has " +
                                       std::to_string(model_.layerCount()) +
                                       " layers, the Z-Image context is layer " + std::to_string(layer));
  }
}

std::vector<int64_t> ZImageText::tokenize(const std::string& prompt) const {
  const std::string_view shape = chatTemplate;
  const size_t slot = shape.find("{}");
  // Skips the two characters of the slot; braces inside the prompt stay as typed.
  return tokenizer_.encode(std::string(shape.substr(0, slot)) + prompt + std::string(shape.substr(slot + 2)));
}

at::Tensor ZImageText::encode(const std::vector<int64_t>& ids) const {
  qwen3vl::Qwen3VLText::Trace trace({layer});
  // The tower's return value is dropped; only the traced layer is used.
  model_(model_.embed(ids), std::nullopt, std::nullopt, {}, &trace);
  core::Cancellation::check();
  return trace.layers.at(layer).to(at::kFloat);
}

}  // namespace zimage
