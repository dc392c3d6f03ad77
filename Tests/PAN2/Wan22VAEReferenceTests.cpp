// The Wan 2.2 VAE against a plain float64 reference written from the network's definition, in
// channels-first layout over the whole clip at once: every temporal convolution runs over all
// frames behind two zero frames, the time upsampler passes the first frame through and starts the
// rest from zero history, and the shortcuts are written as explicit channel groups.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyPAN2.hpp"
#include "PAN2/Wan22VAEDecoder.hpp"
#include "PAN2/Wan22VAEEncoder.hpp"
#include "VelmoraCore/Checkpoint.hpp"

namespace pan2 {
namespace {

using at::Tensor;

// Sequences are [C, T, H, W] float64.
struct Wan22Reference {
  const core::Checkpoint& ck;
  enum class Tap { first, last };

  Tensor w(const std::string& name) const { return ck.tensor(name).to(at::kDouble); }
  bool has(const std::string& key) const { return ck.has(key + ".weight"); }
  static Tensor silu(const Tensor& x) { return x * at::sigmoid(x); }
  static Tensor table(const std::vector<float>& values) {
    return at::tensor(std::vector<double>(values.begin(), values.end()), at::kDouble).reshape({-1, 1, 1, 1});
  }

  Tensor norm(const Tensor& x, const std::string& key) const {
    const Tensor n = x.pow(2).sum(0, true).sqrt().clamp_min(1e-12);
    return x / n * std::sqrt(double(x.size(0))) * w(key + ".gamma").reshape({-1, 1, 1, 1});
  }
  // A 2-D convolution of every frame; a stored time axis gives up one tap.
  Tensor conv(const Tensor& x, const std::string& key, Tap tap, int64_t stride = 1) const {
    Tensor weight = w(key + ".weight");
    if (weight.dim() == 5) weight = weight.select(2, tap == Tap::first ? 0 : weight.size(2) - 1);
    const int64_t pad = stride == 1 ? weight.size(2) / 2 : 0;
    const Tensor y = at::conv2d(x.permute({1, 0, 2, 3}), weight, w(key + ".bias"), stride, pad);
    return y.permute({1, 0, 2, 3});
  }
  // A causal convolution over the whole sequence: frame f sees frames f - kt + 1 ... f, zeros
  // before the first.
  Tensor causal(const Tensor& x, const std::string& key) const {
    const Tensor weight = w(key + ".weight");
    const int64_t kt = weight.size(2), kh = weight.size(3);
    const Tensor padded = at::cat({at::zeros({x.size(0), kt - 1, x.size(2), x.size(3)}, at::kDouble), x}, 1);
    return at::conv3d(padded.unsqueeze(0), weight, w(key + ".bias"), 1, {0, kh / 2, kh / 2})[0];
  }
  Tensor res(const Tensor& x, const std::string& key, bool decoder) const {
    const Tensor s = has(key + ".conv_shortcut") ? conv(x, key + ".conv_shortcut", Tap::first) : x;
    auto apply = [&](const Tensor& y, const std::string& name) {
      return decoder ? causal(y, key + name) : conv(y, key + name, Tap::last);
    };
    const Tensor r = apply(silu(norm(x, key + ".norm1")), ".conv1");
    return apply(silu(norm(r, key + ".norm2")), ".conv2") + s;
  }
  // One head over the positions of each frame.
  Tensor attention(const Tensor& x, const std::string& key) const {
    const int64_t c = x.size(0), t = x.size(1), h = x.size(2), wd = x.size(3);
    const Tensor qkv = conv(norm(x, key + ".norm"), key + ".to_qkv", Tap::first);
    std::vector<Tensor> frames;
    for (int64_t f = 0; f < t; ++f) {
      const Tensor rows = qkv.select(1, f).reshape({3 * c, h * wd}).t();
      const Tensor q = rows.narrow(1, 0, c), k = rows.narrow(1, c, c), v = rows.narrow(1, 2 * c, c);
      const Tensor o = at::matmul(at::softmax(at::matmul(q, k.t()) / std::sqrt(double(c)), -1), v);
      frames.push_back(o.t().reshape({c, h, wd}));
    }
    return x + conv(at::stack(frames, 1), key + ".proj", Tap::first);
  }
  Tensor middle(Tensor x, const std::string& key, bool decoder) const {
    x = res(x, key + ".resnets.0", decoder);
    x = attention(x, key + ".attentions.0");
    return res(x, key + ".resnets.1", decoder);
  }

  // Frame 0 unchanged; frames 1 ... as their own causal sequence, each giving frames 2f and 2f + 1
  // from the two channel halves.
  Tensor timeUpsample(const Tensor& x, const std::string& key) const {
    if (x.size(1) == 1) return x;
    const int64_t c = x.size(0), t = x.size(1) - 1;
    const Tensor y = causal(x.narrow(1, 1, t), key);
    const Tensor doubled = y.reshape({2, c, t, x.size(2), x.size(3)}).permute({1, 2, 0, 3, 4});
    return at::cat({x.narrow(1, 0, 1), doubled.reshape({c, 2 * t, x.size(2), x.size(3)})}, 1);
  }
  // Each channel repeated in place, the copies spread over (channel, time, row, column) offsets;
  // the first frame's extra time copies dropped.
  static Tensor dupUp(const Tensor& x, int64_t out, int64_t factorT) {
    const int64_t c = x.size(0), t = x.size(1), h = x.size(2), wd = x.size(3);
    const Tensor r = x.repeat_interleave(out * factorT * 4 / c, 0).reshape({out, factorT, 2, 2, t, h, wd});
    const Tensor y = r.permute({0, 4, 1, 5, 2, 6, 3}).reshape({out, t * factorT, 2 * h, 2 * wd});
    return y.narrow(1, factorT - 1, y.size(1) - factorT + 1);
  }

  // latents [48, T, h, w] -> frames [4 (T - 1) + 1, 16 h, 16 w, 3] in [0, 1].
  Tensor decode(const Tensor& latents) const {
    Tensor x = latents.to(at::kDouble) * table(Wan22VAEDecoder::latentsStd()) + table(Wan22VAEDecoder::latentsMean());
    x = causal(conv(x, "post_quant_conv", Tap::first), "decoder.conv_in");
    x = middle(x, "decoder.mid_block", true);
    for (int i = 0; has("decoder.up_blocks." + std::to_string(i) + ".resnets.0.conv1"); ++i) {
      const std::string p = "decoder.up_blocks." + std::to_string(i);
      const Tensor t = x;
      for (int j = 0; has(p + ".resnets." + std::to_string(j) + ".conv1"); ++j) {
        x = res(x, p + ".resnets." + std::to_string(j), true);
      }
      if (!has(p + ".upsampler.resample.1")) continue;
      const bool time = has(p + ".upsampler.time_conv");
      if (time) x = timeUpsample(x, p + ".upsampler.time_conv");
      x = conv(x.repeat_interleave(2, 2).repeat_interleave(2, 3), p + ".upsampler.resample.1", Tap::first);
      x = x + dupUp(t, w(p + ".resnets.0.conv1.weight").size(0), time ? 2 : 1);
    }
    x = causal(silu(norm(x, "decoder.norm_out")), "decoder.conv_out");
    // Channel 4c + 2r + q of patch (y, x) is pixel (2y + q, 2x + r) of colour c.
    const int64_t f = x.size(1), h = x.size(2), wd = x.size(3);
    const Tensor pixels = x.reshape({3, 2, 2, f, h, wd}).permute({3, 4, 2, 5, 1, 0}).reshape({f, 2 * h, 2 * wd, 3});
    return ((pixels + 1) / 2).clamp(0, 1);
  }

  // The mean of each output channel's group, ordered channel, time, row offset, column offset;
  // a time factor of 2 puts a zero frame first.
  static Tensor avgDown(const Tensor& x, int64_t out, int64_t factorT, int64_t factorS) {
    const int64_t c = x.size(0), h = x.size(2) / factorS, wd = x.size(3) / factorS;
    const Tensor frames = factorT == 2 ? at::cat({at::zeros_like(x), x}, 1) : x;  // [C, fT, H, W]
    const Tensor groups = frames.reshape({c, factorT, h, factorS, wd, factorS}).permute({0, 1, 3, 5, 2, 4});
    return groups.reshape({out, -1, h, wd}).mean(1).unsqueeze(1);
  }

  // image [H, W, 3] in [-1, 1] -> latent [48, 1, H / 16, W / 16].
  Tensor encode(const Tensor& image) const {
    const int64_t h = image.size(0) / 2, wd = image.size(1) / 2;
    Tensor x = image.to(at::kDouble).reshape({h, 2, wd, 2, 3}).permute({4, 3, 1, 0, 2}).reshape({12, 1, h, wd});
    x = conv(x, "encoder.conv_in", Tap::last);
    for (int i = 0; has("encoder.down_blocks." + std::to_string(i) + ".resnets.0.conv1"); ++i) {
      const std::string p = "encoder.down_blocks." + std::to_string(i);
      const Tensor t = x;
      for (int j = 0; has(p + ".resnets." + std::to_string(j) + ".conv1"); ++j) {
        x = res(x, p + ".resnets." + std::to_string(j), false);
      }
      const bool space = has(p + ".downsampler.resample.1");
      if (space) x = conv(at::constant_pad_nd(x, {0, 1, 0, 1}), p + ".downsampler.resample.1", Tap::last, 2);
      x = x + avgDown(t, w(p + ".resnets.0.conv1.weight").size(0), has(p + ".downsampler.time_conv") ? 2 : 1,
                      space ? 2 : 1);
    }
    x = middle(x, "encoder.mid_block", false);
    x = conv(conv(silu(norm(x, "encoder.norm_out")), "encoder.conv_out", Tap::last), "quant_conv", Tap::last);
    return (x.narrow(0, 0, 48) - table(Wan22VAEDecoder::latentsMean())) / table(Wan22VAEDecoder::latentsStd());
  }
};

struct Wan22Reference64 : ::testing::Test {
  fixtures::ScratchDir dir;
  core::Checkpoint checkpoint() {
    const auto path = dir / "vae.safetensors";
    fixtures::TinyWan22VAE().write(path);
    return core::Checkpoint(path.string());
  }
};

// Three latent frames: the second starts the time upsamplers from zero history and the third
// reads the second's frames from every cache.
TEST_F(Wan22Reference64, DecodingMeetsTheWholeClipReference) {
  const core::Checkpoint ck = checkpoint();
  const Wan22VAEDecoder decoder(ck, at::kFloat);
  at::manual_seed(11);
  const Tensor latents = at::randn({48, 3, 2, 3});
  const Tensor want = Wan22Reference{ck}.decode(latents);
  const Tensor got = decoder.decode(latents).to(at::kDouble);
  ASSERT_EQ(got.sizes(), (std::vector<int64_t>{9, 32, 48, 3}));
  ASSERT_EQ(want.sizes(), got.sizes());
  EXPECT_GT(want.std().item<double>(), 0.05);  // not clipped flat
  EXPECT_LT((got - want).abs().max().item<double>(), 1e-4);
}

TEST_F(Wan22Reference64, EncodingMeetsTheReference) {
  const core::Checkpoint ck = checkpoint();
  const Wan22VAEEncoder encoder(ck, at::kFloat);
  at::manual_seed(12);
  const Tensor image = at::rand({32, 48, 3}) * 2 - 1;
  const Tensor want = Wan22Reference{ck}.encode(image);
  const Tensor got = encoder.encode(image).to(at::kDouble);
  ASSERT_EQ(got.sizes(), (std::vector<int64_t>{48, 1, 2, 3}));
  ASSERT_EQ(want.sizes(), got.sizes());
  EXPECT_LT((got - want).abs().max().item<double>(), 1e-4 * (1 + want.abs().max().item<double>()));
}

}  // namespace
}  // namespace pan2
