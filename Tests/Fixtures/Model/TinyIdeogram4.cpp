/*
 * Builds small Ideogram 4 transformer checkpoints and lays out a models folder around them.
 * checkpoint() adds the tensors in a fixed order, its linear helper choosing between int8 layers
 * and dense float weights. writeIdeogram4Models() creates the folders, then writes a text encoder,
 * two transformers that differ in seed and quantization records, and a VAE.
 */
#include "Fixtures/Model/TinyIdeogram4.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "Fixtures/Model/TinyFlux2VAE.hpp"
#include "Fixtures/Model/TinyQwen3VLText.hpp"

namespace fixtures {
namespace {

namespace fs = std::filesystem;

// Takes the seed by reference and advances it, so the order of calls decides which values a tensor
// gets.
void norm(TinyCheckpoint& out, const std::string& name, int64_t width, uint64_t& seed, at::ScalarType dtype) {
  out.add(name + ".weight", (randomTensor({width}, at::kFloat, seed++) * 0.1 + 1.0).to(dtype));
}

}  // namespace

TinyCheckpoint TinyIdeogram4DiT::checkpoint() const {
  TinyCheckpoint out;
  uint64_t s = seed;
  auto linear = [&](const std::string& name, int64_t rows, int64_t cols) {
    if (!dense) return int8Layer(out, name, rows, cols, convrotGroup, comfyQuant, s);
    // Dividing by the root of the input width keeps the outputs near the inputs' size; for 256
    // inputs the divisor is 16.
    out.add(name + ".weight", randomTensor({rows, cols}, at::kFloat, s++) / std::sqrt(static_cast<double>(cols)));
    out.add(name + ".bias", randomTensor({rows}, at::kFloat, s++) * 0.1);
  };
  linear("input_proj", dim, 128);
  norm(out, "llm_cond_norm", textWidth, s, at::kBFloat16);
  linear("llm_cond_proj", dim, textWidth);
  linear("t_embedding.mlp_in", dim, dim);
  linear("t_embedding.mlp_out", dim, dim);
  linear("adaln_proj", adaln, dim);
  out.add("embed_image_indicator.weight", (randomTensor({2, dim}, at::kFloat, s++) * 0.1).to(at::kBFloat16));
  for (int64_t i = 0; i < layers; ++i) {
    const std::string p = "layers." + std::to_string(i);
    linear(p + ".adaln_modulation", 4 * dim, adaln);
    linear(p + ".attention.qkv", 3 * dim, dim);
    linear(p + ".attention.o", dim, dim);
    linear(p + ".feed_forward.w1", ffn, dim);
    linear(p + ".feed_forward.w2", dim, ffn);
    linear(p + ".feed_forward.w3", ffn, dim);
    // The query and key norms are fixed at 256 and do not follow dim, so they fit the default
    // single 256-wide head.
    norm(out, p + ".attention.norm_q", 256, s, at::kFloat);
    norm(out, p + ".attention.norm_k", 256, s, at::kFloat);
    for (const char* n : {".attention_norm1", ".attention_norm2", ".ffn_norm1", ".ffn_norm2"}) {
      norm(out, p + n, dim, s, at::kBFloat16);
    }
  }
  linear("final_layer.adaln_modulation", dim, adaln);
  linear("final_layer.linear", 128, dim);
  return out;
}

void writeIdeogram4Models(const fs::path& root) {
  fs::create_directories(root / "text_encoders");
  fs::create_directories(root / "diffusion_models/ideogram");
  fs::create_directories(root / "vae");
  TinyQwen3VLText text;
  text.vocab = 151646;
  // Has to agree with the 16 in the transformer's default textWidth of 13 * 16 = 208.
  text.hidden = 16;
  text.layers = 34;
  text.heads = 1;
  text.kvHeads = 1;
  text.mlp = 32;
  text.int8 = true;
  text.convrotGroup = 16;
  text.write(root / "text_encoders/qwen3vl_8b_int8_convrot.safetensors");
  TinyIdeogram4DiT cond;
  cond.write(root / "diffusion_models/ideogram/ideogram4_int8_convrot.safetensors");
  TinyIdeogram4DiT uncond;
  uncond.comfyQuant = true;
  // A seed other than the default 31 gives the two transformers different weights, so mixing up
  // the files changes the result.
  uncond.seed = 77;
  uncond.write(root / "diffusion_models/ideogram/ideogram4_unconditional_int8_convrot.safetensors");
  TinyFlux2VAE{}.write(root / "vae/flux2-vae.safetensors");
}

}  // namespace fixtures
