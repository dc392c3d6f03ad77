#include <gtest/gtest.h>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyMusic3.hpp"
#include "MiniMaxMusic/Music3DAV.hpp"

namespace {

using music3::Music3DAV;

TEST(Music3DAV, DecodesFiveHundredTwelveSamplesPerFrameInTiles) {
  fixtures::ScratchDir dir;
  Music3DAV dav(fixtures::TinyMusic3DAV{}.write(dir / "dav.safetensors").string());
  at::Tensor three = dav.decode(at::randn({128, 3}));
  EXPECT_EQ(three.sizes(), (at::IntArrayRef{2, 1536}));
  EXPECT_LE(three.abs().max().item<float>(), 1.0f);
  EXPECT_EQ(Music3DAV::tileStarts(1537, 1536, 64), (std::vector<int64_t>{0, 1472}));
  // A tile as long as the song decodes in one pass.
  at::Tensor small = at::randn({128, 40});
  EXPECT_TRUE(at::equal(dav.decodeTiled(small, 40, 4), dav.decode(small)));
  // Tiles of 16 with an overlap of 4: every sample away from the shared frames is the tile's own.
  std::vector<std::pair<int64_t, int64_t>> seen;
  at::Tensor tiled = dav.decodeTiled(small, 16, 4, [&](int64_t d, int64_t n) { seen.emplace_back(d, n); });
  EXPECT_EQ(tiled.sizes(), (at::IntArrayRef{2, 40 * 512}));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.back(), (std::pair<int64_t, int64_t>(3, 3)));
  at::Tensor first = dav.decode(small.narrow(1, 0, 16));
  EXPECT_TRUE(at::allclose(tiled.narrow(1, 0, 12 * 512), first.narrow(1, 0, 12 * 512), 1e-5, 1e-5));
  EXPECT_FALSE(at::isnan(tiled).any().item<bool>());
}

TEST(Music3DAV, NormalizeScalesOnlyLoudMaterial) {
  at::Tensor quiet = at::randn({2, 20000}) * 0.1;
  at::Tensor loud = quiet * 4;
  EXPECT_TRUE(at::equal(Music3DAV::normalize(quiet), quiet));
  const float sigma = loud.std().item<float>();
  EXPECT_TRUE(at::allclose(Music3DAV::normalize(loud), loud / (5 * sigma)));
}

}  // namespace
