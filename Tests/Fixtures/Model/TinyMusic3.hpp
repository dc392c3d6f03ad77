#pragma once
// Tiny MiniMax Music 3 checkpoints in the real tensor names and layouts: the code model (with
// its tokenizer description), the latent DiT and the audio decoder, and a models folder holding
// all three at their fixed paths. Only the widths the shapes decide are small; the fixed sizes
// (16384 codebook-0 tokens, 7 x 1024 audio codes, 151,670 prompt rows) are kept.
#include <ATen/ATen.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Fixtures/Model/TinyCheckpoint.hpp"

namespace fixtures {

// A tokenizer description: every byte as its own token (ids 0-255), `merges` as given, and the
// eight template tags as added tokens (the three special ones at their required ids).
nlohmann::json music3TokenizerJSON(const nlohmann::json& merges = nlohmann::json::array());
// The description's text as the uint8 tensor `tokenizer_json`.
at::Tensor music3TokenizerTensor(const std::string& text);

struct TinyMusic3AR {
  int64_t hidden = 256;
  int64_t kvHeads = 1;
  int64_t layers = 2;
  int64_t depthLayers = 1;
  int64_t intermediate = 256;
  int64_t depthIntermediate = 0;  // the depth layers' own MLP width; 0 keeps `intermediate`
  int64_t prefillRows = 151670;
  int64_t audioRows = 16384;
  int64_t lmHeadOut = 16384;
  // The int8 ConvRot layers of the published file; dense bfloat16 layers otherwise.
  bool int8 = true;
  std::optional<std::string> tokenizerText{};  // replaces the default description
  std::set<std::string> omit{};              // keys left out
  uint64_t seed = 11;

  TinyCheckpoint build() const;
  std::filesystem::path write(const std::filesystem::path& file) const;
};

// A code model without global or depth layers whose prompt embedding and head pick the
// codebook-0 tokens `first`, then `second`, then `third` when sampled with top-k 1.
std::filesystem::path writeMusic3Picker(const std::filesystem::path& file, int64_t first, int64_t second,
                                        int64_t third);

struct TinyMusic3DiT {
  int64_t dim = 128;
  int64_t blocks = 2;
  int64_t condIn = 256;  // the code model's hidden width
  int64_t ff = 256;
  int64_t fourier = 8;
  bool int8 = true;
  uint64_t seed = 21;

  TinyCheckpoint build() const;
  std::filesystem::path write(const std::filesystem::path& file) const;
};

struct TinyMusic3DAV {
  int64_t channels = 4;  // C
  std::vector<int64_t> widths{16, 8, 8, 4, 4};  // the first convolution's and each block's outputs
  uint64_t seed = 31;

  TinyCheckpoint build() const;
  std::filesystem::path write(const std::filesystem::path& file) const;
};

// The three files under `root` at the paths the render reads.
void writeMusic3Models(const std::filesystem::path& root, const TinyMusic3AR& ar = {},
                       const TinyMusic3DiT& dit = {}, const TinyMusic3DAV& dav = {});
inline const char* kMusic3Encoder = "text_encoders/minimax_music3_text_encoder_pruned_int8_convrot.safetensors";
inline const char* kMusic3DiT = "diffusion_models/minimax_music3_dit_int8_convrot.safetensors";
inline const char* kMusic3DAV = "vae/minimax_music3_dav.safetensors";

}  // namespace fixtures
