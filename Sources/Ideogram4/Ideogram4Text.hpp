#pragma once
// The Ideogram 4 prompt encoder: the Qwen3-VL text tower's final-normed output and twelve tapped
// layers, interleaved per hidden unit into a [n, 13 H] context.
#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Qwen3VL/Qwen3VLText.hpp"
#include "VelmoraCore/BPETokenizer.hpp"

namespace ideogram4 {

class Ideogram4Text {
 public:
  static constexpr const char* chatTemplate =
      "<|im_start|>user\n{}<|im_end|>\n<|im_start|>assistant\n";
  static const std::vector<int64_t>& tapLayers();  // 0, 3, ..., 33
  static qwen3vl::Qwen3VLTextConfig config();     // the default with 32 heads
  // The context width (13 x the tower's) an encoder checkpoint gives, read without loading it;
  // nothing when the checkpoint holds no final norm.
  static std::optional<int64_t> contextWidth(const std::string& checkpointPath);

  // Throws the tokenizer's errors first, then the tower's, and a load error when the tower has
  // fewer layers than the taps need.
  Ideogram4Text(const core::Checkpoint& checkpoint, const std::string& tokenizerDirectory,
                core::Int8Storage storage);

  std::vector<int64_t> tokenize(const std::string& prompt) const;
  // (taps [13, n, H], context [n, 13 H]), float32; throws Cancelled when cancelled.
  std::pair<at::Tensor, at::Tensor> encode(const std::vector<int64_t>& ids) const;

  const core::BPETokenizer& tokenizer() const { return tokenizer_; }
  const qwen3vl::Qwen3VLText& model() const { return model_; }

 private:
  core::BPETokenizer tokenizer_;
  qwen3vl::Qwen3VLText model_;
};

}  // namespace ideogram4
