// The Wan 2.2 VAE on a tiny checkpoint: frame counts and sizes, the decode cache, the time
// upsampler's zero history, cancels, and the single-frame encoder.
#include <gtest/gtest.h>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyPAN2.hpp"
#include "PAN2/Wan22VAEDecoder.hpp"
#include "PAN2/Wan22VAEEncoder.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

namespace pan2 {
namespace {

// The tests of this fixture share one checkpoint file, written once before the first of them runs.
// Each call of checkpoint() opens that file again, so a test owns the decoder or encoder it
// builds. A test that needs different weights writes them under another name, because the others
// still read vae.safetensors.
struct Wan22Files : ::testing::Test {
  static fixtures::ScratchDir* dir;
  static void SetUpTestSuite() {
    dir = new fixtures::ScratchDir;
    fixtures::TinyWan22VAE().write(*dir / "vae.safetensors");
  }
  static void TearDownTestSuite() { delete dir; }
  static core::Checkpoint checkpoint() { return core::Checkpoint((*dir / "vae.safetensors").string()); }
};
fixtures::ScratchDir* Wan22Files::dir = nullptr;

TEST_F(Wan22Files, LatentFramesDecodeToOneThenFourFramesAtSixteenTimesTheSize) {
  // decode takes latents as channels, frames, height, width and returns frames, height, width,
  // colour. Three latent frames of 2 x 3 therefore become 1 + 4 * 2 = 9 frames of 32 x 48.
  const Wan22VAEDecoder decoder(checkpoint(), at::kFloat);
  const at::Tensor latents = at::randn({48, 3, 2, 3});
  for (int64_t t : {1, 2, 3}) {
    const at::Tensor frames = decoder.decode(latents.narrow(1, 0, t));
    EXPECT_EQ(frames.sizes(), (std::vector<int64_t>{1 + 4 * (t - 1), 32, 48, 3})) << t;
    EXPECT_GE(frames.min().item<float>(), 0.0f);
    EXPECT_LE(frames.max().item<float>(), 1.0f);
  }
  // Handed over batch by batch, the same frames, and an empty result.
  std::vector<at::Tensor> batches;
  // With a callback the frames leave only through it, one batch per latent frame, and the returned
  // tensor has the single size 0.
  const at::Tensor none = decoder.decode(latents, [&](const at::Tensor& f) { batches.push_back(f); });
  EXPECT_EQ(none.sizes(), (std::vector<int64_t>{0}));
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(0), 1);
  EXPECT_EQ(batches[2].size(0), 4);
  EXPECT_TRUE(at::equal(at::cat(batches), decoder.decode(latents)));
  // Causal: the first frames do not depend on later latent frames.
  EXPECT_TRUE(at::equal(decoder.decode(latents.narrow(1, 0, 2)), at::cat(batches).narrow(0, 0, 5)));
  // The weights' type does not reach the caller: a bfloat16 decoder still returns float32 frames.
  const Wan22VAEDecoder bf16(checkpoint(), at::kBFloat16);
  EXPECT_EQ(bf16.decode(latents.narrow(1, 0, 2)).scalar_type(), at::kFloat);
}

TEST_F(Wan22Files, TheCacheHoldsOneFrameAfterTheFirstChunkAndTwoAfterTheSecond) {
  const Wan22VAEDecoder decoder(checkpoint(), at::kFloat);
  // Only blocks that also upsample time have a timeConv. Their slots are collected as a set so
  // that they can be compared directly with cache.rep.
  std::set<int64_t> timeSlots;
  for (const auto& b : decoder.upBlocks())
    if (b.upsampler && b.upsampler->timeConv) timeSlots.insert(b.upsampler->timeConv->slot);
  ASSERT_EQ(timeSlots.size(), 2u);
  Wan22VAEDecoder::Cache cache;
  // chunk works frames first and channels last, unlike decode, so each chunk is one latent frame
  // narrowed from dimension 0.
  const at::Tensor z = at::randn({2, 2, 3, 48});
  EXPECT_EQ(decoder.chunk(z.narrow(0, 0, 1), cache, true).size(0), 1);
  // On the first chunk the time convolutions are only marked in rep and store no frames, which is
  // why the frame cache has two entries fewer than there are slots.
  EXPECT_EQ(cache.rep, timeSlots);
  EXPECT_EQ(static_cast<int64_t>(cache.frames.size()), decoder.slots() - 2);
  for (const auto& [slot, frames] : cache.frames) EXPECT_EQ(frames.size(0), 1) << slot;
  // The second chunk needs the same cache and first = false. It turns one latent frame into four
  // and replaces both marks in rep with real history.
  EXPECT_EQ(decoder.chunk(z.narrow(0, 1, 1), cache, false).size(0), 4);
  EXPECT_TRUE(cache.rep.empty());
  EXPECT_EQ(static_cast<int64_t>(cache.frames.size()), decoder.slots());
  // Two frames are what a three-tap convolution needs before its own input, so from here on each
  // slot has a full history.
  for (const auto& [slot, frames] : cache.frames) EXPECT_EQ(frames.size(0), 2) << slot;
}

// A chunk as whole levels: every up block over all of its frames at once.
at::Tensor wholeLevels(const Wan22VAEDecoder& d, const at::Tensor& z, Wan22VAEDecoder::Cache& cache, bool first) {
  at::Tensor x = d.middle(z, cache);
  for (const auto& b : d.upBlocks()) {
    // The shortcut at the end of the block starts from the block's input, so that is kept before
    // the resnets overwrite x.
    const at::Tensor t = x;
    for (const auto& r : b.resnets) x = d.res(x, r, cache);
    if (b.upsampler) {
      // Time is upsampled before space, so the spatial convolution already sees the added frames.
      // A block without a timeConv keeps its frame count.
      if (b.upsampler->timeConv) x = Wan22VAEDecoder::timeUpsample(x, *b.upsampler->timeConv, cache);
      x = Wan22VAEDecoder::conv(core::upsampleNearest2x(x), b.upsampler->conv);
    }
    if (b.dupTime > 0) x = x + Wan22VAEDecoder::dupUp(t, b.dupOut, b.dupTime, first);
  }
  return Wan22VAEDecoder::causal(Wan22VAEDecoder::sigmoidLinear(Wan22VAEDecoder::norm(x, d.normOut())), d.convOut(), cache);
}

TEST_F(Wan22Files, FramesTakenOneAtATimeThroughTheUpBlocksMatchWholeLevels) {
  // The same history reaches every frame; the convolution may pick another float32 sum order for
  // one frame than for several, so the values agree to that order: float32 closely, bfloat16 to
  // about one rounding.
  for (const auto dtype : {at::kFloat, at::kBFloat16}) {
    const double tolerance = dtype == at::kFloat ? 1e-5 : 3e-2;
    const auto close = [&](const at::Tensor& a, const at::Tensor& b) {
      return a.sizes() == b.sizes() && at::allclose(a.to(at::kFloat), b.to(at::kFloat), tolerance, tolerance);
    };
    const Wan22VAEDecoder decoder(checkpoint(), dtype);
    const at::Tensor z = at::randn({4, 2, 3, 48}).to(dtype);
    // Each path fills its own cache. With a shared one, the second path would read history that
    // the first had already advanced.
    Wan22VAEDecoder::Cache streamed, whole;
    for (int64_t i = 0; i < z.size(0); ++i) {
      const at::Tensor a = decoder.chunk(z.narrow(0, i, 1), streamed, i == 0);
      const at::Tensor b = wholeLevels(decoder, z.narrow(0, i, 1), whole, i == 0);
      EXPECT_TRUE(close(a, b)) << i << " " << dtype;
      // The caches are compared after every chunk as well as the outputs, since a wrong history
      // would otherwise show only in the next chunk's values.
      EXPECT_EQ(streamed.rep, whole.rep);
      ASSERT_EQ(streamed.frames.size(), whole.frames.size());
      for (const auto& [slot, frames] : whole.frames) EXPECT_TRUE(close(streamed.frames.at(slot), frames)) << slot;
    }
  }
}

TEST_F(Wan22Files, TemporalConvolutionsReadTheirHistory) {
  // A one-tap convolution is a plain convolution and stores nothing.
  const Wan22VAEDecoder::CausalConv one{{at::randn({4, 3, 3, 5})}, at::randn({4}), 0};
  Wan22VAEDecoder::Cache cache;
  const at::Tensor x = at::randn({2, 6, 7, 5});
  EXPECT_TRUE(at::allclose(Wan22VAEDecoder::causal(x, one, cache), core::conv2dChannelsLast(x, one.taps[0], one.bias), 1e-5, 1e-5));
  EXPECT_TRUE(cache.frames.empty());

  // A three-tap one in its second chunk reads one zero frame, the cached frame and its input.
  const Wan22VAEDecoder::CausalConv three{{at::randn({4, 3, 3, 5}), at::randn({4, 3, 3, 5}), at::randn({4, 3, 3, 5})},
                                          at::randn({4}), 1};
  const at::Tensor a = at::randn({1, 6, 7, 5}), b = at::randn({1, 6, 7, 5});
  // The first chunk is run only for its effect on the cache: slot 1 then holds the single frame a.
  Wan22VAEDecoder::causal(a, three, cache);
  EXPECT_TRUE(at::equal(cache.frames.at(1), a));
  const at::Tensor y = Wan22VAEDecoder::causal(b, three, cache);
  // The taps are convolved separately with a zero bias so that the real bias is added just once.
  // Tap 0 meets the zero frame and adds nothing, so only taps 1 and 2 appear in the sum.
  const at::Tensor none = at::zeros({4});
  const at::Tensor expected = core::conv2dChannelsLast(a, three.taps[1], none) + core::conv2dChannelsLast(b, three.taps[2], none) +
                              three.bias;
  EXPECT_TRUE(at::allclose(y, expected, 1e-5, 1e-5));
  EXPECT_TRUE(at::equal(cache.frames.at(1), at::cat({a, b})));

  // The time upsampler passes latent frame 0 through and meets frame 1 with zero history.
  const Wan22VAEDecoder::CausalConv time{{at::randn({10, 1, 1, 5}), at::randn({10, 1, 1, 5}), at::randn({10, 1, 1, 5})},
                                         at::randn({10}), 2};
  // This call returns its input and leaves only a mark in rep; a itself is not kept as history.
  EXPECT_TRUE(at::equal(Wan22VAEDecoder::timeUpsample(a, time, cache), a));
  EXPECT_TRUE(cache.rep.count(2));
  const at::Tensor doubled = Wan22VAEDecoder::timeUpsample(b, time, cache);
  // Passing no history makes the convolution see zeros before b, which is what the marked slot
  // must produce too. The 10 output channels are two frames of 5: channels 0 to 4 give the first
  // frame, 5 to 9 the second.
  const at::Tensor conv = Wan22VAEDecoder::causalConv(b, time, std::nullopt);
  EXPECT_EQ(doubled.size(0), 2);
  EXPECT_TRUE(at::equal(doubled[0], conv[0].narrow(-1, 0, 5)));
  EXPECT_TRUE(at::equal(doubled[1], conv[0].narrow(-1, 5, 5)));
  EXPECT_FALSE(cache.rep.count(2));
  // The stored history is the zero frame followed by b, so the next chunk has two frames to read.
  EXPECT_EQ(cache.frames.at(2).size(0), 2);
  EXPECT_TRUE(at::equal(cache.frames.at(2)[0], at::zeros_like(b[0])));
}

TEST_F(Wan22Files, ACancelStopsTheDecodeBeforeTheNextLatentFrame) {
  const Wan22VAEDecoder decoder(checkpoint(), at::kFloat);
  const at::Tensor latents = at::randn({48, 3, 2, 2});
  int64_t batches = 0;
  // The cancel is raised inside the callback for the first of three latent frames. decode must
  // then throw before handing over a second batch, which leaves the count at 1.
  EXPECT_THROW(decoder.decode(latents, [&](const at::Tensor&) {
    ++batches;
    core::Cancellation::cancel();
  }), core::Cancellation::Cancelled);
  // The cancel flag is shared by the whole process, so it is cleared here or the following tests
  // would start cancelled.
  core::Cancellation::reset();
  EXPECT_EQ(batches, 1);
}

TEST_F(Wan22Files, ADecoderThatIsNotSixteenTimesOrFourFramesFailsAtLoad) {
  fixtures::TinyWan22VAE shape;
  shape.fourTimesTime = false;
  // This goes into a separate file, so the checkpoint shared by the suite stays as it was.
  shape.write(*dir / "short.safetensors");
  try {
    Wan22VAEDecoder decoder(core::Checkpoint((*dir / "short.safetensors").string()), at::kFloat);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("scale space by 8 and time by 2"), std::string::npos) << e.what();
  }
}

TEST_F(Wan22Files, AnImageEncodesToOneNormalisedLatentFrame) {
  const Wan22VAEEncoder encoder(checkpoint(), at::kFloat);
  ASSERT_EQ(encoder.downBlocks().size(), 4u);
  EXPECT_EQ(encoder.downBlocks()[1].factorT, 2);
  EXPECT_EQ(encoder.downBlocks()[0].factorT, 1);
  EXPECT_EQ(encoder.downBlocks()[3].factorS, 1);
  // The random image is moved from 0..1 to -1..1. Its 64 x 96 pixels shrink 16 times to 4 x 6,
  // with 48 channels and one frame.
  const at::Tensor z = encoder.encode(at::rand({64, 96, 3}) * 2 - 1);
  EXPECT_EQ(z.sizes(), (std::vector<int64_t>{48, 1, 4, 6}));
  EXPECT_EQ(z.scalar_type(), at::kFloat);
  EXPECT_TRUE(at::isfinite(z).all().item<bool>());
}

TEST(Wan22VAEEncoder, TheAverageDownShortcutMeansGroupsWithTheZeroFrame) {
  const at::Tensor x = at::randn({1, 4, 6, 8});
  // The arguments after x are the output channels, the time factor and the space factor. With both
  // factors 1 and the channels unchanged, each group holds one value.
  EXPECT_TRUE(at::equal(Wan22VAEEncoder::avgDown(x, 8, 1, 1), x));
  // A time factor of 2 pairs the only frame with a zero frame, so each mean is (x + 0) / 2.
  EXPECT_TRUE(at::allclose(Wan22VAEEncoder::avgDown(x, 8, 2, 1), x / 2));
  // Each 2 x 2 block of 8 channels holds 32 values; shared among 4 output channels, that makes 8
  // values per mean.
  const at::Tensor down = Wan22VAEEncoder::avgDown(x, 4, 1, 2);
  EXPECT_EQ(down.sizes(), (std::vector<int64_t>{1, 2, 3, 4}));
  // Output channel 0 of position (0, 0) means channel 0 and 1's 2 x 2 groups: 8 values, channel first.
  const at::Tensor group = x[0].narrow(0, 0, 2).narrow(1, 0, 2).narrow(2, 0, 2);
  EXPECT_NEAR(down[0][0][0][0].item<float>(), group.mean().item<float>(), 1e-6);
}

}  // namespace
}  // namespace pan2
