/*
 * Builds a small Krea 2 transformer checkpoint and writes it with a matching text encoder and VAE
 * into a models folder. checkpoint() hands its settings, the output and a copy of the seed to
 * Krea2DiTWriter, whose helpers build attention, feed-forward and text blocks out of linear and
 * norm tensors. Tensors that fit no helper are added directly but draw from the same writer seed.
 */
#include "Fixtures/Model/TinyKrea2.hpp"

#include <cmath>
#include <string>

#include "Fixtures/Model/TensorFiller.hpp"
#include "Fixtures/Model/TinyWan21VAE.hpp"
#include "Fixtures/Model/TinyQwen3VLText.hpp"

namespace fixtures {
namespace {

// Holds references to the settings and the output, so it must not outlive them. The seed is its
// own copy, which lets the const checkpoint() advance it.
struct Krea2DiTWriter {
  const TinyKrea2DiT& tiny;
  TinyCheckpoint& out;
  uint64_t seed;

  // With convrotGroup 256 and 64 inputs the group drops once, to 64. The loop stops at 4 without
  // testing it, so input widths should be multiples of 4.
  void linear(const std::string& name, int64_t rows, int64_t cols) {
    // The widest rotation group (of 256, 64, 16, 4) that divides the inputs.
    int64_t group = tiny.convrotGroup;
    while (group > 4 && cols % group != 0) group /= 4;
    if (!tiny.dense) return int8Layer(out, name, rows, cols, group, false, seed);
    const double scale = 1.0 / std::sqrt(static_cast<double>(cols));
    out.add(name + ".weight", (randomTensor({rows, cols}, at::kFloat, seed++) * scale).to(at::kBFloat16));
  }
  void norm(const std::string& name, int64_t width) {
    // No 1 is added here, since the file stores offsets; a scaleSpread of 0 writes plain zeros.
    out.add(name + ".scale", (randomTensor({width}, at::kFloat, seed++) * tiny.scaleSpread).to(at::kBFloat16));
  }
  // Heads are 128 wide whatever the model width is. With width 64, 2 heads and 1 key/value head,
  // wq and gate are 256 x 64, wk and wv are 128 x 64, and wo maps 256 back to 64.
  void attention(const std::string& p, int64_t width, int64_t heads, int64_t kvHeads) {
    linear(p + ".wq", heads * 128, width);
    linear(p + ".wk", kvHeads * 128, width);
    linear(p + ".wv", kvHeads * 128, width);
    linear(p + ".gate", heads * 128, width);
    linear(p + ".wo", width, heads * 128);
    norm(p + ".qknorm.qnorm", 128);
    norm(p + ".qknorm.knorm", 128);
  }
  void mlp(const std::string& p, int64_t width) {
    linear(p + ".gate", tiny.hidden, width);
    linear(p + ".up", tiny.hidden, width);
    linear(p + ".down", width, tiny.hidden);
  }
  void textBlock(const std::string& p) {
    norm(p + ".prenorm", tiny.textDim);
    norm(p + ".postnorm", tiny.textDim);
    // Text blocks pass the same count twice, so they have as many key/value heads as query heads.
    attention(p + ".attn", tiny.textDim, tiny.textHeads, tiny.textHeads);
    mlp(p + ".mlp", tiny.textDim);
  }
};

}  // namespace

TinyCheckpoint TinyKrea2DiT::checkpoint() const {
  TinyCheckpoint out;
  Krea2DiTWriter w{*this, out, seed};
  const int64_t f = features;
  w.linear("first", f, 64);
  w.linear("tmlp.0", f, 256);
  w.linear("tmlp.2", f, f);
  w.linear("tproj.1", 6 * f, f);
  for (int i = 0; i < 2; ++i) w.textBlock("txtfusion.layerwise_blocks." + std::to_string(i));
  out.add("txtfusion.projector.weight", (randomTensor({1, 12}, at::kFloat, w.seed++) * 0.3).to(at::kBFloat16));
  for (int i = 0; i < 2; ++i) w.textBlock("txtfusion.refiner_blocks." + std::to_string(i));
  w.norm("txtmlp.0", textDim);
  w.linear("txtmlp.1", hidden, textDim);
  w.linear("txtmlp.3", f, hidden);
  for (int64_t k = 0; k < layers; ++k) {
    const std::string p = "blocks." + std::to_string(k);
    out.add(p + ".mod.lin", (randomTensor({6 * f}, at::kFloat, w.seed++) * 0.1).to(at::kBFloat16));
    w.norm(p + ".prenorm", f);
    w.norm(p + ".postnorm", f);
    w.attention(p + ".attn", f, heads, kvHeads);
    w.mlp(p + ".mlp", f);
  }
  w.norm("last.norm", f);
  w.linear("last.linear", 64, f);
  out.add("last.modulation.lin", (randomTensor({2, f}, at::kFloat, w.seed++) * 0.1).to(at::kBFloat16));
  return out;
}

TinyCheckpoint tinyKrea2TextEncoder(int64_t layers) {
  TinyQwen3VLText text;
  text.vocab = 151646;
  // Must equal the transformer's textDim, which is also 16 by default.
  text.hidden = 16;
  text.layers = layers;
  text.heads = 1;
  text.kvHeads = 1;
  text.mlp = 32;
  text.fp8 = true;
  return text.checkpoint();
}

void writeKrea2Models(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  fs::create_directories(root / "text_encoders");
  fs::create_directories(root / "diffusion_models/krea2");
  fs::create_directories(root / "vae");
  tinyKrea2TextEncoder().write(root / "text_encoders/qwen3vl_4b_fp8_scaled.safetensors");
  TinyKrea2DiT{}.write(root / "diffusion_models/krea2/krea2_turbo_int8_convrot.safetensors");
  TinyWan21VAE{}.write(root / "vae/qwen_image_vae.safetensors");
}

}  // namespace fixtures
