/*
 * Builds a small MOSS transformer checkpoint and writes two of them with a text encoder and a VAE
 * into a models folder. checkpoint() names the layers and MOSSDiTWriter turns each into tensors,
 * skipping names listed in omit. The writer's seed moves on for skipped layers too, so leaving one
 * out does not alter the values of the rest.
 */
#include "Fixtures/Model/TinyMOSS.hpp"

#include <cmath>
#include <fstream>

#include "Fixtures/Model/TinyFlux2VAE.hpp"

namespace fixtures {
namespace {

namespace fs = std::filesystem;

struct MOSSDiTWriter {
  const TinyMOSSDiT& shape;
  TinyCheckpoint& out;
  uint64_t seed;

  // Only the ".weight" name is looked up. Listing "layers.0.proj.o.weight" therefore drops that
  // layer's scales along with its codes.
  bool kept(const std::string& name) const { return !shape.omit.count(name); }
  // An int8 ConvRot layer whose products keep their input's magnitude.
  void linear(const std::string& name, int64_t rows, int64_t cols) {
    // Advanced before the omit check on purpose of order: the first layer takes 56 from seed 53
    // and the second 59, whether or not the first is kept. The step of 3 leaves s + 1 free for the
    // scales.
    const uint64_t s = seed += 3;
    if (!kept(name + ".weight")) return;
    out.int8(name, rows, cols, "int8_tensorwise", 16, false, s);
    // One scale per output row. The random part is at least 0.75, so no row vanishes, and for 128
    // inputs the divisor is 40 * 11.3, about 453.
    out.add(name + ".weight_scale", (randomTensor({rows, 1}, at::kFloat, s + 1).abs() * 0.25 + 0.75) /
                                        (40 * std::sqrt(static_cast<double>(cols))));
  }
  void norm(const std::string& name, int64_t width) {
    const uint64_t s = seed += 3;
    if (!kept(name + ".weight")) return;
    out.add(name + ".weight", (randomTensor({width}, at::kFloat, s) * 0.1 + 1.0).to(at::kBFloat16));
  }
};

}  // namespace

TinyCheckpoint TinyMOSSDiT::checkpoint() const {
  TinyCheckpoint out;
  MOSSDiTWriter w{*this, out, seed};
  const int64_t d = dim;
  w.linear("video_embedder", d, latentChannels);
  w.linear("text_embedder.proj", d, textWidth);
  for (int64_t i = 0; i < textBlocks; ++i) {
    const std::string p = "text_embedder.blocks." + std::to_string(i);
    w.norm(p + ".norm1", d);
    w.norm(p + ".norm2", d);
    w.norm(p + ".q_norm", headNorm);
    w.norm(p + ".k_norm", headNorm);
    w.linear(p + ".qkv", 3 * d, d);
    w.linear(p + ".proj", d, d);
    w.linear(p + ".ffn_gate", textFfn, d);
    w.linear(p + ".ffn_up", textFfn, d);
    w.linear(p + ".ffn_down", d, textFfn);
  }
  w.linear("time_embedding.0", cond, 256);
  w.linear("time_embedding.2", cond, cond);
  w.linear("shared_block_modulation", 6 * d, cond);
  for (int64_t j = 0; j < layers; ++j) {
    const std::string p = "layers." + std::to_string(j);
    w.norm(p + ".norm1", d);
    w.norm(p + ".norm2", d);
    w.norm(p + ".q_norm", headNorm);
    w.norm(p + ".k_norm", headNorm);
    // Three projections take three seed steps where the fused one takes one, so the layers after
    // them also get other values than in the fused form.
    if (separateQKV) {
      for (const char* part : {".proj.q", ".proj.k", ".proj.v"}) w.linear(p + part, d, d);
    } else {
      w.linear(p + ".proj.qkv", 3 * d, d);
    }
    w.linear(p + ".proj.o", d, d);
    w.linear(p + ".proj.ffn_up_gate", 2 * ffn, d);
    w.linear(p + ".proj.ffn_down", d, ffn);
  }
  w.norm("final_norm_video", d);
  w.linear("final_linear_video", latentChannels, d);
  w.linear("video_head_modulation", 2 * d, cond);
  return out;
}

TinyQwen35 tinyMOSSText() {
  TinyQwen35 text;
  text.layers = 4;
  // Must match the transformer's textWidth, the input width of text_embedder.proj.
  text.hidden = 32;
  text.vocab = kQwen35TokenizerRows;
  text.int8 = true;
  text.convrotGroup = 16;
  return text;
}

void writeMOSSModels(const fs::path& root, bool mossFolder) {
  const fs::path dits = root / (mossFolder ? "diffusion_models/moss" : "diffusion_models");
  fs::create_directories(root / "text_encoders");
  fs::create_directories(dits);
  fs::create_directories(root / "vae");
  tinyMOSSText().write(root / "text_encoders/qwen3.5_9b_int8_convrot.safetensors");
  TinyMOSSDiT{}.write(dits / "moss_image_base_int8_convrot.safetensors");
  TinyMOSSDiT sft;
  // Differs from the default 53, so the base and sft files hold different weights.
  sft.seed = 91;
  sft.write(dits / "moss_image_sft_int8_convrot.safetensors");
  TinyFlux2VAE{}.write(root / "vae/flux2-vae_small.safetensors");
}

}  // namespace fixtures
