#pragma once
// The Krea 2 prompt encoder: the prompt in a chat template with a describing system turn, run
// through the Qwen3-VL text tower; the context is twelve tapped layers kept side by side per
// token, from the first prompt token on.
#include <ATen/ATen.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Qwen3VL/Qwen3VLText.hpp"
#include "VelmoraCore/BPETokenizer.hpp"

namespace krea2 {

class Krea2Text {
 public:
  static constexpr const char* chatTemplate =
      "<|im_start|>system\nDescribe the image by detailing the color, shape, size, texture, "
      "quantity, text, spatial relationships of the objects and background:<|im_end|>\n"
      "<|im_start|>user\n{}<|im_end|>\n<|im_start|>assistant\n";
  // Hidden states 2, 5, ..., 35 (0 the embeddings), so the 0-based layers 1, 4, ..., 34.
  static const std::vector<int64_t>& taps();
  static const std::vector<int64_t>& traceLayers();
  static qwen3vl::Qwen3VLTextConfig config();  // the default with 32 heads

  // Throws the tokenizer's errors first, then the tower's, and a load error when the tower has
  // fewer layers than the taps need. The tower computes in float32.
  Krea2Text(const core::Checkpoint& checkpoint, const std::string& tokenizerDirectory);

  // "\(" and "\)" unescaped, then placed in the template.
  std::vector<int64_t> tokenize(const std::string& prompt) const;
  // The index of the first id to keep: after the second start marker's "user" and line feed.
  static int64_t cut(const std::vector<int64_t>& ids);
  // [12, n, H] float32; throws Cancelled when cancelled.
  at::Tensor tapStates(const std::vector<int64_t>& ids) const;
  // [n - cut, 12, H] float32; throws Cancelled when cancelled.
  at::Tensor encode(const std::vector<int64_t>& ids) const;

  const core::BPETokenizer& tokenizer() const { return tokenizer_; }
  const qwen3vl::Qwen3VLText& model() const { return model_; }

 private:
  core::BPETokenizer tokenizer_;
  qwen3vl::Qwen3VLText model_;
};

}  // namespace krea2
