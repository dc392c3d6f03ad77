#pragma once
// The H3 video VAE encoder: a causal 3-D convolutional encoder (six levels, 32-group norms)
// from RGB frames to normalised 24-channel latents, 16x smaller per side and 5 latent frames
// per 17 frames, run on 17-frame clips and 256-pixel tiles. Activations are channel-first
// [B, C, T, H, W] here, the layout of ATen's convolutions; traces report them channels-last.
#include <ATen/ATen.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "H3/H3VAETiling.hpp"
#include "H3/H3VideoDecoder.hpp"

namespace h3 {

class H3VideoEncoder {
 public:
  using Trace = std::function<void(const std::string&, const at::Tensor&)>;

  struct Norm {
    at::Tensor weight, bias;  // float32
  };
  struct Conv {
    at::Tensor weight, bias;  // [out, in, kT, kH, kW] and [out], in dtype
    // The same widened to the work type, and the last temporal tap [out, in, kH, kW] alone (one
    // frame sees only it).
    at::Tensor workWeight, workBias, lastTap;
    int64_t strideT = 1, strideS = 1, padT = 0, padS = 0;
    bool downsample = false;  // spatial stride 2: reflect-padded by 0 before and 1 after
  };
  struct ResBlock {
    Norm norm1;
    Conv conv1;
    Norm norm2;
    Conv conv2;
    std::optional<Conv> shortcut;
  };
  struct Level {
    std::vector<ResBlock> blocks;
    std::optional<Conv> downsample;
  };

  // Throws core::LoadError: unsupported for a decoder-only file or one whose shapes contradict
  // the fixed design, the checkpoint's own error for a missing tensor.
  H3VideoEncoder(const std::string& checkpointPath, at::ScalarType dtype);

  // frames [T, H, W, 3] in 0..1 (H, W >= 32) to latents [1, 24, T', H/16, W/16], T' = 1 for one
  // frame, else 5 ceil(T/17) - 3. Equal clip keys promise equal 17-frame clips.
  at::Tensor encode(const at::Tensor& frames, const std::optional<std::vector<int64_t>>& clipKeys = std::nullopt) const;
  // One frame [1, H, W, 3] to one sampled latent frame [1, 24, 1, H/16, W/16] (seed 42).
  at::Tensor encodeImage(const at::Tensor& frame) const;
  // The whole input through the network once, reporting every named stage.
  void traceTile(const at::Tensor& frames, const Trace& trace) const;

  // A prepared clip [B, 3, T, H, W] to the raw moments [B, 48, (T-1)/4 + 1, H/16, W/16] in dtype.
  at::Tensor moments(const at::Tensor& x, const Trace& trace = {}) const;
  at::Tensor tiledEncode(const at::Tensor& x) const;
  // frames [T, H, W, 3] in 0..1 to the network's input [1, 3, T, H, W]: dtype's values, in the
  // work type.
  at::Tensor prepare(const at::Tensor& frames) const;

  // Profiling is on only for exactly "1".
  static bool profilingEnabled(const char* value);
  // The group norm of one frame at a time (32 groups), in float32.
  at::Tensor groupNorm(const at::Tensor& x, const Norm& norm) const;
  // act(groupNorm(x, norm)) in one pass, the same values.
  at::Tensor normAct(const at::Tensor& x, const Norm& norm) const;
  static at::Tensor reflectPad(const at::Tensor& x, int64_t axis, int64_t before, int64_t after);

  at::ScalarType dtype() const { return dtype_; }
  // The type the network computes and holds its values in: dtype, or float32 where this CPU class
  // computes dtype so (core::computeType); every value is then rounded to dtype where dtype's
  // arithmetic would round it.
  at::ScalarType workType() const { return work_; }
  const std::vector<Level>& levels() const { return levels_; }
  const H3VideoDecoder::LatentStats& stats() const { return stats_; }
  const H3VAETiling& tiling() const { return tiling_; }

 private:
  at::Tensor conv(const Conv& c, const at::Tensor& x) const;
  // t (the work type) rounded to dtype in place where the work type is wider.
  at::Tensor rounded(at::Tensor t) const;
  // The float32 norm's value rounded to dtype, its SiLU in float32, rounded to dtype.
  at::Tensor act(const at::Tensor& normed) const;

  at::ScalarType dtype_, work_;
  H3VAETiling tiling_{};
  float eps_ = 1e-6f;
  Conv convIn_, convOut_, quantConv_;
  std::vector<Level> levels_;
  Norm normOut_;
  H3VideoDecoder::LatentStats stats_;
};

}  // namespace h3
