/*
 * Turns a prompt into the text states that condition the denoiser. The prompt is set between a
 * fixed header and tail, encoded to ids and run through the text tower, and the rows before the
 * crop are then dropped. The crop travels with the ids from tokenize to encode because the system
 * prompt must still pass through the tower as context, although its rows are not returned.
 */
#include "PAN2/PAN2Text.hpp"

#include <algorithm>
#include <stdexcept>

#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Eval.hpp"

namespace pan2 {

const std::string PAN2Text::system =
    "You are a helpful assistant. Generate the video with the following instructions.";
// Built from system, so it must stay defined after it: these statics are initialised in the order
// they are written.
const std::string PAN2Text::header = "<|im_start|>system\n" + system + "<|im_end|>\n<|im_start|>user\n";
const std::string PAN2Text::tail = "<|im_end|>\n<|im_start|>assistant\n<think>\n";

namespace {

core::Checkpoint open(const std::string& path) {
  core::Checkpoint plain(path);
  if (plain.has("embed_tokens.weight")) return plain;
  return core::Checkpoint(path, "model.language_model.");
}

}  // namespace

PAN2Text::PAN2Text(const std::string& checkpointPath, const std::string& tokenizerDirectory,
                   core::Int8Storage storage)
    : tokenizer_(std::make_unique<core::BPETokenizer>(tokenizerDirectory)) {
  const core::Checkpoint checkpoint = open(checkpointPath);
  model_ = std::make_unique<qwen35::Qwen35Text>(checkpoint, qwen35::Qwen35Text::Config{}, storage, layers);
}

int64_t PAN2Text::width(const std::string& checkpointPath) { return open(checkpointPath).tensor("norm.weight").numel(); }

PAN2Text::Tokens PAN2Text::tokenize(const std::string& prompt) const {
  const std::string text = header + (prompt.empty() ? std::string(" ") : prompt) + tail;
  std::vector<int64_t> ids = tokenizer_->encode(text);
  const std::vector<int64_t> user = tokenizer_->encode("<|im_start|>user\n");
  // The first match is the template's own header, so a prompt that repeats the marker does not
  // move the crop.
  const auto found = std::search(ids.begin(), ids.end(), user.begin(), user.end());
  if (user.empty() || found == ids.end()) {
    throw std::runtime_error(
        "the prompt's token ids hold no user header \"<|im_start|>user\\n\" (a prompt that begins with a line "
        "break merges with its line feed)");
  }
  const int64_t crop = static_cast<int64_t>(found - ids.begin()) + static_cast<int64_t>(user.size());
  // With a crop of 20, ids from index 1556 on are cut, so an overlong text loses the tail first
  // and then the prompt's end.
  ids.resize(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(ids.size()), crop + maxTokens)));
  return {std::move(ids), crop};
}

at::Tensor PAN2Text::encode(const std::vector<int64_t>& ids, int64_t crop, qwen35::Qwen35Text::Trace* trace) const {
  // A crop equal to the id count is accepted and gives zero rows.
  if (crop < 0 || crop > static_cast<int64_t>(ids.size()))
    throw std::invalid_argument("crop " + std::to_string(crop) + " lies outside " + std::to_string(ids.size()) + " ids");
  const at::Tensor hidden = model_->forward(model_->embed(ids), false, trace);
  core::Cancellation::check();
  at::Tensor rows = hidden.narrow(0, crop, hidden.size(0) - crop).to(at::kFloat).contiguous();
  core::eval(rows);
  return rows;
}

at::Tensor PAN2Text::encode(const std::string& prompt, qwen35::Qwen35Text::Trace* trace) const {
  const Tokens tokens = tokenize(prompt);
  return encode(tokens.ids, tokens.crop, trace);
}

}  // namespace pan2
