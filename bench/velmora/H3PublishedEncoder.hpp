#pragma once

#include <cstdint>

#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Fixtures/Model/TinyQwen3VLText.hpp"
#include "Fixtures/Model/TinyQwen3VLVision.hpp"

namespace bench {

// The default H3 text encoder at its published widths (int8 ConvRot), cut to one layer: what the
// H3 render benchmarks time the text stage and its load on.
inline fixtures::TinyCheckpoint publishedH3TextEncoder(int64_t width) {
  fixtures::TinyQwen3VLText text;
  text.vocab = 151676;
  text.hidden = width;
  text.layers = 1;
  text.heads = 64;
  text.kvHeads = 8;
  text.mlp = 25600;
  text.int8 = true;
  text.convrotGroup = 256;
  fixtures::TinyCheckpoint encoder = text.checkpoint();
  fixtures::TinyQwen3VLVision vision;
  vision.out = width;
  vision.addTo(encoder);
  return encoder;
}

}  // namespace bench
