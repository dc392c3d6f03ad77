#pragma once
// A tiny H3 diffusion transformer in the real tensor names: refiner and main blocks with
// 128-wide heads, one of the four time-embedding forms, fused or separate q/k/v, plain or
// factored adaLN, dense or int8 (optionally ConvRot) block projections, with or without the
// audio side, and image towers with K stacked video heads and their "pdd_sigmas" metadata.
// Dense and int8 forms draw the same codes, so they compute the same function.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "Fixtures/Model/TinyCheckpoint.hpp"

namespace fixtures {

struct TinyH3Transformer {
  enum class Time { table, plain, endpoint, hyperflow };
  int64_t hidden = 64;
  int64_t heads = 1;
  int64_t latents = 4;
  int64_t audioLatents = 8;
  int64_t textWidth = 24;
  int64_t mlp = 80;  // fc2's input width; fc1 writes twice that
  int64_t frequencies = 16;
  int64_t tableRows = 9;
  int64_t freqDim = 32;
  int64_t mainBlocks = 3;
  int64_t refinerBlocks = 2;
  bool prefix = true;
  bool audio = true;
  bool separateQKV = false;
  bool factoredAdaln = false;
  bool bothTimeForms = false;  // a table tower that also carries time_embedder layers
  bool int8 = false;
  std::optional<int64_t> convrotGroup;
  Time time = Time::table;
  std::optional<std::vector<double>> pddSigmas;  // an image tower with size - 1 heads
  uint64_t seed = 27;

  TinyCheckpoint checkpoint() const;
  void write(const std::filesystem::path& file) const { checkpoint().write(file); }
};

}  // namespace fixtures
