#pragma once
// What both halves of the Wan 2.2 VAE share, channels last ([frames, height, width, C]): kernels
// read from the stored [out, in, (kt,) kh, kw] layout, the 2-D convolution, the channel norm
// rounded before its scale, SiLU, the single-head attention over each frame's positions, and the
// decoder's causal temporal convolutions with the frame cache of one decode.
#include <ATen/ATen.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace core {
class Checkpoint;
}

namespace wanvae {

class Wan22VAELayers {
 public:
  // A 2-D kernel [out, kh, kw, in] and its bias [out].
  struct Conv {
    at::Tensor weight, bias;
    int64_t out() const { return weight.size(0); }
    int64_t in() const { return weight.size(3); }
  };
  // A temporal convolution: one [out, kh, kw, in] kernel per time tap, and its frame-cache slot.
  struct CausalConv {
    std::vector<at::Tensor> taps;
    at::Tensor bias;
    int64_t slot = 0;
  };
  // One decode's history: the kept frames per temporal convolution, and the time upsamplers
  // that passed latent frame 0 through unchanged.
  class Cache {
   public:
    std::map<int64_t, at::Tensor> frames;
    std::set<int64_t> rep;
  };

  // The stored kernel of key + ".weight" as one [out, kh, kw, in] kernel per time tap (one tap
  // for a four-axis weight), in the stored tap order, cast to dtype.
  static std::vector<at::Tensor> kernelTaps(const core::Checkpoint& ck, const std::string& key, at::ScalarType dtype);
  // key + ".weight" with a five-axis weight reduced to time tap `tap` (negative counts from the end).
  static Conv loadConv(const core::Checkpoint& ck, const std::string& key, at::ScalarType dtype, int64_t tap);
  // What both halves read of every residual block "<stack>.<i>", as the stack's needs.
  static const std::vector<std::string>& resBlockNeeds();
  // key + ".gamma" flattened to [C].
  static at::Tensor loadGamma(const core::Checkpoint& ck, const std::string& key, at::ScalarType dtype);

  // Stride 1 and zero padding k / 2, plus bias (the compute layer's channel-last convolution).
  static at::Tensor conv(const at::Tensor& x, const Conv& c);
  // The channel norm with the quotient rounded to x's type before the scale.
  static at::Tensor norm(const at::Tensor& x, const at::Tensor& gamma);
  static at::Tensor sigmoidLinear(const at::Tensor& x);
  // x + proj(attention over each frame's H * W positions of toQKV(norm(x))), one head.
  static at::Tensor attention(const at::Tensor& x, const at::Tensor& gamma, const Conv& toQKV, const Conv& proj);

  // The temporal convolution of x [F, H, W, C] with its history in the cache: a convolution of
  // two or more taps keeps its last two input frames (or the last one behind the one before).
  static at::Tensor causal(const at::Tensor& x, const CausalConv& c, Cache& cache);
  // Frame f of the result sees input frames f - kt + 1 ... f: the earlier ones from `previous`,
  // zeros before that; the taps sum in order, the bias last.
  static at::Tensor causalConv(const at::Tensor& x, const CausalConv& c, const std::optional<at::Tensor>& previous);
  // Twice the frames of x through the time convolution; latent frame 0 passes through unchanged.
  static at::Tensor timeUpsample(const at::Tensor& x, const CausalConv& c, Cache& cache);
};

}  // namespace wanvae
