#pragma once
// A tiny Qwen3-VL vision tower in the real tensor names and layouts: the patch-embedding
// convolution kernel [hidden, 3, 2, 16, 16], a square position table, the blocks, the final
// merger and the deepstack mergers. The defaults keep what the tower cannot read from shapes:
// 16 heads (of width 8 here) and enough blocks for the deepstack indexes 8, 16 and 24.
#include <ATen/ATen.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "Fixtures/Model/TinyCheckpoint.hpp"

namespace fixtures {

struct TinyQwen3VLVision {
  int64_t hidden = 128;
  int64_t mlp = 192;
  int64_t out = 48;  // the text tower's width
  int64_t blocks = 25;
  int64_t deepstackMergers = 3;
  int64_t gridSide = 6;
  at::ScalarType dtype = at::kFloat;
  uint64_t seed = 11;

  // Adds every tensor under prefix (e.g. "model.").
  TinyCheckpoint& addTo(TinyCheckpoint& tiny, const std::string& prefix = "") const;
  void write(const std::filesystem::path& file, const std::string& prefix = "") const;
};

}  // namespace fixtures
