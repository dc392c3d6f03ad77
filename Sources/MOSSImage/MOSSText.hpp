#pragma once
// The MOSS Image prompt encoder: the Qwen3.5 hybrid tower's final-normed last hidden state over
// the prompt in a chat template that opens the assistant's thinking block, one row per token.
#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Qwen35/Qwen35Text.hpp"
#include "VelmoraCore/BPETokenizer.hpp"
#include "VelmoraCore/Checkpoint.hpp"

namespace mossimage {

class MOSSText {
 public:
  static constexpr const char* chatTemplate =
      "<|im_start|>user\n{}<|im_end|>\n<|im_start|>assistant\n<think>\n";
  static constexpr const char* keyPrefix = "model.language_model.";
  static qwen35::Qwen35Config config();
  // The width of the rows an encoder checkpoint writes (its final norm's), read without loading
  // it; nothing when the checkpoint holds no final norm.
  static std::optional<int64_t> width(const std::string& checkpointPath);

  // Throws the tokenizer's errors first, then the checkpoint's.
  MOSSText(const std::string& checkpointPath, const std::string& tokenizerDirectory,
           core::Int8Storage storage);

  // The prompt trimmed of white space and line breaks at both ends, in the template.
  std::vector<int64_t> tokenize(const std::string& prompt) const;
  // [tokens, hidden] float32 after the final norm; throws Cancelled when cancelled.
  at::Tensor encode(const std::vector<int64_t>& ids, qwen35::Qwen35Text::Trace* trace = nullptr) const;

  const core::BPETokenizer& tokenizer() const { return tokenizer_; }
  const qwen35::Qwen35Text& model() const { return model_; }

 private:
  core::BPETokenizer tokenizer_;
  qwen35::Qwen35Text model_;
};

}  // namespace mossimage
