/*
 * Checks the latent upscaler from size arithmetic up to whole clips. A pixel target is first
 * snapped to a cell grid, and a clip longer than 32 frames is then split into chunks that are run
 * separately and blended by weight. The range, weight and resampling helpers are tested with exact
 * numbers, and the long clip test rebuilds the blend by hand from single segments.
 */
#include <gtest/gtest.h>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyH3Upscaler.hpp"
#include "H3/H3LatentUpscaler.hpp"

namespace {

using h3::H3LatentUpscaler;

// The directory is declared first, so it is destroyed after the network loaded from it.
struct Upscaler {
  fixtures::ScratchDir dir;
  std::unique_ptr<H3LatentUpscaler> net;
  explicit Upscaler(const fixtures::TinyH3Upscaler& tiny = {}) {
    tiny.write(dir / "up.safetensors");
    net = std::make_unique<H3LatentUpscaler>((dir / "up.safetensors").string());
  }
};

at::Tensor upscalerLatents(int64_t t, int64_t h, int64_t w) {
  return fixtures::randomTensor({1, 24, t, h, w}, at::kFloat, 12);
}

TEST(H3LatentUpscaler, TargetSidesSnapToThirtyTwoPixels) {
  // A cell is 16 pixels, so sides come in pairs of cells: 720 / 32 = 22.5 drops to 22 steps, or 44
  // cells. The scale averages the unsnapped ratios, 2 and about 2.045. A target below one step
  // still gets one cell.
  auto t = H3LatentUpscaler::targetSize(22, 40, 1280, 720, 32);
  EXPECT_EQ(t.w, 80);
  EXPECT_EQ(t.h, 44);
  EXPECT_DOUBLE_EQ(t.scale, (1280.0 / 640 + 720.0 / 352) / 2);
  EXPECT_EQ(H3LatentUpscaler::targetSize(22, 40, 1040, 720, 32).w, 64);
  EXPECT_EQ(H3LatentUpscaler::targetSize(1, 1, 4, 4, 32).w, 1);
}

TEST(H3LatentUpscaler, ChunkRangesAndWeightsOverlapByTheTemporalKernel) {
  using R = H3LatentUpscaler::ChunkRange;
  EXPECT_EQ(H3LatentUpscaler::chunkRanges(32, 3), (std::vector<R>{{0, 32, 0, 32, 0, 35}}));
  EXPECT_EQ(H3LatentUpscaler::chunkRanges(33, 0), (std::vector<R>{{0, 32, 0, 32, 0, 32}, {32, 33, 32, 33, 32, 33}}));
  // The pairs are the chunk's own frames, those frames widened by the overlap within the clip, and
  // the input slice. The slice counts in the padded clip, where 3 repeated frames come first:
  // frame 29 is padded index 32, and 26 adds 3 frames of context.
  const auto r = H3LatentUpscaler::chunkRanges(40, 3);
  ASSERT_EQ(r, (std::vector<R>{{0, 32, 0, 35, 0, 38}, {32, 40, 29, 40, 26, 43}}));
  auto first = H3LatentUpscaler::chunkWeights(r[0]), second = H3LatentUpscaler::chunkWeights(r[1]);
  ASSERT_EQ(first.size(), 35u);
  // The ramp steps by 1 / (3 + 1). Weights of overlapping chunks need not sum to 1, so the blend
  // has to divide by their sum.
  EXPECT_EQ(std::vector<float>(first.begin() + 31, first.end()), (std::vector<float>{1, 0.75f, 0.5f, 0.25f}));
  ASSERT_EQ(second.size(), 11u);
  EXPECT_EQ(std::vector<float>(second.begin(), second.begin() + 4), (std::vector<float>{0.25f, 0.5f, 0.75f, 1}));
}

TEST(H3LatentUpscaler, ResamplingRepeatsTheEdgeRows) {
  auto x = fixtures::randomTensor({1, 2, 40, 3});
  auto y = H3LatentUpscaler::resampleAxis(x, 2, 80);
  ASSERT_EQ(y.size(2), 80);
  EXPECT_TRUE(y.select(2, 0).equal(x.select(2, 0)));
  EXPECT_TRUE(at::allclose(y.select(2, 79), x.select(2, 39)));
  // Output 1 samples the source at 1.5 / 2 - 0.5 = 0.25. Outputs 0 and 79 fall at -0.25 and 39.25,
  // outside the rows, and take the edge row.
  EXPECT_TRUE(at::allclose(y.select(2, 1), x.select(2, 0) * 0.75 + x.select(2, 1) * 0.25));
  EXPECT_TRUE(H3LatentUpscaler::resampleAxis(x, 3, 3).is_same(x));
}

TEST(H3LatentUpscaler, UpscalesAndTracesEveryStage) {
  Upscaler u;
  EXPECT_EQ(u.net->overlap(), 3);
  auto z = upscalerLatents(3, 2, 4);
  std::vector<std::string> names;
  auto y = u.net->upscale(z, 96, 64, true, [&](const std::string& n, const at::Tensor& t) {
    names.push_back(n);
    EXPECT_EQ(t.size(4), n == "final" ? 24 : 32) << n;
  });
  EXPECT_EQ(y.sizes(), at::IntArrayRef({1, 24, 3, 4, 6}));
  EXPECT_TRUE(at::isfinite(y).all().item<bool>());
  EXPECT_EQ(y.scalar_type(), at::kFloat);
  EXPECT_EQ(names, (std::vector<std::string>{"conv_in", "in_blocks.0", "in_blocks.1", "interp", "out_blocks.0", "final"}));
  EXPECT_TRUE(u.net->upscale(z, 96, 64, true).equal(y));
  // 64 x 32 pixels are the 4 x 2 cells z already has, so the input itself comes back; a smaller
  // target throws.
  EXPECT_TRUE(u.net->upscale(z, 64, 32, true).is_same(z));
  EXPECT_THROW(u.net->upscale(z, 32, 32, true), std::invalid_argument);
}

TEST(H3LatentUpscaler, LongClipsBlendTheirChunks) {
  Upscaler u;
  auto z = upscalerLatents(40, 1, 1);
  EXPECT_EQ(u.net->upscale(z, 32, 32, true).sizes(), at::IntArrayRef({1, 24, 40, 2, 2}));
  // Frame 30 is (first + 0.5 second) / 1.5 of the two chunks' own outputs.
  auto x = z.to(at::kHalf);
  const double scale = 2.0;
  auto y = u.net->chunked(x, scale, 2, 2);
  auto padded = at::cat({x.narrow(2, 0, 1).expand({-1, -1, 3, -1, -1}), x,
                         x.narrow(2, 39, 1).expand({-1, -1, 3, -1, -1})}, 2);
  auto first = u.net->forwardSegment(padded.narrow(2, 0, 38), scale, 2, 2).narrow(2, 3, 35).to(at::kFloat);
  // Starts at padded index 26, which is frame 23. Dropping 6 outputs leaves frames 29 to 39, so
  // index 1 is frame 30 and index 7 is frame 36.
  auto second = u.net->forwardSegment(padded.narrow(2, 26, 17), scale, 2, 2).narrow(2, 6, 11).to(at::kFloat);
  auto want = (first.select(2, 30) + 0.5 * second.select(2, 1)) / 1.5;
  EXPECT_TRUE(at::allclose(y.select(2, 30).to(at::kFloat), want, 1e-2, 1e-2));
  EXPECT_TRUE(y.select(2, 10).equal(first.select(2, 10).to(at::kHalf)));
  EXPECT_TRUE(at::allclose(y.select(2, 36).to(at::kFloat), second.select(2, 7), 1e-3, 1e-3));
  // 32 frames run unchunked.
  auto short32 = z.narrow(2, 0, 32);
  EXPECT_TRUE(u.net->upscale(short32, 32, 32, true).equal(u.net->upscale(short32, 32, 32, false)));
}

TEST(H3LatentUpscaler, OverlapComesFromTheInputBlocksOnly) {
  fixtures::TinyH3Upscaler tiny;
  tiny.inBlocks = "r";
  tiny.outBlocks = "tr";
  Upscaler u(tiny);
  // The only "t" block sits on the output side, so it adds no overlap.
  EXPECT_EQ(u.net->overlap(), 0);
  EXPECT_EQ(u.net->inBlocks().size(), 1u);
  EXPECT_EQ(u.net->outBlocks().size(), 2u);
  fixtures::TinyH3Upscaler none;
  none.inBlocks = "";
  none.outBlocks = "";
  Upscaler empty(none);
  EXPECT_TRUE(empty.net->inBlocks().empty());
}

TEST(H3LatentUpscaler, RefusesEvenOrUnequalKernels) {
  fixtures::TinyH3Upscaler even;
  even.kernel = 2;
  fixtures::ScratchDir dir;
  even.write(dir / "even.safetensors");
  try {
    H3LatentUpscaler net((dir / "even.safetensors").string());
    ADD_FAILURE();
  } catch (const core::LoadError& e) {
    EXPECT_EQ(std::string(e.what()), "even.safetensors: conv_in.weight is [32, 24, 2, 2, 2]; the upscaler needs an odd kernel of one length on all three axes");
  }
  fixtures::TinyCheckpoint unequal;
  fixtures::TinyH3Upscaler{}.addTo(unequal).add("conv_out.weight", at::zeros({24, 32, 3, 1, 1}, at::kHalf));
  unequal.write(dir / "u.safetensors");
  EXPECT_THROW(H3LatentUpscaler((dir / "u.safetensors").string()), core::LoadError);
}

}  // namespace
