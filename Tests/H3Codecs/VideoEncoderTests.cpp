/*
 * Exercises the video encoder, which turns frames laid out as [T, H, W, 3] into latents of 24
 * channels at a sixteenth of the height and width. Most tests share one float32 encoder, built
 * once for the suite from a tiny encoder-only checkpoint, and feed it seeded random frames. They
 * pin the clip arithmetic, the reuse of repeated clips, spatial tiling and the order of the traced
 * stages. Separate tests build their own encoders to check load errors and float16 results across
 * CPU classes.
 */
#include <gtest/gtest.h>

#include "Fixtures/ForEachCpuClass.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyH3VideoVAE.hpp"
#include "H3/H3VideoEncoder.hpp"

namespace {

using h3::H3VideoEncoder;

// Holds the encoder shared by the suite. It is built before the first test and deleted after the
// last, ahead of the directory that holds its file. Tests must leave it unchanged, since a later
// one would see the difference.
class VideoEncoder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fixtures::ScratchDir;
    fixtures::TinyH3VideoVAE vae;
    vae.decoder = false;
    vae.encoder = true;
    vae.write(*dir_ / "vae.safetensors");
    encoder_ = new H3VideoEncoder((*dir_ / "vae.safetensors").string(), at::kFloat);
  }
  static void TearDownTestSuite() {
    delete encoder_;
    delete dir_;
  }
  // Uniform values in [0, 1). A fresh generator with the same seed is made on each call, so equal
  // arguments give equal frames.
  static at::Tensor frames(int64_t t, int64_t h = 32, int64_t w = 32, uint64_t seed = 3) {
    return at::rand({t, h, w, 3}, at::detail::createCPUGenerator(seed));
  }
  static fixtures::ScratchDir* dir_;
  static H3VideoEncoder* encoder_;
};
fixtures::ScratchDir* VideoEncoder::dir_ = nullptr;
H3VideoEncoder* VideoEncoder::encoder_ = nullptr;

TEST_F(VideoEncoder, SeventeenFrameClipsGiveFiveLatentFramesLessThree) {
  // Each started clip of 17 frames gives 5 latent frames and the total loses 3: 22 frames are two
  // clips, 10 - 3 = 7, and 5 frames count as one clip, 5 - 3 = 2. A single frame is the exception
  // and gives 1.
  const std::pair<int64_t, int64_t> cases[] = {{1, 1}, {5, 2}, {17, 2}, {22, 7}};
  for (auto [t, latent] : cases) {
    auto z = encoder_->encode(frames(t));
    EXPECT_EQ(z.sizes(), at::IntArrayRef({1, 24, latent, 2, 2})) << t;
    EXPECT_EQ(z.scalar_type(), at::kFloat);
  }
}

TEST_F(VideoEncoder, EqualClipKeysEncodeOnce) {
  auto x = frames(51);
  auto repeated = x.clone();
  // narrow returns a view, so this overwrites the second clip inside repeated; the clone keeps x
  // itself intact.
  repeated.narrow(0, 17, 17).copy_(x.narrow(0, 0, 17));
  // There is one key per 17-frame clip. Clip 1 shares key 0 and takes clip 0's latents although
  // its own frames differ, as the comparisons with repeated and x show.
  auto keyed = encoder_->encode(x, std::vector<int64_t>{0, 0, 1});
  EXPECT_EQ(keyed.size(2), 12);
  EXPECT_TRUE(keyed.equal(encoder_->encode(repeated)));
  EXPECT_FALSE(keyed.equal(encoder_->encode(x)));
  // 51 frames make three clips, so two keys are refused.
  EXPECT_THROW(encoder_->encode(x, std::vector<int64_t>{0, 1}), std::invalid_argument);
}

TEST_F(VideoEncoder, TallFramesEncodeInBlendedTiles) {
  const auto split = encoder_->tiling().split(480);
  EXPECT_EQ(split.overlaps, (std::vector<int64_t>{144, 144}));
  auto x = frames(1, 480, 32);
  auto z = encoder_->encode(x);
  ASSERT_EQ(z.sizes(), at::IntArrayRef({1, 24, 1, 30, 2}));
  // Latent rows 0-6 come from the first tile alone, rows 23-29 from the last.
  auto top = encoder_->encode(x.narrow(1, 0, 256));
  EXPECT_TRUE(z.narrow(3, 0, 7).equal(top.narrow(3, 0, 7)));
  // Tiles start at 0, 112 and 224, which is latent rows 0, 7 and 14. The middle tile ends at row
  // (112 + 256) / 16 = 23, so rows from 23 on belong to the last tile, where they are rows 9 to
  // 15.
  auto bottom = encoder_->encode(x.narrow(1, 224, 256));
  EXPECT_TRUE(z.narrow(3, 23, 7).equal(bottom.narrow(3, 9, 7)));
  // Rows 7 to 15 lie in the first overlap of 144 / 16 = 9 rows, so blending must change them.
  EXPECT_FALSE(z.narrow(3, 7, 9).equal(top.narrow(3, 7, 9)));
}

TEST_F(VideoEncoder, ImageSampleRepeatsBitForBit) {
  auto x = frames(1);
  auto a = encoder_->encodeImage(x), b = encoder_->encodeImage(x);
  EXPECT_EQ(a.sizes(), at::IntArrayRef({1, 24, 1, 2, 2}));
  EXPECT_TRUE(a.equal(b));
  // The image path gives other values than encode for the same frame, yet the same ones on each
  // call.
  EXPECT_FALSE(a.equal(encoder_->encode(x)));
  EXPECT_THROW(encoder_->encodeImage(frames(2)), std::invalid_argument);
  EXPECT_THROW(encoder_->encode(frames(1, 16, 32)), std::invalid_argument);
}

TEST_F(VideoEncoder, TraceNamesEveryStageInOrder) {
  std::vector<std::string> names;
  encoder_->traceTile(frames(1), [&](const std::string& n, const at::Tensor& t) {
    names.push_back(n);
    EXPECT_EQ(t.dim(), 5);
  });
  std::vector<std::string> want{"conv_in"};
  for (int l = 0; l < 6; ++l) {
    for (int b = 0; b < 2; ++b) {
      const auto p = "down" + std::to_string(l) + ".block" + std::to_string(b);
      // The entry without a suffix is the block's output, reported after its inner stages.
      want.insert(want.end(), {p + ".norm1", p + ".conv1", p});
    }
    // The first four levels halve the picture, which gives the factor of 16; the last two keep its
    // size.
    if (l < 4) want.push_back("down" + std::to_string(l) + ".downsample");
  }
  want.insert(want.end(), {"conv_out", "quant_conv"});
  EXPECT_EQ(names, want);
  EXPECT_TRUE(H3VideoEncoder::profilingEnabled("1"));
  for (const char* v : {"true", "01", "", "1 "}) EXPECT_FALSE(H3VideoEncoder::profilingEnabled(v)) << v;
  EXPECT_FALSE(H3VideoEncoder::profilingEnabled(nullptr));
}

TEST(H3VideoEncoderLoad, RefusesDecoderOnlyAndOddGroupWidths) {
  fixtures::ScratchDir dir;
  fixtures::TinyH3VideoVAE decoderOnly;
  decoderOnly.write(dir / "d.safetensors");
  const auto path = (dir / "d.safetensors").string();
  try {
    H3VideoEncoder encoder(path, at::kHalf);
    // Reached when the constructor accepts the file; without it a missing refusal would pass
    // unnoticed.
    ADD_FAILURE();
  } catch (const core::LoadError& e) {
    EXPECT_EQ(std::string(e.what()),
              path + " has no video encoder (a decoder-only VAE): pass the stock VAE for encoding");
  }
  fixtures::TinyH3VideoVAE odd;
  odd.decoder = false;
  odd.encoder = true;
  // The first block of level 1 takes 32 channels in and gives 48 out, so its norm1 is valid and
  // norm2 is the first to meet 48.
  odd.encoderChannels = {32, 48, 48, 48, 48, 48};
  odd.write(dir / "o.safetensors");
  try {
    H3VideoEncoder encoder((dir / "o.safetensors").string(), at::kFloat);
    ADD_FAILURE();
  } catch (const core::LoadError& e) {
    EXPECT_EQ(std::string(e.what()),
              "o.safetensors: encoder.down.1.block.0.norm2.weight has 48 channels; group norm needs a multiple of 32");
  }
}

TEST(H3VideoEncoderPad, ReflectsWithoutRepeatingTheEdge) {
  auto x = at::arange(4, at::kFloat);
  // Two values go before and one after; the edges 0 and 3 act as mirrors and are not doubled.
  EXPECT_TRUE(H3VideoEncoder::reflectPad(x, 0, 2, 1).equal(at::tensor({2.f, 1.f, 0.f, 1.f, 2.f, 3.f, 2.f})));
  EXPECT_TRUE(H3VideoEncoder::reflectPad(x, 0, 0, 0).equal(x));
}

}  // namespace

namespace {

TEST(H3VideoEncoderHalf, Float16WeightsStayCloseToFloat32) {
  fixtures::ScratchDir dir;
  fixtures::TinyH3VideoVAE vae;
  vae.decoder = false;
  vae.encoder = true;
  vae.write(dir / "vae.safetensors");
  h3::H3VideoEncoder full((dir / "vae.safetensors").string(), at::kFloat);
  h3::H3VideoEncoder half((dir / "vae.safetensors").string(), at::kHalf);
  EXPECT_EQ(half.levels()[0].blocks[0].conv1.weight.scalar_type(), at::kHalf);
  auto x = at::rand({1, 32, 32, 3}, at::detail::createCPUGenerator(4));
  auto a = full.encode(x), b = half.encode(x);
  EXPECT_TRUE(at::allclose(a, b, 0.02, 0.02)) << (a - b).abs().max().item<float>();
  // Float16 values held in float32 where the class computes them so, rounded where float16 rounds:
  // the moments are float16 values, the same on every class, one frame and a clip.
  const at::Tensor clip = at::rand({5, 32, 48, 3}, at::detail::createCPUGenerator(5));
  const at::Tensor momentsOne = half.moments(half.prepare(x)), momentsClip = half.moments(half.prepare(clip));
  EXPECT_EQ(momentsOne.scalar_type(), at::kHalf);
  fixtures::forEachCpuClass([&](core::CpuClass) {
    // The encoder is built inside the callback, so loading its weights also runs under the CPU
    // class being tested. The results must equal the reference moments bit for bit.
    h3::H3VideoEncoder here((dir / "vae.safetensors").string(), at::kHalf);
    EXPECT_TRUE(at::equal(here.moments(here.prepare(x)), momentsOne));
    EXPECT_TRUE(at::equal(here.moments(here.prepare(clip)), momentsClip));
  });
}

}  // namespace
