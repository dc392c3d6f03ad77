#pragma once
// H3 image fixtures: a models root with tiny files at h3-image's default paths for both models,
// and the program installed beside its tokenizer folder.
//  - minimax: an image tower (no audio head, 24 latents, two stacked video heads for its
//    3-value pdd_sigmas grid), the default H3 text encoder and a 768-wide image VAE with its
//    encoder;
//  - p-h3: a video tower with audio, a LoRA on its first block's targets, the P-H3 text encoder
//    (31 text layers, the connector, 18 vision blocks) and the same VAE.
#include <filesystem>
#include <string>
#include <vector>

#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Fixtures/Model/TinyH3Conditioner.hpp"
#include "Fixtures/Model/TinyH3Transformer.hpp"
#include "Fixtures/Model/TinyH3VideoVAE.hpp"
#include "Fixtures/Model/TensorFiller.hpp"
#include "velmora/InstalledProgram.hpp"

namespace velmora::test {

namespace h3image {

inline const std::string kMiniMaxDiT = "/diffusion_models/h3-image/minimax_h3_image_pruned_int8_convrot.safetensors";
inline const std::string kMiniMaxTextEncoder = "/text_encoders/qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors";
inline const std::string kMiniMaxVAE = "/vae/minimax_h3_image_vae_fp16.safetensors";
inline const std::string kPH3DiT = "/diffusion_models/h3/TrevikH3-V1.safetensors";
inline const std::string kPH3LoRA = "/loras/h3/p-h3-image_lora_bf16.safetensors";
inline const std::string kPH3TextEncoder = "/text_encoders/p-h3-image_text_encoder_int8_convrot.safetensors";
inline const std::string kPH3VAE = "/vae/p-h3-image_vae_int8_convrot.safetensors";

inline fixtures::TinyH3Transformer tower(bool pH3) {
  fixtures::TinyH3Transformer t;
  t.latents = 24;
  t.mainBlocks = 2;
  t.refinerBlocks = 1;
  t.audio = pH3;
  t.audioLatents = 32;
  t.textWidth = pH3 ? fixtures::TinyH3Conditioner{}.connectorOut : fixtures::TinyH3Conditioner{}.hidden;
  if (!pH3) t.pddSigmas = std::vector<double>{1.0, 0.55, 0.0};
  return t;
}

// Rank-2 factors on the first main block's four projections, sized from the tower's fixture.
inline void writeLoRA(const std::filesystem::path& file, const fixtures::TinyH3Transformer& t) {
  fixtures::TinyCheckpoint lora;
  fixtures::TensorFiller fill(lora, at::kFloat, 77);
  const int64_t inner = t.heads * 128;
  const std::vector<std::tuple<std::string, int64_t, int64_t>> targets{
      {"blocks.0.attn.qkv_proj", 3 * inner, t.hidden},
      {"blocks.0.attn.out_proj", t.hidden, inner},
      {"blocks.0.mlp.fc1", 2 * t.mlp, t.hidden},
      {"blocks.0.mlp.fc2", t.hidden, t.mlp}};
  for (const auto& [name, out, in] : targets) {
    fill.random(name + ".lora_A.weight", {2, in}, 0.5);
    fill.random(name + ".lora_B.weight", {out, 2}, 0.5);
    lora.add(name + ".alpha", at::full({}, 2.0f));
  }
  lora.write(file);
}

// root + relative, its folder made.
inline std::filesystem::path place(const std::filesystem::path& root, const std::string& relative) {
  const std::filesystem::path file = root.string() + relative;
  std::filesystem::create_directories(file.parent_path());
  return file;
}

// The image VAE both models share: the 768-wide decoder and the encoder of 32 channels a level.
inline fixtures::TinyH3VideoVAE imageVAE() {
  fixtures::TinyH3VideoVAE vae;
  vae.projOut = 768;
  vae.encoder = true;
  vae.encoderChannels = {32, 32, 32, 32, 32, 32};
  return vae;
}

inline void writeModels(const std::filesystem::path& root) {
  const fixtures::TinyH3VideoVAE vae = imageVAE();
  tower(false).write(place(root, kMiniMaxDiT));
  fixtures::TinyH3Conditioner{}.write(place(root, kMiniMaxTextEncoder));
  vae.write(place(root, kMiniMaxVAE));
  const auto pH3 = tower(true);
  pH3.write(place(root, kPH3DiT));
  writeLoRA(place(root, kPH3LoRA), pH3);
  fixtures::TinyH3Conditioner te;
  te.pH3 = true;
  te.textLayers = 31;
  te.visionBlocks = 18;
  te.write(place(root, kPH3TextEncoder));
  vae.write(place(root, kPH3VAE));
}

}  // namespace h3image

struct InstalledH3Image : InstalledProgram {
  InstalledH3Image() {
    h3image::writeModels(models);
    fixtures::writeH3Tokenizer(resources / "qwen25_tokenizer");
  }
};

}  // namespace velmora::test
