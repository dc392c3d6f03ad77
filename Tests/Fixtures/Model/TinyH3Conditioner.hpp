#pragma once
// A tiny H3 prompt-encoder checkpoint in the real tensor names: a Qwen3-VL text tower with the
// full 151,676-row vocabulary the H3 token ids need and a vision tower, either as the H3 video
// encoder (plain keys, deepstack 8/16/24) or as the P-H3 one ("model.language_model." and
// "model.visual." keys, deepstack 5/11/17, the text connector). Plus a byte-level tokenizer
// folder declaring the vision and pad tokens.
#include <cstdint>
#include <filesystem>

#include "Fixtures/Model/TinyCheckpoint.hpp"

namespace fixtures {

struct TinyH3Conditioner {
  bool pH3 = false;
  int64_t textLayers = 2;     // P-H3 taps layer 31
  int64_t visionBlocks = 25;  // P-H3 needs 18
  int64_t hidden = 16;
  int64_t connectorOut = 24;
  uint64_t seed = 31;

  TinyCheckpoint checkpoint() const;
  void write(const std::filesystem::path& file) const { checkpoint().write(file); }
};

// Bytes as ids 0 ... 255, no merges, and <|endoftext|> 151643, <|vision_start|> 151652,
// <|vision_end|> 151653 and <|image_pad|> 151655 as added tokens.
void writeH3Tokenizer(const std::filesystem::path& folder);

}  // namespace fixtures
