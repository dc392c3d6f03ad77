/*
 * Turns a prompt into hidden rows in two steps: tokenize puts the trimmed prompt into the chat
 * template and gives ids, and encode embeds those ids and runs the language model on them.
 */
#include "MOSSImage/MOSSText.hpp"

#include "Support/Text.hpp"
#include "VelmoraCore/Cancellation.hpp"

namespace mossimage {

qwen35::Qwen35Config MOSSText::config() {
  qwen35::Qwen35Config c;
  c.heads = 16;
  c.kvHeads = 4;
  c.headDim = 256;
  c.rotaryDim = 64;
  c.ropeTheta = 10'000'000.0f;
  c.eps = 1e-6f;
  c.linearKeyHeads = 16;
  c.linearValueHeads = 32;
  c.linearHeadDim = 128;
  c.convKernel = 4;
  return c;
}

MOSSText::MOSSText(const std::string& checkpointPath, const std::string& tokenizerDirectory,
                   core::Int8Storage storage)
    : tokenizer_(tokenizerDirectory),
      model_(core::Checkpoint(checkpointPath, keyPrefix), config(), storage, std::nullopt) {}

std::optional<int64_t> MOSSText::width(const std::string& checkpointPath) {
  return core::Checkpoint::storedLength(checkpointPath, std::string(keyPrefix) + "norm.weight");
}

std::vector<int64_t> MOSSText::tokenize(const std::string& prompt) const {
  const std::string trimmed = support::trimmedUnicode(prompt);
  std::string text = chatTemplate;
  // The search runs before the prompt goes in, so a "{}" typed by the user stays as it is.
  text.replace(text.find("{}"), 2, trimmed);
  return tokenizer_.encode(text);
}

at::Tensor MOSSText::encode(const std::vector<int64_t>& ids, qwen35::Qwen35Text::Trace* trace) const {
  const at::Tensor out = model_(model_.embed(ids), true, trace);
  // Checked after the model run, so a cancel during it throws instead of returning rows.
  core::Cancellation::check();
  return out;
}

}  // namespace mossimage
