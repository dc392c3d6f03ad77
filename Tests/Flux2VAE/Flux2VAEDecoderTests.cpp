// The Flux 2 VAE decoder: both key layouts, packed and plain latents, the unpacking rule and
// the load errors of widths that contradict its fixed sizes.
#include "Flux2VAE/Flux2VAEDecoder.hpp"

#include <gtest/gtest.h>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyFlux2VAE.hpp"
#include "Fixtures/Model/UnitCounts.hpp"

namespace {

using flux2vae::Flux2VAEDecoder;

// Saves the fixture and loads it through the real checkpoint reader. The file name is fixed, so a
// second call with the same folder writes over the first file.
Flux2VAEDecoder load(const fixtures::TinyFlux2VAE& tiny, const fixtures::ScratchDir& dir,
                     at::ScalarType dtype = at::kHalf) {
  const auto path = dir / "vae.safetensors";
  tiny.write(path);
  return Flux2VAEDecoder(core::Checkpoint(path.string()), dtype);
}

// Returns the load error's message, or "loaded" when loading succeeds, so that an expected failure
// that does not occur shows up as a mismatch. Exceptions of other types pass through and fail the
// test.
std::string loadError(const fixtures::TinyCheckpoint& ckpt, const fixtures::ScratchDir& dir) {
  ckpt.write(dir / "bad.safetensors");
  try {
    Flux2VAEDecoder(core::Checkpoint((dir / "bad.safetensors").string()), at::kFloat);
  } catch (const core::LoadError& error) {
    return error.what();
  }
  return "loaded";
}

// The same seed and widths are written under two naming schemes, so the decoders must agree bit
// for bit, not just closely. The second decode also carries the progress callback, which therefore
// must not alter the image.
TEST(Flux2VAEDecoder, BothKeyLayoutsDecodeTheSameImage) {
  fixtures::ScratchDir dir;
  fixtures::TinyFlux2VAE upBlocks;
  fixtures::TinyFlux2VAE up;
  up.upBlocks = false;
  const at::Tensor latent = at::randn({128, 2, 3});
  const Flux2VAEDecoder a = load(upBlocks, dir);
  const Flux2VAEDecoder b = load(up, dir);
  EXPECT_FALSE(a.levels.back().upsample.has_value());
  EXPECT_FALSE(b.levels.back().upsample.has_value());
  EXPECT_TRUE(a.levels[2].blocks[0].shortcut.has_value());
  const at::Tensor image = a.decode(latent);
  // Unpacking doubles each side and decoding multiplies it by eight: 2 * 2 * 8 = 32 rows and 3 * 2
  // * 8 = 48 columns, with the channels last.
  ASSERT_EQ(image.sizes(), (std::vector<int64_t>{32, 48, 3}));
  EXPECT_EQ(image.scalar_type(), at::kFloat);
  // The mid block and every residual block, counted as they are done.
  fixtures::UnitCounts counts;
  EXPECT_TRUE(at::equal(image, b.decode(latent, counts.callback())));
  counts.expectOneByOne(Flux2VAEDecoder::decodeUnits);
  EXPECT_GE(image.min().item<float>(), 0.0f);
  EXPECT_LE(image.max().item<float>(), 1.0f);
  // A constant image would pass the range checks above; a nonzero spread rules it out.
  EXPECT_GT(image.std().item<float>(), 0.0f);
}

// Without packing there are no batch-norm statistics and no doubling, so 3 x 2 becomes 24 x 16.
// The optional post-quantization convolution is switched on here as well.
TEST(Flux2VAEDecoder, APlainLatentDecodesToEightTimesItsSize) {
  fixtures::ScratchDir dir;
  fixtures::TinyFlux2VAE plain;
  plain.packed = false;
  plain.postQuant = true;
  const Flux2VAEDecoder vae = load(plain, dir, at::kFloat);
  EXPECT_FALSE(vae.bnMean.has_value());
  EXPECT_TRUE(vae.postQuant.has_value());
  EXPECT_EQ(vae.decode(at::randn({16, 3, 2})).sizes(), (std::vector<int64_t>{24, 16, 3}));
}

TEST(Flux2VAEDecoder, UnpackingPutsChannelFourChPlusTwoIPlusJAtPixelTwoRPlusI) {
  fixtures::ScratchDir dir;
  Flux2VAEDecoder vae = load(fixtures::TinyFlux2VAE{}, dir, at::kFloat);
  // Zero mean and unit deviation take the normalization out of the result, so the test sees only
  // where values move.
  vae.bnMean = at::zeros({128});
  vae.bnStd = at::ones({128});
  at::Tensor latent = at::zeros({128, 2, 2});
  latent[22][0][0] = 1.0f;  // 4 * 5 + 2 * 1 + 0
  const at::Tensor unpacked = vae.unpack(latent);
  ASSERT_EQ(unpacked.sizes(), (std::vector<int64_t>{1, 4, 4, 32}));
  // Exactly one nonzero value shows that the entry was moved and not spread. Channel 22 means ch =
  // 5, i = 1, j = 0, so from cell (0, 0) it lands in row 1, column 0, channel 5.
  EXPECT_EQ(unpacked.nonzero().sizes()[0], 1);
  EXPECT_EQ(unpacked[0][1][0][5].item<float>(), 1.0f);
}

// Both limits are changed on the loaded decoder, so the two runs share weights and latent.
// Splitting the work may change rounding, hence a tolerance of 1e-5 where the layout test demands
// equality.
TEST(Flux2VAEDecoder, StripedConvolutionsAndSmallAttentionChunksChangeNothing) {
  fixtures::ScratchDir dir;
  Flux2VAEDecoder vae = load(fixtures::TinyFlux2VAE{}, dir, at::kFloat);
  const at::Tensor latent = at::randn({128, 2, 2});
  const at::Tensor whole = vae.decode(latent);
  vae.convStripeLimit = 1;  // one output row per stripe
  vae.attentionChunk = 3;
  EXPECT_LT((vae.decode(latent) - whole).abs().max().item<float>(), 1e-5f);
}

TEST(Flux2VAEDecoder, WidthsThatContradictFixedSizesFailNamingTheTensor) {
  fixtures::ScratchDir dir;
  // A VAE width that is no multiple of the 32 groups.
  fixtures::TinyFlux2VAE odd;
  // 40 leaves a remainder of 8 when divided by 32. The error is expected to name the second norm
  // of that level's first block, where the new width first appears.
  odd.widths[2] = 40;
  EXPECT_NE(loadError(odd.checkpoint(), dir).find("decoder.up_blocks.2.resnets.0.norm2.weight"), std::string::npos);
  // A packed file whose first convolution reads 16 channels, not the unpacked 32.
  fixtures::TinyFlux2VAE plain;
  plain.packed = false;
  fixtures::TinyCheckpoint packed = plain.checkpoint();
  // Adding the statistics makes a plain file present itself as packed, while its conv_in still
  // takes 16 channels.
  packed.add("bn.running_mean", at::zeros({128})).add("bn.running_var", at::ones({128}));
  EXPECT_NE(loadError(packed, dir).find("decoder.conv_in.weight"), std::string::npos);
  // A missing tensor.
  fixtures::TinyCheckpoint missing;
  const fixtures::TinyCheckpoint whole = fixtures::TinyFlux2VAE{}.checkpoint();
  // Copies every tensor but one into a new checkpoint. The full message is compared below, so the
  // missing tensor must be reported by its exact name.
  for (const auto& [name, t] : whole.tensors())
    if (name != "decoder.conv_out.bias") missing.add(name, t.array, t.dtype);
  EXPECT_EQ(loadError(missing, dir), "tensor not found: decoder.conv_out.bias");
}

}  // namespace
