/*
 * Turns audio latents into a waveform of 800 samples per latent frame. decode plans windows with
 * chunks, runs decodeWhole on each, crops the result to the frames that window answers for and
 * joins the parts along time. decodeWhole undoes the latent normalization, then alternates
 * upsampling convolutions with averaged groups of three residual blocks, whose convolutions each
 * follow an activation. The constructor has to set the paddings so that lengths grow by exactly
 * the stride, since the cropping in decode counts on the fixed factor of 800.
 */
#include "H3/H3AudioDecoder.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>

#include "H3/H3AudioActivationLanes.hpp"
#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/Avx512.hpp"
#include "VelmoraCore/Compute/RowChunks.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Memory.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace h3 {
namespace {

constexpr int64_t kActivationPiece = 4096;

H3AudioDecoder::Activation loadActivation(const core::Checkpoint& ck, const std::string& name) {
  auto filter = [&](const std::string& key) {
    return ck.tensor(key).to(at::kFloat).reshape({1, 1, -1}).contiguous();
  };
  // Alpha and beta are read as logarithms, so after exp neither is negative and the snake's
  // divisor stays above zero.
  return {ck.tensor(name + ".act.alpha").to(at::kFloat).reshape({-1}).exp(),
          ck.tensor(name + ".act.beta").to(at::kFloat).reshape({-1}).exp(),
          filter(name + ".upsample.filter"), filter(name + ".downsample.lowpass.filter")};
}

}  // namespace

H3AudioDecoder::H3AudioDecoder(const std::string& checkpointPath) {
  core::Checkpoint ck(checkpointPath);
  ck.loading([&] {
    latentsMean_ = ck.tensor("latents_mean").to(at::kFloat).reshape({-1}).contiguous();
    latentsStd_ = ck.tensor("latents_std").to(at::kFloat).reshape({-1}).contiguous();
    decInProj_ = H3AudioConv::load(ck, "dec_in_proj", 1, 0, 1);
    convPre_ = H3AudioConv::load(ck, "decoder.conv_pre", 1, 3, 1);
    // The strides multiply to 5 * 5 * 2^5 = 800, the factor decode uses to turn frames into
    // samples.
    const int64_t strides[7] = {5, 5, 2, 2, 2, 2, 2};
    for (int64_t k = 0; k < 7; ++k) {
      auto up = H3AudioConv::load(ck, "decoder.ups." + std::to_string(k) + ".0", strides[k], 0, 1, true);
      // Set after loading because it needs the kernel size. With kernel 11 and stride 5 it is 3,
      // and L inputs give (L - 1) * 5 - 6 + 11 = 5 L outputs.
      up.padding = (up.kernel() - strides[k]) / 2;
      ups_.push_back(std::move(up));
    }
    for (int64_t n = 0; n < 21; ++n) {
      const auto p = "decoder.resblocks." + std::to_string(n);
      AMPBlock block;
      const int64_t dilations[3] = {1, 3, 5};
      for (int64_t i = 0; i < 3; ++i) {
        const auto s = std::to_string(i);
        auto c1 = H3AudioConv::load(ck, p + ".convs1." + s, 1, 0, dilations[i]);
        // Keeps the length for an odd kernel, which the residual sum needs: kernel 3 with dilation
        // 5 gets padding 5, and L + 10 - 10 = L.
        c1.padding = (c1.kernel() * dilations[i] - dilations[i]) / 2;
        auto c2 = H3AudioConv::load(ck, p + ".convs2." + s, 1, 0, 1);
        c2.padding = (c2.kernel() - 1) / 2;
        block.convs1.push_back(std::move(c1));
        block.convs2.push_back(std::move(c2));
      }
      // Two activations serve each convolution pair: number 2 i runs before convs1[i] and 2 i + 1
      // before convs2[i].
      for (int64_t i = 0; i < 6; ++i) block.acts.push_back(loadActivation(ck, p + ".activations." + std::to_string(i)));
      resblocks_.push_back(std::move(block));
    }
    actPost_ = loadActivation(ck, "decoder.activation_post");
    convPost_ = H3AudioConv::load(ck, "decoder.conv_post", 1, 3, 1);
    ck.release();
  });
}

int64_t H3AudioDecoder::parseChunk(const char* text) {
  if (!text || !*text) return 1200;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  // Text that is not a whole positive number gives the default of 1200. The space test is needed
  // because strtoll skips leading blanks; trailing text, as in 12a, is caught by end, and overflow
  // by errno, which strtoll never clears itself.
  if (errno != 0 || *end != '\0' || end == text || std::isspace(static_cast<unsigned char>(text[0])) || v <= 0) return 1200;
  // A chunk past any clip's length decodes in one pass; keep the sums below in range.
  return std::min<long long>(v, int64_t(1) << 40);
}

int64_t H3AudioDecoder::chunkLatents() {
  static const int64_t value = parseChunk(std::getenv("VELMORA_AUDIO_CHUNK"));
  return value;
}

std::vector<H3AudioDecoder::Chunk> H3AudioDecoder::chunks(int64_t frames, int64_t chunk) {
  // A clip that fits one window is not split. Past this test frames - (chunk + context) is
  // positive, so the windows below stay inside the clip.
  if (chunk + context >= frames) return {{0, frames, 0}};
  std::vector<Chunk> out;
  for (int64_t d = 0; d < frames; d += chunk) {
    // Windows span chunk + context frames and start 32 frames before the part they keep, except
    // where the clip's ends push them inward. With 3000 frames, chunk 1200 and a context of, say,
    // 64, the starts are 0, 1168 and min(1736, 2368) = 1736, and the last window ends exactly at
    // 3000.
    const int64_t window = std::min(frames - (chunk + context), std::max<int64_t>(d - 32, 0));
    out.push_back({d, std::min(d + chunk, frames), window});
  }
  return out;
}

at::Tensor H3AudioDecoder::activation(const at::Tensor& x, const Activation& act) {
  // Upsampling, snake and downsampling fused per channel row: as separate array operations
  // the 2x-long intermediates cost more than the convolutions around them. The 2x transposed
  // convolution runs as its two 6-tap phases.
  const int64_t m = x.size(0), c = x.size(1), l = x.size(2);
  if (act.up.numel() != 12 || act.down.numel() != 12)
    throw std::invalid_argument("audio activation needs 12-tap filters");
  auto in = x.to(at::kFloat).contiguous();
  auto out = at::empty({m, c, l}, in.options());
  auto up = act.up.reshape({-1}).contiguous(), down = act.down.reshape({-1}).contiguous();
  auto alpha = act.alpha.contiguous(), beta = act.beta.contiguous();
  const float* src = in.data_ptr<float>();
  float* dst = out.data_ptr<float>();
  audiolanes::Filters f;
  for (int r = 0; r < 6; ++r) {
    // The factor 2 makes up for the zeros that 2x upsampling puts between samples, which would
    // otherwise halve the level.
    f.even[r] = 2.0f * up.data_ptr<float>()[2 * r];
    f.odd[r] = 2.0f * up.data_ptr<float>()[2 * r + 1];
  }
  std::copy_n(down.data_ptr<float>(), 12, f.down);
  const float *al = alpha.data_ptr<float>(), *be = beta.data_ptr<float>();
  const bool wide = core::avx512::supported();
  if (wide || core::avx2::supported()) {
    const auto piece = wide ? audiolanes::piece : audiolanes::piece8;
    // Rows in pieces, so that the few long rows of the last stages keep every thread busy.
    const int64_t pieces = (l + kActivationPiece - 1) / kActivationPiece;
    core::detail::forRowChunks(m * c * pieces, 1, [&](int64_t begin, int64_t end) {
      // Sized for a full piece, 3 * (4096 + 64) = 12480 floats, and reused by the tasks of this
      // range.
      std::vector<float> scratch(static_cast<size_t>(audiolanes::scratchFloats(kActivationPiece)));
      for (int64_t task = begin; task < end; ++task) {
        // Rows run over batch and channels together, hence row % c for the channel. For l = 10000
        // a row has 3 pieces, the last covering [8192, 10000).
        const int64_t row = task / pieces, n0 = task % pieces * kActivationPiece;
        piece(src + row * l, l, f, al[row % c], 1.0f / (be[row % c] + 1e-9f), n0,
                          std::min(l, n0 + kActivationPiece), scratch.data(), dst + row * l);
      }
    });
    return out;
  }
  at::parallel_for(0, m * c, 1, [&](int64_t begin, int64_t end) {
    // p has 5 repeated edge samples on each side; q has 5 before and 6 after the 2 l upsampled
    // ones, enough for the reach of the 12 downsampling taps.
    std::vector<float> p(l + 10), q(2 * l + 11);
    for (int64_t row = begin; row < end; ++row) {
      const float* xr = src + row * l;
      for (int64_t i = 0; i < l + 10; ++i) p[i] = xr[std::clamp<int64_t>(i - 5, 0, l - 1)];
      // Kept upsampled sample 2t comes from odd taps around p[t + 7], 2t + 1 from even taps
      // around p[t + 8].
      float* s = q.data() + 5;
      const float* pp = p.data();
      for (int64_t t = 0; t < l; ++t) {
        float a = 0.0f, b = 0.0f;
#pragma GCC unroll 6
        for (int r = 0; r < 6; ++r) {
          a += f.odd[r] * pp[t + 7 - r];
          b += f.even[r] * pp[t + 8 - r];
        }
        s[2 * t] = a;
        s[2 * t + 1] = b;
      }
      const float k = al[row % c], inv = 1.0f / (be[row % c] + 1e-9f);
      for (int64_t j = 0; j < 2 * l; ++j) {
        const float v = s[j], sn = std::sin(k * v);
        s[j] = v + sn * sn * inv;
      }
      // Has to follow the snake, so that the margins repeat activated values.
      for (int64_t j = 0; j < 5; ++j) q[j] = s[0];
      for (int64_t j = 0; j < 6; ++j) s[2 * l + j] = s[2 * l - 1];
      float* o = dst + row * l;
      for (int64_t n = 0; n < l; ++n) {
        // Output n reads upsampled samples 2 n - 5 to 2 n + 6, because s starts 5 into q.
        const float* qn = q.data() + 2 * n;
        float sum = 0.0f;
#pragma GCC unroll 12
        for (int kk = 0; kk < 12; ++kk) sum += qn[kk] * f.down[kk];
        o[n] = sum;
      }
    }
  });
  return out;
}

at::Tensor H3AudioDecoder::decodeWhole(const at::Tensor& latents) const {
  if (latents.dim() != 4 || latents.size(1) != 32)
    throw std::invalid_argument("audio decode needs latents [B, 32, N, T], got " + core::shapeText(latents));
  const int64_t b = latents.size(0), n = latents.size(2), t = latents.size(3);
  // Channels go last so that the 32 means and deviations broadcast over them; batch and N fold
  // into one batch axis.
  auto x = latents.to(at::kFloat).permute({0, 2, 3, 1}).reshape({b * n, t, 32});
  x = (x * latentsStd_ + latentsMean_).transpose(1, 2);  // [B N, 32, T]
  x = convPre_(decInProj_(x));
  for (size_t s = 0; s < ups_.size(); ++s) {
    x = ups_[s](x);
    at::Tensor sum;
    for (size_t j = 3 * s; j < 3 * s + 3; ++j) {
      auto y = x;
      const auto& block = resblocks_[j];
      for (size_t i = 0; i < 3; ++i) {
        auto h = block.convs1[i](activation(y, block.acts[2 * i]));
        // y is passed as the residual, so each pair adds onto its own input and the next pair
        // starts from that sum.
        y = block.convs2[i](activation(h, block.acts[2 * i + 1]), y);
      }
      sum = sum.defined() ? sum + y : y;
    }
    x = sum / 3.0;
    core::eval(x);
  }
  x = convPost_(activation(x, actPost_)).clamp(-1, 1);
  return x.reshape({b, n, -1});
}

at::Tensor H3AudioDecoder::decode(const at::Tensor& latents, const core::UnitProgress& progress) const {
  return decode(latents, chunkLatents(), progress);
}

at::Tensor H3AudioDecoder::decode(const at::Tensor& latents, int64_t chunk, const core::UnitProgress& progress) const {
  if (latents.dim() != 4)
    throw std::invalid_argument("audio decode needs latents [B, 32, N, T], got " + core::shapeText(latents));
  const int64_t t = latents.size(3);
  if (chunk <= 0) chunk = 1200;
  const auto plan = chunks(t, chunk);
  const auto total = static_cast<int64_t>(plan.size());
  if (plan.size() == 1) {
    at::Tensor whole = decodeWhole(latents);
    if (progress) progress(1, 1);
    return whole;
  }
  std::vector<at::Tensor> pieces;
  for (const auto& c : plan) {
    auto window = decodeWhole(latents.narrow(3, c.window, chunk + context));
    // With begin 1200 and window 1168, the first 32 * 800 = 25600 samples are context to drop and,
    // for a chunk of 1200, the next 960000 are kept.
    auto piece = window.narrow(2, (c.begin - c.window) * 800, (c.end - c.begin) * 800).contiguous();
    core::eval(piece);
    pieces.push_back(piece);
    core::memory::clearCache();
    if (progress) progress(static_cast<int64_t>(pieces.size()), total);
  }
  return at::cat(pieces, 2);
}

at::Tensor H3AudioDecoder::comfyLevel(const at::Tensor& waveform) {
  auto w = waveform.to(at::kFloat);
  const double s = w.std().item<double>();
  // Only lowers the level: a deviation of 0.3 divides by 1.5, while 0.1 gives max(0.5, 1) = 1 and
  // leaves the waveform as it is. The deviation is taken over the whole tensor, so clips in a
  // batch share one scale.
  return w / std::max(5.0 * s, 1.0);
}

}  // namespace h3
