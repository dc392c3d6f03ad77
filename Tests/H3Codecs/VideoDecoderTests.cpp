/*
 * Exercises the video decoder on tiny checkpoints that each test writes into its own scratch
 * directory. Latents of 24 channels go in, and the tests follow them through temporal windows,
 * spatial tiles and the cross-fade between windows to RGB frames, returned whole or handed piece
 * by piece to a callback. Other tests cover how the decoder reads its shape from the file's
 * tensors, which files and latents it refuses, cancellation, and agreement between number types
 * and file layouts. Cancellation is process-wide state, so the test that sets it must reset it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyH3VideoVAE.hpp"
#include "Fixtures/Model/UnitCounts.hpp"
#include "H3/H3VideoDecoder.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Checkpoint.hpp"

namespace {

using fixtures::TinyH3VideoVAE;
using h3::H3VideoDecoder;

std::string writeVAE(const fixtures::ScratchDir& dir, const TinyH3VideoVAE& vae,
                     const std::string& name = "vae.safetensors") {
  vae.write(dir / name);
  return (dir / name).string();
}

at::Tensor decoderLatents(int64_t t, int64_t h, int64_t w, uint64_t seed = 5) {
  return fixtures::randomTensor({1, 24, t, h, w}, at::kFloat, seed);
}

// Returns the text of the load error so that callers can compare it, after checking that its kind
// is unsupported. A file that loads gives "loaded", which matches no expected message, so a
// missing refusal fails in the caller.
std::string loadMessage(const std::string& path) {
  try {
    H3VideoDecoder decoder(path, at::kFloat);
  } catch (const core::LoadError& e) {
    EXPECT_EQ(e.kind(), core::LoadError::Kind::unsupported);
    return e.what();
  }
  return "loaded";
}

TEST(H3VideoDecoder, DeliversSeventeenFramesPerClipInUnitRange) {
  fixtures::ScratchDir dir;
  H3VideoDecoder decoder(writeVAE(dir, {}), at::kFloat);
  EXPECT_EQ(decoder.heads(), 2);
  EXPECT_EQ(decoder.registerCount(), 2);
  struct Case {
    int64_t t, frames, pieces;
  };
  // The frame counts fit 4 per latent frame less 3 for each started group of five latent frames: t
  // = 12 makes three groups, 48 - 9 = 39, and t = 7 makes two, 28 - 6 = 22. The piece count is the
  // number of those groups.
  const Case cases[] = {{2, 5, 1}, {3, 9, 1}, {7, 22, 2}, {8, 26, 2}, {12, 39, 3}};
  for (auto [t, frames, want] : cases) {
    std::vector<std::pair<int64_t, int64_t>> reports;
    int64_t pieces = 0;
    auto out = decoder.decode(decoderLatents(t, 2, 3), [&](int64_t done, int64_t total) { reports.emplace_back(done, total); });
    EXPECT_EQ(H3VideoDecoder::outputFrames(t), frames);
    ASSERT_EQ(out.sizes(), at::IntArrayRef({1, 3, frames, 32, 48})) << t;
    EXPECT_GE(out.min().item<float>(), 0.0f);
    EXPECT_LE(out.max().item<float>(), 1.0f);
    EXPECT_EQ(out.scalar_type(), at::kFloat);
    // A window holds 7 latent frames and the next one starts 5 later, so t = 8 is the first length
    // that needs a second window.
    const int64_t windows = t < 8 ? 1 : 2;
    EXPECT_EQ(H3VideoDecoder::windowCount(t), windows) << t;
    ASSERT_EQ(reports.size(), static_cast<size_t>(windows)) << t;
    for (size_t i = 0; i < reports.size(); ++i)
      EXPECT_EQ(reports[i], std::make_pair(static_cast<int64_t>(i) + 1, windows)) << t;
    // The second run passes an empty progress callback and a sink, to count the pieces as they are
    // handed over.
    decoder.decode(decoderLatents(t, 2, 3), {}, [&](const at::Tensor&) { ++pieces; });
    EXPECT_EQ(pieces, want) << t;
  }
}

TEST(H3VideoDecoder, SecondWindowCrossFadesTheHeldTail) {
  fixtures::ScratchDir dir;
  H3VideoDecoder decoder(writeVAE(dir, {}), at::kFloat);
  auto z = decoderLatents(12, 2, 2);
  std::vector<at::Tensor> pieces;
  decoder.decode(z, {}, [&](const at::Tensor& p) { pieces.push_back(p); });
  ASSERT_EQ(pieces.size(), 3u);
  // decodePixels is given latents already scaled by the statistics, while decode does that scaling
  // itself, so the test has to repeat it here.
  auto denorm = z * decoder.stats().std.view({1, 24, 1, 1, 1}) + decoder.stats().mean.view({1, 24, 1, 1, 1});
  // Seven latent frames decode to 28 frames. The last 5 of the first window (23 to 27) show the
  // same moments as frames 3 to 7 of the second, whose first 3 frames are dropped.
  auto first = decoder.decodePixels(denorm.narrow(2, 0, 7)).narrow(2, 23, 5);
  auto second = decoder.decodePixels(denorm.narrow(2, 5, 7)).narrow(2, 3, 5);
  // The second window's weights are 0, 0.2, 0.4, 0.6 and 0.8, so the fade starts on the first
  // window's frame unchanged.
  auto w = (at::arange(5, at::kFloat) / 5).view({1, 1, 5, 1, 1});
  auto mixed = first * (1 - w) + second * w;
  auto mean = at::tensor({0.485f, 0.456f, 0.406f}).view({1, 3, 1, 1, 1});
  auto std = at::tensor({0.229f, 0.224f, 0.225f}).view({1, 3, 1, 1, 1});
  // The fade runs on the normalized pixels; the shift to RGB and the clamp come after it. Clamping
  // each window first would give other values wherever one of them leaves the range.
  auto want = (mixed * std + mean).clamp(0, 1);
  EXPECT_TRUE(at::allclose(pieces[1].narrow(2, 0, 5), want, 1e-5, 1e-6));
}

TEST(H3VideoDecoder, LargeFramesDecodeInStitchedTiles) {
  fixtures::ScratchDir dir;
  H3VideoDecoder decoder(writeVAE(dir, {}), at::kFloat);
  // The 512 by 512 frame makes 3 x 3 = 9 tiles, so batches of 4 leave a last batch of one.
  decoder.tileBatch = 4;
  auto z = decoderLatents(2, 32, 32);
  auto tiled = decoder.decodeWindow(z, true);
  ASSERT_EQ(tiled.sizes(), at::IntArrayRef({1, 3, 5, 512, 512}));
  // Tiles at 0, 128 and 256 pixels on each axis with 128-pixel overlaps: the corners belong to
  // one tile alone.
  auto corner = decoder.decodeWindow(z.narrow(3, 0, 16).narrow(4, 0, 16), false);
  EXPECT_TRUE(at::allclose(tiled.narrow(3, 0, 128).narrow(4, 0, 128),
                           corner.narrow(3, 0, 128).narrow(4, 0, 128), 1e-5, 1e-6));
  // The middle tile ends at 128 + 256 = 384, so pixels from 384 on come from the last tile, which
  // starts at 256; in its own coordinates they begin at 128. In latent units that tile starts at
  // 256 / 16 = 16.
  auto last = decoder.decodeWindow(z.narrow(3, 16, 16).narrow(4, 16, 16), false);
  EXPECT_TRUE(at::allclose(tiled.narrow(3, 384, 128).narrow(4, 384, 128),
                           last.narrow(3, 128, 128).narrow(4, 128, 128), 1e-5, 1e-6));
  // A window of one tile decodes the same tiled and untiled.
  auto small = decoderLatents(7, 4, 5);
  EXPECT_TRUE(decoder.decodeWindow(small, true).equal(decoder.decodeWindow(small, false)));
}

TEST(H3VideoDecoder, X2HeadsAndImageDecodersFollowTheHeadWidth) {
  fixtures::ScratchDir dir;
  TinyH3VideoVAE x2;
  // 12288 = 12 channels x 4 frames x 16 x 16 pixels. The 12 channels fold into RGB at twice the
  // height and width, so a latent of 1 x 2 gives 32 x 64.
  x2.projOut = 12288;
  H3VideoDecoder big(writeVAE(dir, x2, "x2.safetensors"), at::kFloat);
  EXPECT_EQ(big.outChannels(), 12);
  EXPECT_EQ(big.outputScale(), 2);
  EXPECT_EQ(big.decode(decoderLatents(2, 1, 2)).sizes(), at::IntArrayRef({1, 3, 5, 32, 64}));

  TinyH3VideoVAE image;
  // 768 = 3 x 16 x 16 leaves room for a single frame, which makes this an image decoder.
  image.projOut = 768;
  H3VideoDecoder three(writeVAE(dir, image, "image.safetensors"), at::kFloat);
  EXPECT_TRUE(three.isImageDecoder());
  EXPECT_EQ(three.ropeAxes(), 3);
  ASSERT_TRUE(three.fixedFrame().has_value());
  EXPECT_EQ(*three.fixedFrame(), -0.85714287f);
  // With one token and no registers, row 0 holds the fixed frame position alone, and its first
  // frequency is one full turn per unit.
  auto [cos, sin] = three.ropeTable(1, 1, 1, 0);
  EXPECT_FLOAT_EQ(cos[0][0].item<float>(), std::cos(-0.85714287f * 6.2831855f));
  auto picture = three.decodeImage(decoderLatents(1, 2, 3));
  EXPECT_EQ(picture.sizes(), at::IntArrayRef({1, 3, 1, 32, 48}));
  // A large image's tiles, reported as each batch of them is decoded.
  three.tileBatch = 4;
  fixtures::UnitCounts tiles;
  three.decodeImage(decoderLatents(1, 32, 32), tiles.callback());
  EXPECT_EQ(H3VideoDecoder::tileCount(32, 32), 9);
  // Reports carry the running number of finished tiles, not of batches: 4, 8, then 9.
  EXPECT_EQ(tiles.seen, (std::vector<std::pair<int64_t, int64_t>>{{4, 9}, {8, 9}, {9, 9}}));
  EXPECT_THROW(three.decode(decoderLatents(2, 1, 1)), std::invalid_argument);
  EXPECT_THROW(big.decodeImage(decoderLatents(1, 1, 1)), std::invalid_argument);

  // Widening the model is the one change from the decoder above, and it alone turns three rope
  // axes into two and removes the fixed frame.
  image.hidden = 1024;  // 16 heads
  H3VideoDecoder two(writeVAE(dir, image, "image16.safetensors"), at::kFloat);
  EXPECT_EQ(two.heads(), 16);
  EXPECT_EQ(two.ropeAxes(), 2);
  EXPECT_FALSE(two.fixedFrame().has_value());
  // The table has a row for each register and each latent position: 3 + 1 x 2 x 2 = 7.
  EXPECT_EQ(two.ropeTable(1, 2, 2, 3).first.sizes(), at::IntArrayRef({7, 16}));
}

TEST(H3VideoDecoder, LatentStatisticsFallBackOneByOne) {
  fixtures::ScratchDir dir;
  TinyH3VideoVAE vae;
  vae.stdStats = true;
  core::Checkpoint ck(writeVAE(dir, vae));
  auto stats = H3VideoDecoder::latentStats(ck);
  // The file's std is used while the mean comes from the built-in table, so one missing statistic
  // does not discard the other.
  EXPECT_TRUE(stats.std.equal(ck.tensor("latents_std")));
  EXPECT_TRUE(stats.mean.equal(H3VideoDecoder::builtInStats().mean));
  EXPECT_FLOAT_EQ(stats.mean[0].item<float>(), 0.8580903f);
  EXPECT_FLOAT_EQ(H3VideoDecoder::builtInStats().std[23].item<float>(), 2.612784f);
}

TEST(H3VideoDecoder, RefusesFilesItCannotRun) {
  fixtures::ScratchDir dir;
  TinyH3VideoVAE wide;
  wide.projOut = 4096;
  EXPECT_EQ(loadMessage(writeVAE(dir, wide, "w.safetensors")),
            "w.safetensors: decoder.proj_out has 4096 outputs (3072 for RGB, 12288 for X2)");

  TinyH3VideoVAE none;
  none.blocks = 0;
  EXPECT_EQ(loadMessage(writeVAE(dir, none, "n.safetensors")),
            "n.safetensors has no video decoder (no decoder.transformer_blocks)");

  fixtures::TinyCheckpoint int8;
  TinyH3VideoVAE{}.addTo(int8).int8("decoder.proj_out", 3072, 128, std::nullopt);
  int8.write(dir / "i.safetensors");
  EXPECT_EQ(loadMessage((dir / "i.safetensors").string()),
            "i.safetensors: decoder.proj_out is int8 but has no comfy_quant or quantization "
            "metadata (is it ConvRot-rotated?)");

  fixtures::TinyCheckpoint diffusers;
  TinyH3VideoVAE d;
  d.diffusers = true;
  d.addTo(diffusers).int8("decoder.transformer_blocks.0.attn.to_k", 128, 128);
  diffusers.write(dir / "d.safetensors");
  EXPECT_EQ(loadMessage((dir / "d.safetensors").string()),
            "d.safetensors: int8 weights in the diffusers layout "
            "(decoder.transformer_blocks.0.attn.to_k.weight) are not supported");
  // The diffusers layout fixes the width at 2048.
  EXPECT_NE(loadMessage(writeVAE(dir, d, "d128.safetensors")).find("needs [2048, 2048]"),
            std::string::npos);

  fixtures::TinyCheckpoint quant;
  // A weight of the wrong shape. The test checks that the message names the file and the tensor
  // and leaves the rest of the wording open.
  TinyH3VideoVAE{}.addTo(quant).add("post_quant_conv.weight", at::zeros({24, 12, 1, 1, 1}));
  quant.write(dir / "q.safetensors");
  EXPECT_NE(loadMessage((dir / "q.safetensors").string()).find("q.safetensors: post_quant_conv.weight"),
            std::string::npos);

  fixtures::TinyCheckpoint missing;
  TinyH3VideoVAE{}.addTo(missing);
  auto tensors = missing.tensors();
  fixtures::TinyCheckpoint holed;
  // Copies a complete checkpoint except for one tensor, so that its absence is the sole reason for
  // the refusal.
  for (const auto& [k, v] : tensors)
    if (k != "decoder.norm_out.bias") holed.add(k, v.array);
  holed.write(dir / "m.safetensors");
  // Caught here rather than through loadMessage, which would also require the unsupported kind.
  try {
    H3VideoDecoder decoder((dir / "m.safetensors").string(), at::kFloat);
    ADD_FAILURE();
  } catch (const core::LoadError& e) {
    EXPECT_STREQ(e.what(), "tensor not found: decoder.norm_out.bias");
  }
}

TEST(H3VideoDecoder, RefusesLatentsOutsideItsContract) {
  fixtures::ScratchDir dir;
  H3VideoDecoder decoder(writeVAE(dir, {}), at::kFloat);
  EXPECT_THROW(decoder.decode(fixtures::randomTensor({1, 16, 2, 1, 1})), std::invalid_argument);
  // One latent frame is too short for a video decoder, and decodeImage is refused too, because
  // this checkpoint is not an image decoder.
  EXPECT_THROW(decoder.decode(decoderLatents(1, 1, 1)), std::invalid_argument);
  EXPECT_THROW(decoder.decodeImage(decoderLatents(1, 1, 1)), std::invalid_argument);
}

TEST(H3VideoDecoder, CancelStopsAfterTheFinishedWindows) {
  fixtures::ScratchDir dir;
  H3VideoDecoder decoder(writeVAE(dir, {}), at::kFloat);
  int64_t frames = 0;
  // The progress callback cancels as soon as the first window is done. decode then returns without
  // throwing, after delivering 17 frames of the 39 that 12 latent frames would give; the 5 tail
  // frames held for the cross-fade are not delivered.
  decoder.decode(decoderLatents(12, 1, 1), [](int64_t, int64_t) { core::Cancellation::cancel(); },
                 [&](const at::Tensor& p) { frames += p.size(2); });
  // The flag outlives the decoder, so leaving it set would stop decodes in later tests.
  core::Cancellation::reset();
  EXPECT_EQ(frames, 17);
}

TEST(H3VideoDecoder, RepeatsExactlyAndFloat16StaysClose) {
  fixtures::ScratchDir dir;
  const auto path = writeVAE(dir, {});
  H3VideoDecoder decoder(path, at::kFloat);
  auto z = decoderLatents(7, 2, 2);
  EXPECT_TRUE(decoder.decode(z).equal(decoder.decode(z)));
  H3VideoDecoder half(path, at::kHalf);
  EXPECT_EQ(half.dtype(), at::kHalf);
  // The relative tolerance is 0, so each pixel may differ by at most 0.02 on the 0 to 1 scale.
  EXPECT_TRUE(at::allclose(half.decode(z), decoder.decode(z), 0, 0.02));
}

TEST(H3VideoDecoder, DiffusersLayoutEqualsTheNativeFile) {
  fixtures::ScratchDir dir;
  TinyH3VideoVAE vae;
  // The diffusers layout requires this width, so the native file is given it too; the two files
  // then differ in layout alone and must decode to identical bits.
  vae.hidden = 2048;
  vae.ff = 32;
  vae.registers = 1;
  vae.dtype = at::kHalf;
  const auto native = writeVAE(dir, vae, "native.safetensors");
  vae.diffusers = true;
  const auto diffusers = writeVAE(dir, vae, "diffusers.safetensors");
  H3VideoDecoder a(native, at::kFloat), b(diffusers, at::kFloat);
  EXPECT_EQ(b.heads(), 32);
  auto z = decoderLatents(2, 1, 1);
  EXPECT_TRUE(a.decodeWindow(z, false).equal(b.decodeWindow(z, false)));
}

}  // namespace
