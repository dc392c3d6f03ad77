/*
 * Checks how applyH3Attention turns a requested mode, and the answer to whether the kernels are
 * available, into a transformer's attention settings and a printed note.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyH3Transformer.hpp"
#include "H3/H3Transformer.hpp"
#include "velmora/H3/H3RenderAttention.hpp"

using velmora::H3AttentionMode;

TEST(H3RenderAttention, ModesAndTheFallbackNote) {
  fixtures::ScratchDir dir;
  const std::string path = (dir / "dit.safetensors").string();
  fixtures::TinyH3Transformer{}.write(path);
  h3::H3Transformer m(path, core::Int8Storage::resident);
  const std::string note = "note: INT8/VSA attention kernels are unavailable here; running dense bf16 SDPA\n";
  // Dense bf16 needs no special kernels, so availability isn't even asked and no note is printed.
  // When any other mode finds them unavailable, both settings stay off.
  struct Case {
    H3AttentionMode mode;
    bool available;
    bool sparse, int8;
    bool asked;
    std::string out;
  } cases[] = {
      {{"vsa", 25, 0.3, "int8"}, true, true, true, true, ""},
      {{"vsa", 25, 0.3, "bf16"}, true, true, false, true, ""},
      {{"dense", 25, 0.3, "int8"}, true, false, true, true, ""},
      {{"dense", 25, 0.3, "bf16"}, false, false, false, false, ""},
      {{"vsa", 25, 0.3, "int8"}, false, false, false, true, note},
      {{"dense", 10, 0.2, "int8"}, false, false, false, true, note},
  };
  for (const auto& c : cases) {
    // One model serves all cases, so settings left by the previous case have to be cleared first.
    m.resetForNewRender();
    bool asked = false;
    std::ostringstream out;
    velmora::applyH3Attention(m, c.mode, [&] { return asked = true, c.available; }, out);
    EXPECT_EQ(m.sparseAttention.has_value(), c.sparse) << c.mode.attention << " " << c.mode.denseAttention;
    EXPECT_EQ(m.int8Dense, c.int8);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(out.str(), c.out);
    if (m.sparseAttention) {
      // The mode gives the share to keep in percent: 25 becomes a ratio of 0.25, while the start
      // of 0.3 is already a fraction.
      EXPECT_DOUBLE_EQ(m.sparseAttention->keepRatio, 0.25);
      EXPECT_DOUBLE_EQ(m.sparseAttention->startPercent, 0.3);
      EXPECT_DOUBLE_EQ(m.sparseAttention->endPercent, 1.0);
      EXPECT_EQ(m.sparseAttention->minTokens, 12288);
    }
  }
}
