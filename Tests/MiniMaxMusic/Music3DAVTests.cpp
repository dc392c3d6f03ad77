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

// Tiles accumulated into whole-song sums and weights, then divided once.
at::Tensor accumulatedTiles(const Music3DAV& dav, const at::Tensor& z, int64_t tile, int64_t overlap) {
  const int64_t l = z.size(1), ramp = overlap * 512;
  at::Tensor out = at::zeros({2, l * 512}), weight = at::zeros({1, l * 512});
  for (int64_t s : Music3DAV::tileStarts(l, tile, overlap)) {
    const int64_t c = std::max<int64_t>(0, std::min(s, l - overlap)), len = std::min(l - c, tile);
    at::Tensor y = dav.decode(z.narrow(1, c, len));
    const int64_t m = y.size(1);
    at::Tensor window = at::ones({m});
    float* w = window.data_ptr<float>();
    if (ramp < m) {
      for (int64_t j = 0; j < ramp; ++j) {
        const float f = static_cast<float>(static_cast<double>(j + 1) / static_cast<double>(ramp));
        w[j] *= f;
        w[m - 1 - j] *= f;
      }
    }
    const int64_t k = std::min(l * 512 - c * 512, m);
    out.narrow(1, c * 512, k).add_(y.narrow(1, 0, k) * window.narrow(0, 0, k));
    weight.narrow(1, c * 512, k).add_(window.narrow(0, 0, k));
  }
  return out / weight;
}

// Pairs of tiles sharing frames, tiles too short for both ramps, and up to four tiles over one
// sample: dividing each stretch once no later tile reaches it keeps the bits.
TEST(Music3DAV, TilesDividedAsTheyFinishMatchWholeSongWeights) {
  fixtures::ScratchDir dir;
  Music3DAV dav(fixtures::TinyMusic3DAV{}.write(dir / "dav.safetensors").string());
  at::manual_seed(6);
  at::Tensor z = at::randn({128, 25});
  for (auto [tile, overlap] : {std::pair<int64_t, int64_t>{16, 4}, {7, 4}, {8, 6}, {24, 1}}) {
    EXPECT_TRUE(at::equal(dav.decodeTiled(z, tile, overlap), accumulatedTiles(dav, z, tile, overlap)))
        << tile << " / " << overlap;
  }
}

TEST(Music3DAV, NormalizeScalesOnlyLoudMaterial) {
  at::Tensor quiet = at::randn({2, 20000}) * 0.1;
  at::Tensor loud = quiet * 4;
  EXPECT_TRUE(at::equal(Music3DAV::normalize(quiet), quiet));
  const float sigma = loud.std().item<float>();
  EXPECT_TRUE(at::allclose(Music3DAV::normalize(loud), loud / (5 * sigma)));
}

}  // namespace
