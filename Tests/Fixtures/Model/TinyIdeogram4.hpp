#pragma once
// Tiny Ideogram 4 model files in the real tensor names: the int8 ConvRot DiTs (records in the
// metadata or in ".comfy_quant" tensors), the Flux 2 VAE decoder in either key layout, the
// Qwen tokenizer folder, and all four files of the render under one models root.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "Fixtures/Model/TinyCheckpoint.hpp"

namespace fixtures {

struct TinyIdeogram4DiT {
  int64_t dim = 256;          // one 256-wide head
  int64_t ffn = 256;
  int64_t adaln = 128;        // the conditioning vector's width
  int64_t textWidth = 13 * 16;
  int64_t layers = 1;
  int64_t convrotGroup = 16;
  bool comfyQuant = false;    // records as ".comfy_quant" tensors instead of metadata
  uint64_t seed = 31;

  TinyCheckpoint checkpoint() const;
  void write(const std::filesystem::path& file) const { checkpoint().write(file); }
};

struct TinyFlux2VAE {
  bool upBlocks = true;        // the "up_blocks" key layout, else "up"
  bool packed = true;          // batch-norm statistics and a 32-channel unpacked latent
  int64_t plainChannels = 16;  // the latent width without statistics
  // Output widths of the levels in execution order; the mid block has the first.
  std::array<int64_t, 4> widths{64, 64, 32, 32};
  bool postQuant = false;
  uint64_t seed = 41;

  TinyCheckpoint checkpoint() const;
  void write(const std::filesystem::path& file) const { checkpoint().write(file); }
};

// A byte-level vocabulary (ids 0 ... 255 in the byte encoder's order, so "\n" is 198), the merges
// of "user" (872) and of a double line feed, the chat markers 151644 and 151645 and the vision
// markers 151652 (start), 151653 (end) and 151655 (image pad).
void writeQwenTokenizer(const std::filesystem::path& folder);

// The text encoder (34 int8 ConvRot layers, 151,646 embedding rows, width 16), both DiTs (one
// with metadata records, one with ".comfy_quant") and the VAE, at the render's paths.
void writeIdeogram4Models(const std::filesystem::path& root);

// The tokenizer folder beside the running program: <prefix>/share/velmora/qwen25_tokenizer for a
// program in <prefix>/<dir>/, where Resources::path finds it.
void installTokenizerBesideProgram();
// The folder `name` written by `write` beside the running program, once per program.
void installResourceBesideProgram(const std::string& name,
                                  void (*write)(const std::filesystem::path& folder));

}  // namespace fixtures
