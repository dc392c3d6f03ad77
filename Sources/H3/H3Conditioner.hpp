#pragma once
// The prompt encoder of the H3 models: a Qwen3-VL text tower and vision tower from one
// checkpoint turn a prompt, its references and their images into the text context the
// transformer attends to. A checkpoint with `text_connector.proj.weight` is the P-H3 image
// model's encoder, which mixes four tapped layers and the final-normed output through a trained
// connector; any other is the H3 video model's (the last layer's output).
#include <ATen/ATen.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "H3/H3Prompt.hpp"
#include "Qwen3VL/Qwen3VLPositions.hpp"
#include "Qwen3VL/Qwen3VLText.hpp"
#include "Qwen3VL/Qwen3VLVision.hpp"
#include "VelmoraCore/BPETokenizer.hpp"
#include "VelmoraCore/Checkpoint.hpp"

namespace h3 {

class H3Conditioner {
 public:
  struct Connector {
    at::Tensor inputMean, inputStd, proj, outputMean, outputStd, sink;
    // [rows, in] -> [rows, out]; row 0 is always the sink embedding.
    at::Tensor operator()(const at::Tensor& x) const;
  };
  struct Output {
    at::Tensor context;                  // float32 [rows, width]
    std::vector<int> tags;               // 1 text, 0 visual rows and the markers around them
    std::optional<at::Tensor> positions; // float32 [3, rows] when an image was encoded
  };
  using Phase = std::function<void(const std::string&, double)>;

  // Hidden-state indices of the P-H3 taps (index k: the output of decoder layer k from 1).
  static constexpr int64_t pH3Taps[4] = {13, 19, 25, 31};

  // Throws the checkpoint's, tokenizer's and towers' errors, "tensor not found: " for a missing
  // connector tensor, and LoadError unsupported for a P-H3 text tower too short for its taps.
  H3Conditioner(const std::string& checkpointPath, const std::string& tokenizerDirectory, bool streamText);

  // Reads every tensor of the checkpoint 64 at a time and returns the bytes; 0 when streaming.
  int64_t loadWeights();
  bool isPH3() const { return connector.has_value(); }

  // `images`: one float32 [h, w, 3] per image reference, in image order. Throws
  // std::invalid_argument when fewer images than image references are given.
  Output encode(const std::string& prompt, const std::vector<H3Prompt::Reference>& references,
                const std::vector<at::Tensor>& images, const std::optional<std::vector<std::string>>& pieces,
                const std::string& pictureLabel, const Phase& phase = {}) const;

  static at::Tensor mropePositions(int64_t seqLen, const std::vector<qwen3vl::Qwen3VLPositions::Span>& spans);

  std::unique_ptr<core::BPETokenizer> tokenizer;
  std::shared_ptr<core::Checkpoint> checkpoint;
  std::unique_ptr<qwen3vl::Qwen3VLText> text;
  std::unique_ptr<qwen3vl::Qwen3VLVision> vision;
  std::optional<Connector> connector;
  bool streamText = false;
};

}  // namespace h3
