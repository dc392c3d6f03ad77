#pragma once
// The decoding half of the Wan 2.2 video VAE: a whole latent video [48, T, h, w] to RGB frames,
// one latent frame at a time. Every temporal convolution reads the last frames of the previous
// latent frame from a cache, so memory does not grow with the clip. Latent frame 0 becomes one
// video frame and every later one four, at 16 times the latent size.
#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "WanVAE/Wan22VAELayers.hpp"

namespace core {
class Checkpoint;
}

namespace pan2 {

class Wan22VAEDecoder : public wanvae::Wan22VAELayers {
 public:
  struct ResBlock {
    at::Tensor norm1, norm2;
    CausalConv conv1, conv2;
    std::optional<Conv> shortcut;
  };
  struct Upsampler {
    Conv conv;
    std::optional<CausalConv> timeConv;
  };
  struct UpBlock {
    std::vector<ResBlock> resnets;
    std::optional<Upsampler> upsampler;
    int64_t dupTime = 0;  // 0 without an upsampler, 1 spatial only, 2 with a time upsampler
    int64_t dupOut = 0;
  };
  using FrameCallback = std::function<void(const at::Tensor&)>;

  static const std::vector<float>& latentsMean();
  static const std::vector<float>& latentsStd();

  // Throws the checkpoint's error for a missing key, and a load error when the up blocks do not
  // scale space by 8 and time by 4 (PAN 2's 16x frames of 1 + 4 (T - 1)) or a shortcut's
  // widths do not divide.
  Wan22VAEDecoder(const core::Checkpoint& checkpoint, at::ScalarType dtype);

  // latents [48, T, h, w] -> frames [1 + 4 (T - 1), 16h, 16w, 3] float32 in [0, 1], or, with a
  // callback, each latent frame's batch handed over as it is ready and an empty [0] returned.
  // Throws core::Cancellation::Cancelled (checked before each latent frame) and the callback's error.
  at::Tensor decode(const at::Tensor& latents, const FrameCallback& onFrames = nullptr) const;

  // The steps of a chunk, open for tests. A chunk is the middle stage, then the up blocks and the
  // output convolution over one frame at a time.
  at::Tensor chunk(const at::Tensor& z, Cache& cache, bool first) const;
  at::Tensor middle(const at::Tensor& z, Cache& cache) const;
  at::Tensor res(const at::Tensor& x, const ResBlock& block, Cache& cache) const;
  static at::Tensor dupUp(const at::Tensor& x, int64_t out, int64_t factorT, bool first);
  static at::Tensor unpatchify(const at::Tensor& x);

  at::ScalarType dtype() const { return dtype_; }
  int64_t slots() const { return slots_; }
  const std::vector<UpBlock>& upBlocks() const { return upBlocks_; }
  const CausalConv& convIn() const { return convIn_; }
  const at::Tensor& normOut() const { return normOut_; }
  const CausalConv& convOut() const { return convOut_; }

 private:
  CausalConv loadCausal(const core::Checkpoint& ck, const std::string& key);
  ResBlock loadRes(const core::Checkpoint& ck, const std::string& key);
  // Up block `level` and the ones after it, then the output convolution, over the frames of x;
  // the output frames are appended to `out` in display order.
  void upFrom(size_t level, const at::Tensor& x, Cache& cache, bool first, std::vector<at::Tensor>& out) const;

  at::ScalarType dtype_;
  Conv postQuant_;
  CausalConv convIn_;
  ResBlock mid1_;
  at::Tensor attnNorm_;
  Conv toQKV_, proj_;
  ResBlock mid2_;
  std::vector<UpBlock> upBlocks_;
  at::Tensor normOut_;
  CausalConv convOut_;
  int64_t slots_ = 0;
};

}  // namespace pan2
