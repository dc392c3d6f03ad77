#pragma once
// PAN 2's prompt encoder: the prompt in a fixed chat template, byte-level BPE ids, the first 30
// layers of the Qwen3.5 tower, and the hidden states from the end of the user header on (the
// prompt's rows and the assistant tail's, never the system prompt's).
#include <ATen/ATen.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Qwen35/Qwen35Text.hpp"
#include "VelmoraCore/BPETokenizer.hpp"
#include "VelmoraCore/Int8Storage.hpp"

namespace pan2 {

class PAN2Text {
 public:
  static const std::string system;
  static const std::string header;
  static const std::string tail;
  static constexpr int64_t maxTokens = 1536;
  static constexpr int64_t layers = 30;

  struct Tokens {
    std::vector<int64_t> ids;
    int64_t crop = 0;  // the first id after the user header
  };

  // Opens the checkpoint without a key prefix, or with "model.language_model." when it holds no
  // "embed_tokens.weight"; throws the tokenizer's and the checkpoint's errors.
  PAN2Text(const std::string& checkpointPath, const std::string& tokenizerDirectory, core::Int8Storage storage);
  // The width of the states a checkpoint's tower writes (its norm's), read without loading it.
  static int64_t width(const std::string& checkpointPath);

  // At most crop + maxTokens ids. Throws when the ids do not hold the user header (a prompt that
  // begins with a line break can merge with the header's last line feed).
  Tokens tokenize(const std::string& prompt) const;
  // [ids - crop, hidden] float32 after the loaded layers, without the final norm; throws
  // core::Cancellation::Cancelled when a cancel was requested.
  at::Tensor encode(const std::vector<int64_t>& ids, int64_t crop, qwen35::Qwen35Text::Trace* trace = nullptr) const;
  at::Tensor encode(const std::string& prompt, qwen35::Qwen35Text::Trace* trace = nullptr) const;

  const core::BPETokenizer& tokenizer() const { return *tokenizer_; }
  const qwen35::Qwen35Text& model() const { return *model_; }

 private:
  std::unique_ptr<core::BPETokenizer> tokenizer_;
  std::unique_ptr<qwen35::Qwen35Text> model_;
};

}  // namespace pan2
