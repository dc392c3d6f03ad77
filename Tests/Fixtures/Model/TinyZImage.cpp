/*
 * Creates the miniature Z-Image transformer, its text encoder and its VAE, and places them under
 * one models root. The transformer is assembled by local helpers that share a running seed, so the
 * order of the calls fixes the values. Its textWidth must equal the text encoder's hidden width,
 * 16 in both.
 */
#include "Fixtures/Model/TinyZImage.hpp"

#include <cmath>
#include <string>

#include "Fixtures/Model/TinyFlux2VAE.hpp"
#include "Fixtures/Model/TinyQwen3VLText.hpp"

namespace fixtures {

TinyCheckpoint TinyZImageDiT::checkpoint() const {
  TinyCheckpoint out;
  uint64_t s = seed;
  const int64_t d = dim();
  // The int8 form uses one seed per projection and the dense form two, so the two forms of a model
  // carry unrelated weights.
  auto linear = [&](const std::string& name, int64_t rows, int64_t cols) {
    if (int8) {
      out.int8(name, rows, cols, "int8_tensorwise", std::nullopt, false, s++);
      return;
    }
    out.add(name + ".weight", (randomTensor({rows, cols}, at::kFloat, s++) / std::sqrt(double(cols))).to(at::kBFloat16));
    out.add(name + ".bias", (randomTensor({rows}, at::kFloat, s++) * 0.05).to(at::kBFloat16));
  };
  auto norm = [&](const std::string& name, int64_t width, at::ScalarType dtype) {
    out.add(name, (randomTensor({width}, at::kFloat, s++) * 0.1 + 1.0).to(dtype));
  };
  // Adds one transformer block. Only a modulated block has the adaLN projection, which turns the
  // conditioning vector into four vectors of the model width.
  auto block = [&](const std::string& p, bool modulated) {
    if (modulated) linear(p + ".adaLN_modulation.0", 4 * d, adaln);
    linear(p + ".attention.qkv", 3 * d, d);
    linear(p + ".attention.out", d, d);
    // w1 and w3 both widen to ffn and w2 alone leads back, the shape of a gated feed-forward.
    linear(p + ".feed_forward.w1", ffn, d);
    linear(p + ".feed_forward.w2", d, ffn);
    linear(p + ".feed_forward.w3", ffn, d);
    // The query and key norms stay float32 and span one head, while the block norms below are
    // bfloat16 and span the full width.
    norm(p + ".attention.q_norm.weight", headDim, at::kFloat);
    norm(p + ".attention.k_norm.weight", headDim, at::kFloat);
    for (const char* n : {".attention_norm1", ".attention_norm2", ".ffn_norm1", ".ffn_norm2"}) {
      norm(p + n + ".weight", d, at::kBFloat16);
    }
  };
  linear("x_embedder", d, patchWidth);
  norm("cap_embedder.0.weight", textWidth, at::kBFloat16);
  linear("cap_embedder.1", d, textWidth);
  out.add("cap_pad_token", (randomTensor({1, d}, at::kFloat, s++) * 0.5).to(at::kBFloat16));
  out.add("x_pad_token", (randomTensor({1, d}, at::kFloat, s++) * 0.5).to(at::kBFloat16));
  linear("t_embedder.mlp.0", adaln, 256);
  linear("t_embedder.mlp.2", adaln, adaln);
  // The context refiner is the one stack without modulation, so its blocks must lack the adaLN
  // tensors.
  for (int64_t i = 0; i < refiners; ++i) block("context_refiner." + std::to_string(i), false);
  for (int64_t i = 0; i < refiners; ++i) block("noise_refiner." + std::to_string(i), true);
  for (int64_t i = 0; i < layers; ++i) block("layers." + std::to_string(i), true);
  linear("final_layer.adaLN_modulation.1", d, adaln);
  linear("final_layer.linear", patchWidth, d);
  return out;
}

void writeZImageTextEncoder(const std::filesystem::path& file, int64_t layers) {
  TinyQwen3VLText text;
  // Rows 0 to 151645, which just covers the chat markers 151644 and 151645.
  text.vocab = 151646;
  text.hidden = 16;
  text.layers = layers;
  text.heads = 1;
  text.kvHeads = 1;
  text.mlp = 32;
  text.seed = 23;
  text.write(file);
}

void writeZImageModels(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  fs::create_directories(root / "text_encoders");
  fs::create_directories(root / "diffusion_models/zit");
  fs::create_directories(root / "vae");
  writeZImageTextEncoder(root / "text_encoders/qwen_3_4b.safetensors");
  TinyZImageDiT{}.write(root / "diffusion_models/zit/z_image_turbo_bf16.safetensors");
  TinyFlux2VAE vae;
  // These settings select the plain VAE with 16 latent channels, which matches the transformer's
  // patch width: 2 * 2 * 16 = 64.
  vae.upBlocks = false;
  vae.packed = false;
  vae.plainChannels = 16;
  vae.seed = 61;
  vae.write(root / "vae/ae.safetensors");
}

}  // namespace fixtures
