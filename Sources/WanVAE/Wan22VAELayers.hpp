#pragma once
// The pieces both halves of the Wan 2.2 VAE share, channels last ([frames, height, width, C]):
// kernels read from the stored [out, in, (kt,) kh, kw] layout, the 2-D convolution, the L2
// channel norm, SiLU and the single-head attention over each frame's positions.
#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace core {
class Checkpoint;
}

namespace wanvae::wan22 {

// A 2-D kernel [out, kh, kw, in] and its bias [out].
struct Conv {
  at::Tensor weight, bias;
  int64_t out() const { return weight.size(0); }
  int64_t in() const { return weight.size(3); }
};

// The stored kernel of key + ".weight" as one [out, kh, kw, in] kernel per time tap (one tap for
// a four-axis weight), in the stored tap order, cast to dtype.
std::vector<at::Tensor> kernelTaps(const core::Checkpoint& ck, const std::string& key, at::ScalarType dtype);
// key + ".weight" with a five-axis weight reduced to time tap `tap` (negative counts from the end).
Conv loadConv(const core::Checkpoint& ck, const std::string& key, at::ScalarType dtype, int64_t tap);
// key + ".gamma" flattened to [C].
at::Tensor loadGamma(const core::Checkpoint& ck, const std::string& key, at::ScalarType dtype);

// Stride 1 and zero padding k / 2, plus bias (the compute layer's channel-last convolution).
at::Tensor conv(const at::Tensor& x, const Conv& c);
// x / max(|x|, 1e-12) over channels in float32, back in x's type, times sqrt(C) * gamma: the
// quotient is rounded to x's type before the scale, unlike the Wan 2.1 layers' norm.
at::Tensor norm(const at::Tensor& x, const at::Tensor& gamma);
at::Tensor sigmoidLinear(const at::Tensor& x);
// x + proj(attention over each frame's H * W positions of toQKV(norm(x))), one head.
at::Tensor attention(const at::Tensor& x, const at::Tensor& gamma, const Conv& toQKV, const Conv& proj);

}  // namespace wanvae::wan22
