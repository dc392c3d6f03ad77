// The Qwen-Image VAE: the skip paths' gathers and averages, shapes through encode and decode,
// striping, the encoder's trace and the checkpoint shapes it refuses.
#include <gtest/gtest.h>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Fixtures/Model/TinyQwenImage.hpp"
#include "Fixtures/Model/UnitCounts.hpp"
#include "QwenImage/QwenImageVAEDecoder.hpp"
#include "QwenImage/QwenImageVAEEncoder.hpp"
#include "VelmoraCore/LoadError.hpp"

namespace {

using qwenimage::QwenImageVAEDecoder;
using qwenimage::QwenImageVAEEncoder;
using qwenimage::QwenImageVAELayers;

// The gather lists, for each output channel i and sub-position s, the input channel to copy at
// index i * 4 + s. With 1152 channels in and out, all four sub-positions of channel i read input
// channel i, so a pixel is simply repeated over its 2 x 2 block.
TEST(QwenImageVAESkips, GathersRepeatOrPairChannels) {
  const at::Tensor level0 = QwenImageVAELayers::dupUpGather(1152, 1152, 2);
  ASSERT_EQ(level0.size(0), 1152 * 4);
  for (int64_t i : {0, 7, 1151}) {
    for (int64_t s = 0; s < 4; ++s) EXPECT_EQ(level0[i * 4 + s].item<int32_t>(), i);
  }
  // With twice as many inputs as outputs, each output channel draws on a pair: channel 5 reads
  // input 10 for its top row and input 11 for its bottom row.
  const at::Tensor level3 = QwenImageVAELayers::dupUpGather(576, 288, 1);
  for (int64_t i : {0, 5, 287}) {
    EXPECT_EQ(level3[i * 4 + 0].item<int32_t>(), 2 * i);  // top row
    EXPECT_EQ(level3[i * 4 + 1].item<int32_t>(), 2 * i);
    EXPECT_EQ(level3[i * 4 + 2].item<int32_t>(), 2 * i + 1);  // bottom row
    EXPECT_EQ(level3[i * 4 + 3].item<int32_t>(), 2 * i + 1);
  }
  // dupUp lays sub-position s = 2 row + column into the doubled grid.
  const at::Tensor x = at::arange(2, at::kFloat).reshape({1, 1, 1, 2});
  // The first four entries are 0, 0, 1, 1, so the single pixel holding channels (0, 1) becomes one
  // output channel with a top row of 0 and a bottom row of 1.
  const at::Tensor up = QwenImageVAELayers::dupUp(x, level3.narrow(0, 0, 4));
  EXPECT_TRUE(at::equal(up.reshape({2, 2}), at::tensor({0.f, 0.f, 1.f, 1.f}).reshape({2, 2})));
}

TEST(QwenImageVAESkips, AveragesBlocksWithAZeroFrameOnTemporalLevels) {
  // Channels come last, so pixel p holds 4p to 4p + 3 and channel c of it is 4p + c.
  const at::Tensor x = at::arange(16, at::kFloat).reshape({1, 2, 2, 4});  // one 2 x 2 block, 4 channels
  // Sixteen values shared between 2 output channels give 8 per mean; the first is 52 / 8 = 6.5.
  const at::Tensor flat = QwenImageVAELayers::avgDown(x, 2, false);
  ASSERT_EQ(flat.sizes(), (std::vector<int64_t>{1, 1, 1, 2}));
  // Channels 0-1 of the four pixels, then channels 2-3: means of 8 values each.
  EXPECT_FLOAT_EQ(flat[0][0][0][0].item<float>(), (0 + 4 + 8 + 12 + 1 + 5 + 9 + 13) / 8.0f);
  // The zero frame doubles the values to 32, so 4 output channels again average 8 each. Channel 3
  // gives 36 / 8 = 4.5, where a mean over the real pixels alone would give 9.
  const at::Tensor temporal = QwenImageVAELayers::avgDown(x, 4, true);
  // Each channel: its 4 pixels and 4 zeros.
  EXPECT_FLOAT_EQ(temporal[0][0][0][3].item<float>(), (3 + 7 + 11 + 15) / 8.0f);
  // The average must come back in the input's type, not a wider one used for summing.
  EXPECT_EQ(QwenImageVAELayers::avgDown(x.to(at::kBFloat16), 2, false).scalar_type(), at::kBFloat16);
}

struct QwenImageVAE : ::testing::Test {
  fixtures::ScratchDir dir;
  fixtures::TinyQwenImageVAE tiny;
  // Saves the current settings of tiny, so a test must change them before calling this. Each call
  // writes to the same path.
  core::Checkpoint write() {
    tiny.write(dir / "vae.safetensors");
    return core::Checkpoint((dir / "vae.safetensors").string());
  }
  static at::Tensor picture(int64_t h, int64_t w) { return at::rand({h, w, 3}, at::kFloat); }
};

TEST_F(QwenImageVAE, A256PictureEncodesTo16x16AndDecodesBackAsRGBA) {
  const auto ckpt = write();
  const QwenImageVAEEncoder encoder(ckpt, at::kFloat);
  QwenImageVAEEncoder::Trace trace;
  const at::Tensor latent = encoder.encode(picture(256, 256), &trace);
  // Latents are channel-first, 64 channels over a grid 16 times smaller per side: 256 / 16 = 16.
  // The traced states below are channel-last with a batch axis instead.
  ASSERT_EQ(latent.sizes(), (std::vector<int64_t>{64, 16, 16}));
  EXPECT_EQ(latent.scalar_type(), at::kFloat);
  EXPECT_EQ(trace.states.size(), 6u);
  EXPECT_EQ(trace.states.at("level0").sizes(), (std::vector<int64_t>{1, 128, 128, 16}));
  EXPECT_EQ(trace.states.at("level4").sizes(), (std::vector<int64_t>{1, 16, 16, 32}));
  EXPECT_EQ(trace.states.at("head").size(3), 128);
  const QwenImageVAEDecoder decoder(ckpt, at::kFloat);
  fixtures::UnitCounts counts;
  const at::Tensor image = decoder.decode(latent, counts.callback());
  ASSERT_EQ(image.sizes(), (std::vector<int64_t>{256, 256, 4}));
  counts.expectOneByOne(QwenImageVAEDecoder::decodeUnits);
  EXPECT_GE(image.min().item<float>(), 0.0f);
  EXPECT_LE(image.max().item<float>(), 1.0f);
  for (auto dtype : {at::kBFloat16, at::kHalf}) {
    // A 4 x 4 corner of the latent keeps the low-precision runs small and decodes to 4 * 16 = 64
    // pixels a side. Only shape and finiteness are checked, not closeness to the float result.
    const at::Tensor low = QwenImageVAEDecoder(ckpt, dtype).decode(latent.narrow(1, 0, 4).narrow(2, 0, 4));
    EXPECT_EQ(low.sizes(), (std::vector<int64_t>{64, 64, 4})) << dtype;
    EXPECT_TRUE(at::isfinite(low).all().item<bool>()) << dtype;
  }
}

// The baseline is taken before the limit is lowered on the same object, so both runs share weights
// and differ only in striping. Height and width differ, so swapping them would show. The tolerance
// leaves room for rounding.
TEST_F(QwenImageVAE, OneRowStripesEqualTheWholeConvolution) {
  const auto ckpt = write();
  QwenImageVAEDecoder decoder(ckpt, at::kFloat);
  const at::Tensor z = at::randn({64, 4, 6});
  const at::Tensor whole = decoder.decode(z);
  decoder.convStripeLimit = 1;
  EXPECT_TRUE(at::allclose(decoder.decode(z), whole, 1e-5, 1e-5));
  QwenImageVAEEncoder encoder(ckpt, at::kFloat);
  const at::Tensor image = picture(64, 32);
  const at::Tensor latent = encoder.encode(image);
  encoder.convStripeLimit = 1;
  EXPECT_TRUE(at::allclose(encoder.encode(image), latent, 1e-5, 1e-5));
}

TEST_F(QwenImageVAE, CheckpointsContradictingTheFixedShapesFailNamingTheTensor) {
  struct Case {
    std::function<void(fixtures::TinyQwenImageVAE&)> change;
    // Selects which half is constructed, since each reads its own tensors from the shared
    // checkpoint.
    bool decoder;
    std::string tensor;
  };
  const std::vector<Case> cases{
      {[](auto& t) { t.headChannels = 3; }, true, "decoder.head.2.weight"},
      {[](auto& t) { t.latent = 32; }, true, "conv2.weight"},
      {[](auto& t) { t.decoder = {32, 32, 32, 16, 6, 4}; }, true, "decoder.upsamples.3.upsamples.3.resample.1.weight"},
      {[](auto& t) { t.inputChannels = 3; }, false, "encoder.conv1.weight"},
      {[](auto& t) { t.quantChannels = 64; }, false, "conv1.weight"},
      {[](auto& t) { t.encoder = {8, 12, 32, 32, 32}; }, false, "encoder.downsamples.0.downsamples.2.resample.1.weight"},
  };
  for (const auto& c : cases) {
    // Back to the defaults, so that each case carries one contradiction and an earlier change
    // cannot cause the refusal.
    tiny = {};
    c.change(tiny);
    const auto ckpt = write();
    try {
      if (c.decoder) {
        // Construction alone must throw; no picture or latent is ever run.
        QwenImageVAEDecoder(ckpt, at::kFloat);
      } else {
        QwenImageVAEEncoder(ckpt, at::kFloat);
      }
      ADD_FAILURE() << "accepted a VAE wrong at " << c.tensor;
    } catch (const core::LoadError& error) {
      // Searching backwards from position 0 makes this a prefix test, so "conv1.weight" is not
      // satisfied by a message about "encoder.conv1.weight".
      EXPECT_EQ(std::string(error.what()).rfind(c.tensor + ":", 0), 0u) << error.what();
    }
  }
}

}  // namespace
