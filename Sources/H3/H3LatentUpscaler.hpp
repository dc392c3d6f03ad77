#pragma once
// The H3 latent upscaler: a float16 3-D convolutional network, conditioned on the upscale
// factor, that enlarges video latents spatially in latent space. Long clips run in 32-frame
// chunks with context frames and blended overlaps. Activations are channel-first
// [B, C, T, h, w] here, the layout of ATen's convolutions; traces report them channels-last.
#include <ATen/ATen.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "VelmoraCore/Checkpoint.hpp"

namespace h3 {

class H3LatentUpscaler {
 public:
  using Trace = std::function<void(const std::string&, const at::Tensor&)>;
  static constexpr int64_t groups = 32;
  static constexpr int64_t chunk = 32;

  struct Norm {
    at::Tensor weight, bias;  // float32
  };
  struct Conv {
    at::Tensor weight, bias;  // [out, in, k, k, k], [out], float16
  };
  struct Linear {
    at::Tensor weight, bias;  // [out, in], [out], float16
  };
  struct ResBlock {
    Norm inNorm;
    Conv inConv;
    Linear emb;  // 2C outputs: scale, then shift
    Norm outNorm;
    Conv outConv;
  };
  struct TemporalConv {
    Norm norm;
    at::Tensor dwWeight;  // [C, 1, K, 1, 1] float32
    at::Tensor dwBias;    // [C] float16
    Linear pw;
  };
  using Block = std::variant<ResBlock, TemporalConv>;

  struct Target {
    int64_t h, w;
    double scale;
  };
  struct ChunkRange {
    int64_t begin, end;              // the chunk's own frames
    int64_t outBegin, outEnd;        // the frames it contributes to
    int64_t windowBegin, windowEnd;  // positions of the clip padded by `overlap` on each side
    bool operator==(const ChunkRange&) const = default;
  };

  explicit H3LatentUpscaler(const std::string& checkpointPath);

  static Target targetSize(int64_t latentH, int64_t latentW, int64_t width, int64_t height, int64_t align);
  // latents [B, 24, T, h, w] to [B, 24, T, h', w'] in their own type; the input itself when
  // it already has the target size. Throws std::invalid_argument for a smaller target.
  at::Tensor upscale(const at::Tensor& latents, int64_t width, int64_t height, bool chunking,
                     const Trace& trace = {}) const;
  // A normalised float16 segment [B, 24, t, h, w] through the network at (h', w').
  at::Tensor forwardSegment(const at::Tensor& x, double scale, int64_t h, int64_t w,
                            const Trace& trace = {}) const;
  at::Tensor chunked(const at::Tensor& x, double scale, int64_t h, int64_t w) const;

  static std::vector<ChunkRange> chunkRanges(int64_t frames, int64_t overlap);
  // The blend weights over a range's output frames: rising, 1 over the chunk, falling.
  static std::vector<float> chunkWeights(const ChunkRange& range);
  // Half-pixel linear resampling of one axis to m positions, the edge sample repeated.
  static at::Tensor resampleAxis(const at::Tensor& x, int64_t axis, int64_t m);

  int64_t overlap() const { return overlap_; }
  const std::vector<Block>& inBlocks() const { return inBlocks_; }
  const std::vector<Block>& outBlocks() const { return outBlocks_; }

 private:
  at::Tensor groupNorm(const at::Tensor& x, const Norm& norm) const;
  at::Tensor conv(const Conv& c, const at::Tensor& x) const;
  at::Tensor resBlock(const at::Tensor& x, const ResBlock& b, const at::Tensor& e) const;
  at::Tensor temporal(const at::Tensor& x, const TemporalConv& b) const;
  at::Tensor block(const at::Tensor& x, const Block& b, const at::Tensor& e) const;

  Conv convIn_, convOut_;
  Linear embed0_, embed2_;
  std::vector<Block> inBlocks_, outBlocks_;
  Norm normOut_;
  int64_t overlap_ = 0;
};

}  // namespace h3
