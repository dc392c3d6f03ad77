#pragma once
// The Qwen-Image prompt encoder: the Qwen3-VL 8B text tower over the chat template, and for
// edits the Qwen3-VL vision tower (loaded on first use) whose tokens shape the text's hidden
// states and are then cut out again, leaving each image's slot in the context.
#include <ATen/ATen.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Qwen3VL/Qwen3VLText.hpp"
#include "Qwen3VL/Qwen3VLVision.hpp"
#include "VelmoraCore/BPETokenizer.hpp"

namespace qwenimage {

class QwenImageText {
 public:
  static constexpr const char* chatTemplate =
      "<|im_start|>system\nComprehend and analyze the provided prompt.<|im_end|>\n"
      "<|im_start|>user\n{}<|im_end|>\n<|im_start|>assistant\n";
  static constexpr int64_t imStart = 151644;
  static constexpr int64_t imagePad = 151655;

  struct Encoded {
    at::Tensor context;          // [K, hidden] float32
    std::vector<int64_t> slots;  // per image, the kept rows before it
    std::vector<at::Tensor> merged;
    std::vector<std::vector<at::Tensor>> deepstack;
    at::Tensor positions;  // [3, expanded length]
  };

  static qwen3vl::Qwen3VLTextConfig config();  // the default with 32 heads

  // Throws the tokenizer's errors, then the tower's.
  QwenImageText(const core::Checkpoint& checkpoint, const std::string& tokenizerDirectory,
                core::Int8Storage storage);
  ~QwenImageText();

  std::vector<int64_t> tokenize(const std::string& prompt, int64_t images) const;
  // The same with a tokenizer of its own, so that a prompt can be checked before the tower loads.
  static std::vector<int64_t> tokenize(const core::BPETokenizer& tokenizer, const std::string& prompt,
                                       int64_t images);
  // Throws std::invalid_argument naming both counts when `ids` hold fewer image pads than images
  // (a raw chat prompt that places its own).
  static void checkImagePads(const std::vector<int64_t>& ids, size_t images);
  // The index of the second <|im_start|>, or 0 when there are fewer than two.
  static int64_t cut(const std::vector<int64_t>& ids);
  // Text only: [L - cut, hidden] float32. Throws Cancelled when cancelled.
  at::Tensor encode(const std::vector<int64_t>& ids) const;
  // With images [h, w, 3] in 0...1. Throws the vision checkpoint's errors, a message naming both
  // counts when the ids hold fewer image pads than images, and Cancelled.
  Encoded encode(const std::vector<int64_t>& ids, const std::vector<at::Tensor>& images) const;

  const core::BPETokenizer& tokenizer() const { return tokenizer_; }
  const qwen3vl::Qwen3VLText& model() const { return model_; }
  // Built from the same file under "model." on first use.
  const qwen3vl::Qwen3VLVision& vision() const;

 private:
  core::BPETokenizer tokenizer_;
  qwen3vl::Qwen3VLText model_;
  std::string checkpointPath_;
  mutable std::unique_ptr<qwen3vl::Qwen3VLVision> vision_;
};

}  // namespace qwenimage
