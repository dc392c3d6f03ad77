/*
 * Checks the preview decoder, which turns latents into frames in passes of five latent frames and
 * hands each piece to a callback. Memory tensors carry state from one pass to the next, so passes
 * have to run in order. The tests cover piece sizes and the frame limit, output layout, that
 * carried state, refusals at load, errors thrown by the callback, and 16-bit results across CPU
 * classes.
 */
#include <gtest/gtest.h>

#include "Fixtures/ForEachCpuClass.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyH3Preview.hpp"
#include "H3/H3PreviewDecoder.hpp"
#include "VelmoraCore/Compute/StorageCompute.hpp"

namespace {

using h3::H3PreviewDecoder;

struct Preview {
  fixtures::ScratchDir dir;
  std::unique_ptr<core::Checkpoint> ck;
  explicit Preview(const fixtures::TinyH3Preview& tiny = {}) {
    tiny.write(dir / "taeh3.safetensors");
    ck = std::make_unique<core::Checkpoint>((dir / "taeh3.safetensors").string());
  }
};

at::Tensor previewLatents(int64_t t, int64_t h = 1, int64_t w = 2) {
  return fixtures::randomTensor({2, 24, t, h, w}, at::kFloat, 7);
}

std::vector<int64_t> pieces(const H3PreviewDecoder& d, const at::Tensor& z, std::optional<int64_t> limit = {}) {
  std::vector<int64_t> out;
  d.decode(z, limit, [&](const at::Tensor& p) { out.push_back(p.size(0)); });
  return out;
}

TEST(H3PreviewDecoder, PassesOfFiveLatentFramesAndTheirBudget) {
  Preview p;
  H3PreviewDecoder decoder(*p.ck, true, at::kHalf);
  struct Case {
    int64_t t, budget;
    std::vector<int64_t> pieces;
  };
  // A full pass of 5 gives 17 frames and a remainder of 2 gives 5, so 12 latent frames make 17 +
  // 17 + 5 = 39. The budget is an upper bound: 6 latent frames reserve 22 but emit 18.
  const Case cases[] = {{1, 5, {1}},      {2, 5, {5}},       {3, 5, {5}},
                        {6, 22, {17, 1}}, {7, 22, {17, 5}},  {12, 39, {17, 17, 5}}};
  for (const auto& c : cases) {
    EXPECT_EQ(H3PreviewDecoder::frames(c.t), c.budget) << c.t;
    EXPECT_EQ(pieces(decoder, previewLatents(c.t)), c.pieces) << c.t;
  }
  // The limit cuts a piece short and ends the decode: the first pass would give 17 frames, 10 are
  // emitted and the second pass emits nothing.
  EXPECT_EQ(pieces(decoder, previewLatents(7), 10), std::vector<int64_t>{10});
  int64_t total = 0;
  // Without the limit, 62 latent frames would give 12 * 17 + 5 = 209 frames.
  for (auto n : pieces(decoder, previewLatents(62), 192)) total += n;
  EXPECT_EQ(total, 192);
}

TEST(H3PreviewDecoder, FramesAreChannelsLastAtEightOrSixteenPixelsPerCell) {
  Preview p;
  H3PreviewDecoder half(*p.ck, true, at::kFloat), full(*p.ck, false, at::kFloat);
  EXPECT_EQ(half.scale(), 8);
  at::Tensor a, b;
  half.decode(previewLatents(1, 30, 52), {}, [&](const at::Tensor& f) { a = f; });
  full.decode(previewLatents(1, 30, 52), {}, [&](const at::Tensor& f) { b = f; });
  EXPECT_EQ(a.sizes(), at::IntArrayRef({1, 240, 416, 3}));
  EXPECT_EQ(b.sizes(), at::IntArrayRef({1, 480, 832, 3}));
  EXPECT_GE(b.min().item<float>(), 0.0f);
  EXPECT_LE(b.max().item<float>(), 1.0f);
  // The same latents give the same bytes; only batch item 0 is read.
  auto z = previewLatents(7);
  std::vector<at::Tensor> first, second;
  full.decode(z, {}, [&](const at::Tensor& f) { first.push_back(f); });
  auto other = z.clone();
  other[1].fill_(5);
  full.decode(other, {}, [&](const at::Tensor& f) { second.push_back(f); });
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) EXPECT_TRUE(first[i].equal(second[i]));
}

TEST(H3PreviewDecoder, MemoryCarriesTheLastFrameAcrossPasses) {
  Preview p;
  H3PreviewDecoder decoder(*p.ck, true, at::kFloat);
  auto z = previewLatents(10);  // a budget of 22 frames: 17, then 5
  std::vector<at::Tensor> whole;
  decoder.decode(z, {}, [&](const at::Tensor& f) { whole.push_back(f); });
  // The second pass alone, without the first pass's memory, differs.
  std::vector<at::Tensor> memory(9);
  // run takes time as the first axis, hence the permutation. Nine undefined tensors stand for a
  // clip's start. The first 3 frames returned are skipped to line up with what decode emits.
  auto second = decoder.run(z[0].narrow(1, 5, 5).permute({1, 0, 2, 3}).contiguous(), memory);
  EXPECT_FALSE(whole[1].equal(second.narrow(0, 3, 5)));
  std::vector<at::Tensor> carried(9);
  // The frames are discarded; this call matters for what it leaves in carried, which the next call
  // must receive to reproduce the second piece exactly.
  decoder.run(z[0].narrow(1, 0, 5).permute({1, 0, 2, 3}).contiguous(), carried);
  auto again = decoder.run(z[0].narrow(1, 5, 5).permute({1, 0, 2, 3}).contiguous(), carried);
  EXPECT_TRUE(whole[1].equal(again.narrow(0, 3, 5)));
}

TEST(H3PreviewDecoder, RefusesOtherDecodersAndPassesEmitErrorsOn) {
  fixtures::TinyH3Preview sixteen;
  sixteen.latentChannels = 16;
  fixtures::TinyH3Preview strides;
  strides.growStrides = {2, 2, 1};
  for (const auto& tiny : {sixteen, strides}) {
    Preview p(tiny);
    try {
      H3PreviewDecoder decoder(*p.ck, true, at::kHalf);
      ADD_FAILURE();
    } catch (const core::LoadError& e) {
      EXPECT_EQ(std::string(e.what()), "not the H3 taehv decoder (taeh3.safetensors)");
    }
  }
  Preview p;
  H3PreviewDecoder decoder(*p.ck, true, at::kFloat);
  int calls = 0;
  EXPECT_THROW(decoder.decode(previewLatents(12), {}, [&](const at::Tensor&) {
    ++calls;
    throw std::runtime_error("disk full");
  }), std::runtime_error);
  // Twelve latent frames would make three pieces, so a count of 1 shows that the first exception
  // stops the decode and reaches the caller.
  EXPECT_EQ(calls, 1);
}

// A bias of another length than its kernel's outputs is refused at load naming the file and the
// tensor, not in the first preview as engine text.
TEST(H3PreviewDecoder, ABiasOfAnotherLengthThanItsKernelIsRefused) {
  fixtures::ScratchDir dir;
  fixtures::TinyCheckpoint lying;
  fixtures::TinyH3Preview{}.addTo(lying).add("decoder.1.bias", fixtures::randomTensor({7}));
  const std::string file = (dir / "taeh3.safetensors").string();
  lying.write(file);
  try {
    H3PreviewDecoder decoder(core::Checkpoint(file), true, at::kHalf);
    ADD_FAILURE();
  } catch (const core::LoadError& e) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the expected shape open.
    EXPECT_EQ(std::string(e.what()).rfind(file + ": decoder.1.bias is [7], expected [", 0), 0u) << e.what();
  }
}

// 16-bit decoders hold their values in float32 where the class computes them so, rounded where the
// storage rounds: the frames are the same on every class and stay close to float32's.
TEST(H3PreviewDecoder, SixteenBitDecodersAreTheSameOnEveryClassAndCloseToFloat32) {
  Preview p;
  const auto z = previewLatents(7, 3, 4);
  auto frames = [&](at::ScalarType dtype) {
    // Built anew on every call, because the work type depends on the CPU class in force and the
    // loop below changes that class.
    H3PreviewDecoder decoder(*p.ck, false, dtype);
    EXPECT_EQ(decoder.workType(), core::computeType(dtype));
    std::vector<at::Tensor> out;
    decoder.decode(z, {}, [&](const at::Tensor& f) { out.push_back(f); });
    return at::cat(out, 0);
  };
  const at::Tensor reference = frames(at::kFloat);
  for (const at::ScalarType dtype : {at::kHalf, at::kBFloat16}) {
    SCOPED_TRACE(c10::toString(dtype));
    const at::Tensor own = frames(dtype);
    const at::ScalarType work = core::computeType(dtype);
    // The relative tolerance is 0, so 0.05 is an absolute bound on values between 0 and 1.
    EXPECT_TRUE(at::allclose(own, reference, 0, 0.05)) << (own - reference).abs().max().item<float>();
    EXPECT_FALSE(own.equal(reference));  // rounded where the storage rounds
    fixtures::forEachCpuClass([&](core::CpuClass) {
      // A class that computes the storage type natively sums in another order.
      const at::Tensor here = frames(dtype);
      // Bitwise equality is required only where this class works in the same type as the one that
      // produced own; otherwise the absolute bound applies.
      if (core::computeType(dtype) == work) EXPECT_TRUE(here.equal(own));
      else EXPECT_TRUE(at::allclose(here, own, 0, 0.05));
    });
  }
}

}  // namespace
