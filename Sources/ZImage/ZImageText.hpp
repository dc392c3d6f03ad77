#pragma once
// The Z-Image prompt encoder: the chat-templated prompt through the Qwen3 text tower (run as the
// shared Qwen3-VL language tower), whose layer-34 output, not the final one, is the context.
#include <ATen/ATen.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Qwen3VL/Qwen3VLText.hpp"
#include "VelmoraCore/BPETokenizer.hpp"

namespace zimage {

class ZImageText {
 public:
  static constexpr const char* chatTemplate =
      "<|im_start|>user\n{}<|im_end|>\n<|im_start|>assistant\n";
  static constexpr int64_t layer = 34;
  static qwen3vl::Qwen3VLTextConfig config();  // the default with 32 heads and theta 1e6

  // Throws the tokenizer's errors first, then the tower's, and a load error naming the file and
  // its layer count when the tower has no layer 34.
  ZImageText(const core::Checkpoint& checkpoint, const std::string& tokenizerDirectory);

  // The template with its "{}" replaced by the prompt as it is.
  std::vector<int64_t> tokenize(const std::string& prompt) const;
  // Layer 34's output for every token, float32 [n, hidden]; throws Cancelled when cancelled.
  at::Tensor encode(const std::vector<int64_t>& ids) const;

  const core::BPETokenizer& tokenizer() const { return tokenizer_; }
  const qwen3vl::Qwen3VLText& model() const { return model_; }

 private:
  core::BPETokenizer tokenizer_;
  qwen3vl::Qwen3VLText model_;
};

}  // namespace zimage
