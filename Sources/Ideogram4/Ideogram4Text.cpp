/*
 * Wraps a prompt in the chat template, tokenizes it and runs the text tower once, collecting the
 * tapped layers through a trace. The final-normed output and the taps are stacked, then rearranged
 * into one wide feature row per token. The tap list drives the width estimate, the layer check and
 * the gathering alike.
 */
#include "Ideogram4/Ideogram4Text.hpp"

#include <set>

#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/LoadError.hpp"

namespace ideogram4 {

const std::vector<int64_t>& Ideogram4Text::tapLayers() {
  static const std::vector<int64_t> taps{0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33};
  return taps;
}

std::optional<int64_t> Ideogram4Text::contextWidth(const std::string& checkpointPath) {
  const auto width = qwen3vl::Qwen3VLText::width(checkpointPath);
  if (!width) return std::nullopt;
  return *width * static_cast<int64_t>(tapLayers().size() + 1);  // the final norm's and each tap's
}

qwen3vl::Qwen3VLTextConfig Ideogram4Text::config() {
  qwen3vl::Qwen3VLTextConfig c;
  c.heads = 32;
  return c;
}

Ideogram4Text::Ideogram4Text(const core::Checkpoint& checkpoint, const std::string& tokenizerDirectory,
                             core::Int8Storage storage)
    : tokenizer_(tokenizerDirectory), model_(checkpoint, config(), at::kFloat, storage) {
  // The highest tap is index 33, so 34 layers are needed; otherwise encode() would look up a layer
  // the tower does not have.
  const int64_t needed = tapLayers().back() + 1;
  if (model_.layerCount() < needed) {
    throw core::LoadError::unsupported(checkpoint.path() + ": the text tower has " +
                                       std::to_string(model_.layerCount()) +
                                       " layers, the Ideogram 4 taps need " + std::to_string(needed));
  }
}

std::vector<int64_t> Ideogram4Text::tokenize(const std::string& prompt) const {
  // The template holds one "{}"; the prompt goes in verbatim, braces and all.
  std::string text = chatTemplate;
  // One replacement is made and the result is not scanned again, so a "{}" inside the prompt
  // survives.
  text.replace(text.find("{}"), 2, prompt);
  return tokenizer_.encode(text);
}

std::pair<at::Tensor, at::Tensor> Ideogram4Text::encode(const std::vector<int64_t>& ids) const {
  const auto& taps = tapLayers();
  qwen3vl::Qwen3VLText::Trace trace(std::set<int64_t>(taps.begin(), taps.end()));
  const at::Tensor last = model_(model_.embed(ids), std::nullopt, std::nullopt, {}, &trace);
  core::Cancellation::check();
  std::vector<at::Tensor> sources{model_.finalNorm(last)};
  for (int64_t layer : taps) sources.push_back(trace.layers.at(layer));
  const at::Tensor stacked = at::stack(sources, 0).to(at::kFloat);
  const int64_t n = stacked.size(1), hidden = stacked.size(2);
  // Source s of hidden unit u lands at feature 13 u + s: unit 2, source 5 becomes 31. The 13 must
  // stay equal to the tap count plus one.
  const at::Tensor context = stacked.permute({1, 2, 0}).reshape({n, 13 * hidden});
  return {stacked, context};
}

}  // namespace ideogram4
