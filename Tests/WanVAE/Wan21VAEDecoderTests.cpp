// The Wan 2.1 image decoder: the Wan key layout, sizes, the rank-4 and rank-5 forms of one file,
// striping and chunking, and the output range.
#include "WanVAE/Wan21VAEDecoder.hpp"

#include <gtest/gtest.h>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyWan21VAE.hpp"
#include "Fixtures/Model/UnitCounts.hpp"
#include "VelmoraCore/LoadError.hpp"

namespace {

using wanvae::Wan21VAEDecoder;

// Writes to one fixed name within dir, so a second load in the same folder replaces the first
// file.
Wan21VAEDecoder load(const fixtures::TinyCheckpoint& tiny, const fixtures::ScratchDir& dir,
                     at::ScalarType dtype = at::kFloat) {
  const auto path = dir / "vae.safetensors";
  tiny.write(path);
  return Wan21VAEDecoder(core::Checkpoint(path.string()), dtype);
}

// Expects height, width and channels in that order, and float32 even when the decoder runs in
// bfloat16. A NaN in the image fails too, as min() and max() pass it on and its comparisons are
// false.
void expectImage(const at::Tensor& image, int64_t h, int64_t w) {
  ASSERT_EQ(image.sizes(), (std::vector<int64_t>{h, w, 3}));
  EXPECT_EQ(image.scalar_type(), at::kFloat);
  EXPECT_GE(image.min().item<float>(), 0.0f);
  EXPECT_LE(image.max().item<float>(), 1.0f);
}

TEST(Wan21VAEDecoder, ALatentDecodesToEightTimesItsSize) {
  fixtures::ScratchDir dir;
  const Wan21VAEDecoder vae = load(fixtures::TinyWan21VAE{}.checkpoint(), dir, at::kBFloat16);
  ASSERT_EQ(vae.levels.size(), 4u);
  EXPECT_TRUE(vae.levels[0].upsample.has_value());
  EXPECT_FALSE(vae.levels[3].upsample.has_value());
  EXPECT_FALSE(vae.levels[0].blocks[0].shortcut.has_value());
  EXPECT_TRUE(vae.levels[1].blocks[0].shortcut.has_value());
  const at::Tensor image = vae.decode(at::randn({16, 64, 64}));
  expectImage(image, 512, 512);
  // Some spread in the values rules out a flat image, which would pass the range check.
  EXPECT_GT(image.std().item<float>(), 0.0f);
  // A latent with unequal sides shows that height and width are not swapped: 3x5 becomes 24x40.
  expectImage(vae.decode(at::randn({16, 3, 5})), 24, 40);
}

TEST(Wan21VAEDecoder, RankFourKernelsDecodeAsTheirRankFiveForm) {
  fixtures::ScratchDir dir;
  const fixtures::TinyCheckpoint rank5 = fixtures::TinyWan21VAE{}.checkpoint();
  fixtures::TinyCheckpoint rank4;
  for (const auto& [name, stored] : rank5.tensors()) {
    // Keeps the last slice along the third dimension of each rank-5 kernel: a depth of 3 keeps
    // index 2. contiguous() is needed because select returns a strided view.
    const at::Tensor t = stored.array;
    rank4.add(name, t.dim() == 5 ? t.select(2, t.size(2) - 1).contiguous() : t);
  }
  const at::Tensor latent = at::randn({16, 4, 3});
  // This decoder is a temporary that ends with the statement, before the next load writes over its
  // file. Both decodes use the same latent, so the results can be compared for exact equality.
  const at::Tensor a = load(rank5, dir).decode(latent);
  // The middle and every residual block, counted as they are done.
  fixtures::UnitCounts counts;
  const at::Tensor b = load(rank4, dir).decode(latent, counts.callback());
  EXPECT_TRUE(at::equal(a, b));
  counts.expectOneByOne(Wan21VAEDecoder::decodeUnits);
}

// Splitting the work is a matter of memory, not of result. The comparison allows 1e-4 because
// other groupings of the same sums may round differently.
TEST(Wan21VAEDecoder, StripesAndChunksGiveTheWholeResult) {
  fixtures::ScratchDir dir;
  Wan21VAEDecoder vae = load(fixtures::TinyWan21VAE{}.checkpoint(), dir);
  const at::Tensor latent = at::randn({16, 5, 4});
  const at::Tensor whole = vae.decode(latent);
  vae.convStripeLimit = 1;
  EXPECT_TRUE(at::allclose(vae.decode(latent), whole, 1e-4, 1e-4));
  // Puts the default back so that the loop below varies the attention chunk alone.
  vae.convStripeLimit = core::kConvStripeLimit;
  // The smallest chunk, and one equal to the 5 x 4 = 20 positions of the latent.
  for (int64_t chunk : {int64_t{1}, int64_t{20}}) {
    vae.attentionChunk = chunk;
    EXPECT_TRUE(at::allclose(vae.decode(latent), whole, 1e-4, 1e-4)) << chunk;
  }
}

TEST(Wan21VAEDecoder, AZeroLatentStaysInRange) {
  fixtures::ScratchDir dir;
  const Wan21VAEDecoder vae = load(fixtures::TinyWan21VAE{}.checkpoint(), dir, at::kBFloat16);
  expectImage(vae.decode(at::zeros({16, 2, 2}, at::kBFloat16)), 16, 16);
}

// Leaves out one tensor at a time from a complete checkpoint and expects a LoadError that names
// it. An exception of another type escapes the handler and fails the test.
TEST(Wan21VAEDecoder, LoadErrorsNameTheTensor) {
  struct Case {
    const char* drop;
    const char* message;
  };
  const Case cases[] = {
      {"decoder.upsamples.4.shortcut.weight", "decoder.upsamples.4.shortcut.weight"},
      {"decoder.upsamples.7.resample.1.bias", "tensor not found: decoder.upsamples.7.resample.1.bias"},
      {"conv2.weight", "tensor not found: conv2.weight"},
      {"decoder.head.0.gamma", "tensor not found: decoder.head.0.gamma"},
  };
  const fixtures::TinyCheckpoint full = fixtures::TinyWan21VAE{}.checkpoint();
  for (const Case& c : cases) {
    fixtures::ScratchDir dir;
    fixtures::TinyCheckpoint tiny;
    for (const auto& [name, stored] : full.tensors()) {
      // name is a std::string, so this compares the text and not the pointers.
      if (name != c.drop) tiny.add(name, stored.array);
    }
    try {
      load(tiny, dir);
      ADD_FAILURE() << c.drop << ": loaded";
    } catch (const core::LoadError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

}  // namespace
