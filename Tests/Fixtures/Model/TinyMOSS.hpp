#pragma once
// Tiny MOSS Image model files in the real tensor names: the int8 ConvRot DiT (one 128-wide head,
// 128 latent channels, 23 main blocks so that block 22 exists), the Qwen3.5 text tower under
// "model.language_model.", the "qwen35_tokenizer" folder, and all files of the render under one
// models root.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Fixtures/Model/TinyQwen35.hpp"

namespace fixtures {

struct TinyMOSSDiT {
  int64_t dim = 128;
  int64_t ffn = 64;
  int64_t textWidth = 32;
  int64_t textFfn = 48;
  int64_t cond = 64;  // the conditioning vector's width
  int64_t latentChannels = 128;
  int64_t textBlocks = 1;
  int64_t layers = 23;
  int64_t headNorm = 128;           // the width of the per-head norms
  bool separateQKV = false;         // q, k and v as three projections instead of proj.qkv
  std::set<std::string> omit;       // names left out of the file
  uint64_t seed = 53;

  TinyCheckpoint checkpoint() const;
  void write(const std::filesystem::path& file) const { checkpoint().write(file); }
};

// The text tower the MOSS files use: 4 int8 ConvRot layers (the fourth is attention), hidden 32,
// 151,668 embedding rows so that the chat markers and <think> have rows.
TinyQwen35 tinyMOSSText();

// The text encoder, the base and sft DiTs (under diffusion_models/moss/ when `mossFolder`, else
// directly under diffusion_models/) and the small Flux 2 VAE, at the render's paths.
void writeMOSSModels(const std::filesystem::path& root, bool mossFolder = true);


}  // namespace fixtures
