/*
 * Runs the decoder on latents: each latent cell becomes one token, register tokens and a zero
 * token are appended, the blocks run, and each cell's projected output is unfolded into 16 x 16
 * pixel patches. decodePixels and ropeTable must flatten time, height and width in the same order,
 * or positions would attach to the wrong cells.
 */
#include "H3/H3VideoDecoder.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/LinearLayer.hpp"

namespace h3 {

// Cell centres on -1..1, with float16 rounding after the addition and again after the division: n
// = 4 gives -0.75, -0.25, 0.25 and 0.75.
float H3VideoDecoder::cellCoordinate(int64_t i, int64_t n) {
  const float c = core::roundFloat16(core::roundFloat16(static_cast<float>(i) + 0.5f) /
                                     static_cast<float>(n));
  return 2.0f * c - 1.0f;
}

std::pair<at::Tensor, at::Tensor> H3VideoDecoder::ropeTable(int64_t t, int64_t h, int64_t w,
                                                            int64_t suffix) const {
  const int64_t n = t * h * w, axes = ropeAxes_;
  // The suffix rows stay zero, so their cosine is 1 and sine 0 and those tokens are not rotated.
  auto pos = at::zeros({n + suffix, axes}, at::kFloat);
  auto* p = pos.data_ptr<float>();
  for (int64_t ti = 0, row = 0; ti < t; ++ti) {
    const float tc = fixedFrame_ ? *fixedFrame_ : cellCoordinate(ti, t);
    for (int64_t y = 0; y < h; ++y) {
      const float yc = cellCoordinate(y, h);
      for (int64_t x = 0; x < w; ++x, ++row) {
        float* r = p + row * axes;
        if (axes == 3) *r++ = tc;
        r[0] = yc;
        r[1] = cellCoordinate(x, w);
      }
    }
  }
  pos = core::roundThrough(pos, dtype_);
  auto angles = (pos.unsqueeze(-1) * 6.2831855f) * invFreq_.view({1, 1, 8});
  angles = angles.reshape({n + suffix, 8 * axes});
  return {angles.cos().to(dtype_), angles.sin().to(dtype_)};
}

at::Tensor H3VideoDecoder::decodePixels(const at::Tensor& latents) const {
  const int64_t b = latents.size(0), t = latents.size(2), h = latents.size(3), w = latents.size(4);
  const int64_t n = t * h * w, r = registerTokens_.size(1);
  auto x = latents.reshape({b, 24, n}).transpose(1, 2);
  x = (*xEmbedder_)(core::linearForward(x, postQuantW_, postQuantB_));
  x = at::cat({x, registerTokens_.expand({b, r, x.size(2)}).to(x.scalar_type()),
               at::zeros({b, 1, x.size(2)}, x.options())},
              1);
  const auto [cos, sin] = ropeTable(t, h, w, r + 1);
  for (const auto& block : blocks_) x = block(x, cos, sin, headOnes_);
  x = core::layerNorm(x, normOutW_, normOutB_, 1e-5f);
  // Drops the register and zero tokens, which have no pixels of their own.
  x = (*projOut_)(x.narrow(1, 0, n));
  const int64_t c = projOut_->outFeatures() / (patchT_ * 256);
  return x.reshape({b, t, h, w, c, patchT_, 16, 16})
      .permute({0, 4, 1, 5, 2, 6, 3, 7})
      .reshape({b, c, t * patchT_, 16 * h, 16 * w});
}

}  // namespace h3
