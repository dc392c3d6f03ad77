#include "WanVAE/Wan22VAELayers.hpp"

#include <algorithm>
#include <cmath>

#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/LoadError.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace wanvae::wan22 {

std::vector<at::Tensor> kernelTaps(const core::Checkpoint& ck, const std::string& key, at::ScalarType dtype) {
  const at::Tensor w = ck.tensor(key + ".weight");
  if (w.dim() == 4) return {w.permute({0, 2, 3, 1}).to(dtype).contiguous()};
  if (w.dim() != 5 || w.size(3) != w.size(4))
    throw core::LoadError::unsupported(ck.prefix() + key + ".weight " + core::shapeText(w) +
                                       " is not a square [out, in, (kt,) kh, kw] kernel");
  std::vector<at::Tensor> taps;
  for (int64_t t = 0; t < w.size(2); ++t) taps.push_back(w.select(2, t).permute({0, 2, 3, 1}).to(dtype).contiguous());
  return taps;
}

Conv loadConv(const core::Checkpoint& ck, const std::string& key, at::ScalarType dtype, int64_t tap) {
  std::vector<at::Tensor> taps = kernelTaps(ck, key, dtype);
  const int64_t n = static_cast<int64_t>(taps.size());
  const int64_t chosen = tap < 0 ? n + tap : tap;
  if (taps.front().size(1) != taps.front().size(2))
    throw core::LoadError::unsupported(ck.prefix() + key + ".weight is not a square kernel");
  return {taps.at(static_cast<size_t>(std::clamp<int64_t>(chosen, 0, n - 1))), ck.tensor(key + ".bias").to(dtype)};
}

at::Tensor loadGamma(const core::Checkpoint& ck, const std::string& key, at::ScalarType dtype) {
  return ck.tensor(key + ".gamma").reshape({-1}).to(dtype);
}

at::Tensor conv(const at::Tensor& x, const Conv& c) { return core::conv2dChannelsLast(x, c.weight, c.bias); }

at::Tensor norm(const at::Tensor& x, const at::Tensor& gamma) {
  const at::Tensor x32 = x.to(at::kFloat);
  const at::Tensor n = x32.pow(2).sum(-1, true).sqrt();
  const at::Tensor y = (x32 / at::clamp_min(n, 1e-12)).to(x.scalar_type());
  return y * std::sqrt(static_cast<float>(x.size(-1))) * gamma;
}

at::Tensor sigmoidLinear(const at::Tensor& x) { return x * at::sigmoid(x); }

at::Tensor attention(const at::Tensor& x, const at::Tensor& gamma, const Conv& toQKV, const Conv& proj) {
  const int64_t n = x.size(0), h = x.size(1), w = x.size(2), c = x.size(3);
  const at::Tensor qkv = conv(norm(x, gamma), toQKV).reshape({n, h * w, 3 * c});
  const at::Tensor q = qkv.narrow(-1, 0, c).unsqueeze(1);
  const at::Tensor k = qkv.narrow(-1, c, c).unsqueeze(1);
  const at::Tensor v = qkv.narrow(-1, 2 * c, c).unsqueeze(1);
  const float scale = 1.0f / std::sqrt(static_cast<float>(c));
  const at::Tensor o = core::scaledDotProductAttention(q, k, v, scale).reshape({n, h, w, c});
  return x + conv(o, proj);
}

}  // namespace wanvae::wan22
