/*
 * Builds a small decoder checkpoint from seeded random values, walking the layers from latent
 * input to image output. A writer adds each layer's weight and bias and draws from one running
 * seed, so the packed and postQuant switches also shift the values of the layers that follow. One
 * walk serves both key layouts, which differ in names, in the shape of the attention projections
 * and in level numbering.
 */
#include "Fixtures/Model/TinyFlux2VAE.hpp"

#include <cmath>
#include <string>

namespace fixtures {
namespace {

struct Flux2VAEWriter {
  TinyCheckpoint& out;
  uint64_t seed;

  void conv(const std::string& key, int64_t cout, int64_t cin, int64_t k) {
    // Dividing by the square root of the fan-in, cin * k * k, keeps outputs near the input's size;
    // for 64 channels and k = 3 the divisor is sqrt(576) = 24.
    const double scale = 1.0 / std::sqrt(double(cin * k * k));
    out.add(key + ".weight", (randomTensor({cout, cin, k, k}, at::kFloat, seed++) * scale).to(at::kHalf));
    out.add(key + ".bias", (randomTensor({cout}, at::kFloat, seed++) * 0.05).to(at::kHalf));
  }
  void linear(const std::string& key, int64_t cout, int64_t cin) {
    out.add(key + ".weight", (randomTensor({cout, cin}, at::kFloat, seed++) / std::sqrt(double(cin))).to(at::kHalf));
    out.add(key + ".bias", (randomTensor({cout}, at::kFloat, seed++) * 0.05).to(at::kHalf));
  }
  void groupNorm(const std::string& key, int64_t c) {
    out.add(key + ".weight", (randomTensor({c}, at::kFloat, seed++) * 0.1 + 1.0).to(at::kHalf));
    out.add(key + ".bias", (randomTensor({c}, at::kFloat, seed++) * 0.1).to(at::kHalf));
  }
  void resBlock(const std::string& p, int64_t cin, int64_t cout, const std::string& shortcut) {
    groupNorm(p + ".norm1", cin);
    conv(p + ".conv1", cout, cin, 3);
    groupNorm(p + ".norm2", cout);
    conv(p + ".conv2", cout, cout, 3);
    if (cin != cout) conv(p + shortcut, cout, cin, 1);
  }
};

}  // namespace

TinyCheckpoint TinyFlux2VAE::checkpoint() const {
  TinyCheckpoint out;
  Flux2VAEWriter w{out, seed};
  const std::string shortcut = upBlocks ? ".conv_shortcut" : ".nin_shortcut";
  if (packed) {
    out.add("bn.running_mean", randomTensor({128}, at::kFloat, w.seed++) * 0.1);
    // abs() * 0.5 + 0.5 keeps each variance at 0.5 or more, so none is negative or near zero.
    out.add("bn.running_var", randomTensor({128}, at::kFloat, w.seed++).abs() * 0.5 + 0.5);
  }
  const int64_t latent = packed ? 32 : plainChannels;
  const int64_t wide = widths[0];
  if (postQuant) w.conv("decoder.post_quant_conv", latent, latent, 1);
  w.conv("decoder.conv_in", wide, latent, 3);
  const std::string mid = upBlocks ? "decoder.mid_block." : "decoder.mid.";
  const std::string attn = upBlocks ? mid + "attentions.0" : mid + "attn_1";
  w.resBlock(upBlocks ? mid + "resnets.0" : mid + "block_1", wide, wide, shortcut);
  w.groupNorm(attn + (upBlocks ? ".group_norm" : ".norm"), wide);
  // The up_blocks file holds the projections as linear weights, the up file as 1x1 convolutions.
  for (const char* proj : {"q", "k", "v"}) {
    if (upBlocks) {
      w.linear(attn + ".to_" + proj, wide, wide);
    } else {
      w.conv(attn + "." + proj, wide, wide, 1);
    }
  }
  if (upBlocks) {
    w.linear(attn + ".to_out.0", wide, wide);
  } else {
    w.conv(attn + ".proj_out", wide, wide, 1);
  }
  w.resBlock(upBlocks ? mid + "resnets.1" : mid + "block_2", wide, wide, shortcut);
  int64_t width = wide;
  for (int64_t step = 0; step < 4; ++step) {
    // The "up" layout numbers its levels against execution order: step 0 writes decoder.up.3 and
    // step 3 writes decoder.up.0.
    const int64_t j = upBlocks ? step : 3 - step;
    const int64_t levelWidth = widths[step];
    for (int64_t i = 0; i < 3; ++i) {
      const std::string p = upBlocks ? "decoder.up_blocks." + std::to_string(j) + ".resnets." + std::to_string(i)
                                     : "decoder.up." + std::to_string(j) + ".block." + std::to_string(i);
      // Only a level's first block can change the width: with widths 64, 64, 32, 32 just step 2,
      // block 0 maps 64 to 32 and so gets a shortcut.
      w.resBlock(p, width, levelWidth, shortcut);
      width = levelWidth;
    }
    // The last level has no upsampler, so the four levels hold three.
    if (step < 3) {
      w.conv(upBlocks ? "decoder.up_blocks." + std::to_string(j) + ".upsamplers.0.conv"
                      : "decoder.up." + std::to_string(j) + ".upsample.conv",
             width, width, 3);
    }
  }
  w.groupNorm(upBlocks ? "decoder.conv_norm_out" : "decoder.norm_out", width);
  w.conv("decoder.conv_out", 3, width, 3);
  return out;
}

}  // namespace fixtures
