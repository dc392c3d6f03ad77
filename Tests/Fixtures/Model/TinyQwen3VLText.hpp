#pragma once
// A tiny Qwen3-VL text tower in the real tensor names. Every weight is drawn as int8 codes with a
// row scale; the int8 form stores those (with ConvRot records when a group is set), the dense form
// stores the float weights they stand for, so both forms compute the same function. The fp8 form
// draws its own codes.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "Fixtures/Model/TinyCheckpoint.hpp"

namespace fixtures {

struct TinyQwen3VLText {
  int64_t vocab = 40;
  int64_t hidden = 16;
  int64_t layers = 2;
  int64_t heads = 2;
  int64_t kvHeads = 1;
  int64_t headDim = 128;
  int64_t mlp = 32;
  bool finalNorm = true;
  bool int8 = false;
  // Projections as float8_e4m3fn codes with a scalar scale and their record (the embedding stays
  // float, as the fp8-scaled files keep it).
  bool fp8 = false;
  std::optional<int64_t> convrotGroup;
  uint64_t seed = 11;

  TinyCheckpoint checkpoint() const;
  void write(const std::filesystem::path& file) const { checkpoint().write(file); }
};

}  // namespace fixtures
