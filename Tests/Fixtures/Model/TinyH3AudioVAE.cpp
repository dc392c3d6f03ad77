/*
 * Adds a small audio VAE's tensors to a checkpoint: encoder and decoder each on their own switch,
 * the latent statistics in either case. addTo() hands one TensorFiller to both halves and extends
 * the caller's checkpoint, while write() starts from an empty one. In the channel lists, one
 * stage's output width is the next stage's input width.
 */
#include "Fixtures/Model/TinyH3AudioVAE.hpp"

#include "Fixtures/Model/TensorFiller.hpp"

namespace fixtures {
namespace {

void addEncoder(const TinyH3AudioVAE& v, TensorFiller& f) {
  // Indices 0 to 5 are read, so encoderChannels needs at least six entries.
  const auto& c = v.encoderChannels;
  f.conv("encoder.block.0", {c[0], 1, 7});
  const int64_t strides[5] = {2, 4, 4, 5, 5};
  for (int64_t b = 1; b <= 5; ++b) {
    const auto p = "encoder.block." + std::to_string(b);
    const int64_t in = c[b - 1];
    for (int64_t j = 0; j < 3; ++j) {
      const auto u = p + ".block." + std::to_string(j) + ".block.";
      f.random(u + "0.alpha", {1, in, 1}, 0.1, 1.0);
      f.conv(u + "1", {in, in, 7});
      f.random(u + "2.alpha", {1, in, 1}, 0.1, 1.0);
      f.conv(u + "3", {in, in, 1});
    }
    f.random(p + ".block.3.alpha", {1, in, 1}, 0.1, 1.0);
    // The three units above keep the width; this convolution changes it to c[b], with a kernel of
    // twice the stride: 4, 8, 8, 10 and 10 for blocks 1 to 5.
    f.conv(p + ".block.4", {c[b], in, 2 * strides[b - 1]});
  }
  f.random("encoder.block.6.alpha", {1, c[5], 1}, 0.1, 1.0);
  f.conv("encoder.block.7", {v.width, c[5], 3});
  for (const char* n : {"pre_block.norm1", "pre_block.norm3"}) f.norm(n, v.width);
  for (const char* n : {"pre_block.norm2", "pre_block.mlp.norm"}) f.norm(n, 32);
  f.linear("pre_block.attn.qkv", 3 * v.width, v.width, false);
  f.random("pre_block.attn.q_bias", {v.width}, 0.1);
  f.tiny().add("pre_block.attn.zero_k_bias", at::zeros({v.width}));
  f.random("pre_block.attn.v_bias", {v.width}, 0.1);
  f.linear("pre_block.attn.proj", 32, 32);
  f.linear("pre_block.proj", 32, v.width);
  f.linear("pre_block.mlp.w0", v.mlp, 32, false);
  f.linear("pre_block.mlp.w1", v.mlp, 32, false);
  f.linear("pre_block.mlp.w2", 32, v.mlp, false);
  f.conv("mean_proj", {32, 32, 1});
}

void addActivation(TensorFiller& f, const std::string& name, int64_t channels) {
  f.random(name + ".act.alpha", {channels}, 0.1);
  f.random(name + ".act.beta", {channels}, 0.1);
  // A positive low-pass kernel summing to one.
  auto taps = at::hann_window(14, at::TensorOptions().dtype(at::kFloat)).narrow(0, 1, 12);
  // The periodic 14-point window is zero only at index 0, so the 12 taps taken from index 1 are
  // all positive and their sum can be divided by.
  taps = (taps / taps.sum()).reshape({1, 1, 12});
  f.tiny().add(name + ".upsample.filter", taps);
  f.tiny().add(name + ".downsample.lowpass.filter", taps.clone());
}

void addDecoder(const TinyH3AudioVAE& v, TensorFiller& f) {
  const auto& c = v.decoderChannels;
  f.conv("dec_in_proj", {c[0], 32, 1});
  f.conv("decoder.conv_pre", {c[0], c[0], 7});
  const int64_t kernels[7] = {9, 9, 4, 4, 4, 4, 4};
  for (int64_t k = 0; k < 7; ++k) {
    const auto name = "decoder.ups." + std::to_string(k) + ".0";
    // The shape is [in, out, kernel], the order of a transposed convolution. With the default
    // channels the first stage's factor is 1 / sqrt(8 * 9 / 2) = 1/6.
    f.random(name + ".weight", {c[k], c[k + 1], kernels[k]}, 1.0 / std::sqrt(double(c[k] * kernels[k]) / 2));
    f.random(name + ".bias", {c[k + 1]}, 0.1);
    // Each stage owns three consecutive blocks, with kernels 3, 7 and 11: stage 2 writes resblocks
    // 6, 7 and 8.
    for (int64_t r = 3 * k; r < 3 * k + 3; ++r) {
      const auto p = "decoder.resblocks." + std::to_string(r);
      const int64_t kernel = r % 3 == 0 ? 3 : r % 3 == 1 ? 7 : 11;
      for (int64_t i = 0; i < 3; ++i) {
        f.conv(p + ".convs1." + std::to_string(i), {c[k + 1], c[k + 1], kernel}, i != 1);
        f.conv(p + ".convs2." + std::to_string(i), {c[k + 1], c[k + 1], kernel});
      }
      for (int64_t i = 0; i < 6; ++i) addActivation(f, p + ".activations." + std::to_string(i), c[k + 1]);
    }
  }
  addActivation(f, "decoder.activation_post", c[7]);
  f.conv("decoder.conv_post", {1, c[7], 7}, false);
}

}  // namespace

TinyCheckpoint& TinyH3AudioVAE::addTo(TinyCheckpoint& tiny) const {
  TensorFiller f(tiny, at::kFloat, seed);
  if (encoder) addEncoder(*this, f);
  if (decoder) addDecoder(*this, f);
  f.random("latents_mean", {32}, 0.2);
  // A fixed seed makes the deviations the same whichever halves are written, and abs() + 0.5 keeps
  // them away from zero.
  tiny.add("latents_std", randomTensor({32}, at::kFloat, seed + 500).abs() + 0.5);
  return tiny;
}

void TinyH3AudioVAE::write(const std::filesystem::path& file) const {
  TinyCheckpoint tiny;
  addTo(tiny).write(file);
}

}  // namespace fixtures
