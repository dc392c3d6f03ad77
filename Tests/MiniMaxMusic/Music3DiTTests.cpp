/*
 * Checks a music latent transformer and its sampler, first through static functions that need no
 * weights, then on a tiny two-block checkpoint. The suite fixture writes that checkpoint and loads
 * the model once, and the model tests share it. Data takes the sampling path: hidden states become
 * conditioning at the latent rate, latents and conditioning go through the windowed transformer,
 * and Euler steps turn guided predictions into the result.
 */
#include <gtest/gtest.h>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyMusic3.hpp"
#include "MiniMaxMusic/Music3DiT.hpp"
#include "MiniMaxMusic/Music3Sampler.hpp"
#include "VelmoraCore/TorchGenerator.hpp"

namespace {

using music3::Music3DiT;
namespace Sampler = music3::Music3Sampler;

TEST(Music3DiT, LatentLengthsWindowsAndSigmas) {
  // Latents run at about 3.445 per hidden frame, rounded down: 300 frames give 1033. Zero frames
  // still give one latent.
  EXPECT_EQ(Music3DiT::latentLength(1), 3);
  EXPECT_EQ(Music3DiT::latentLength(5), 17);
  EXPECT_EQ(Music3DiT::latentLength(300), 1033);
  EXPECT_EQ(Music3DiT::latentLength(9000), 31007);
  EXPECT_EQ(Music3DiT::latentLength(0), 1);
  using Starts = std::vector<int64_t>;
  EXPECT_EQ(Music3DiT::windowStarts(689), Starts{0});
  // Windows are 689 long and start 344 apart, so a second one covers up to 344 + 689 = 1033 and
  // length 1034 needs a third.
  EXPECT_EQ(Music3DiT::windowStarts(690), (Starts{0, 344}));
  EXPECT_EQ(Music3DiT::windowStarts(1033), (Starts{0, 344}));
  EXPECT_EQ(Music3DiT::windowStarts(1034), (Starts{0, 344, 688}));
  Starts song = Music3DiT::windowStarts(10335);
  EXPECT_EQ(song.size(), 30u);
  EXPECT_EQ(song.back() + 689, 10665);  // the last window reaches past the end, so every frame is covered
  EXPECT_EQ(Sampler::sigmas(1), (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(Sampler::sigmas(3), (std::vector<float>{1.0f, 0.667f, 0.334f, 0.0f}));
  EXPECT_FLOAT_EQ(Sampler::sigmas(30)[1], 0.967f);
}

TEST(Music3DiT, NoiseIsTheReferenceCPUGenerators) {
  at::Tensor n = Sampler::noise(42, 3);
  EXPECT_EQ(n.sizes(), (at::IntArrayRef{128, 3}));
  core::TorchGenerator g(42);
  std::vector<float> expected = g.randn(384);
  EXPECT_TRUE(at::equal(n, at::tensor(expected).view({128, 3})));
}

class Music3DiTModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fixtures::ScratchDir();
    dit_ = new Music3DiT(fixtures::TinyMusic3DiT{}.write(*dir_ / "dit.safetensors").string(), core::Int8Storage::int8);
  }
  static void TearDownTestSuite() {
    delete dit_;
    delete dir_;
  }
  static inline fixtures::ScratchDir* dir_ = nullptr;
  static inline Music3DiT* dit_ = nullptr;
};

TEST_F(Music3DiTModel, ConditionsAtTheLatentRate) {
  EXPECT_EQ(dit_->dim, 128);
  EXPECT_EQ(dit_->heads, 2);
  EXPECT_EQ(dit_->blocks.size(), 2u);
  at::Tensor one = dit_->condition(at::randn({1, 8 * 256}).to(at::kBFloat16));
  EXPECT_EQ(one.sizes(), (at::IntArrayRef{128, 3}));
  EXPECT_EQ(one.scalar_type(), at::kHalf);
  EXPECT_TRUE(at::equal(one.select(1, 0), one.select(1, 2)));
  EXPECT_EQ(dit_->condition(at::randn({5, 8 * 256})).sizes(), (at::IntArrayRef{128, 17}));
  try {
    dit_->condition(at::randn({5, 8 * 512}));
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "hidden states of 4096 channels do not fit latent_conditioners.0.weight, which reads 8 x 256");
  }
}

TEST_F(Music3DiTModel, LongSequencesAverageOverlappingWindows) {
  const int64_t l = 690;
  at::Tensor x = at::randn({128, l}).to(at::kHalf);
  // 201 frames give 692 latents, cut to 690; 200 would give only 689, one short.
  at::Tensor c = dit_->condition(at::randn({201, 8 * 256})).narrow(1, 0, l);
  at::Tensor v = dit_->operator()(x, 0.5f, c);
  EXPECT_EQ(v.sizes(), (at::IntArrayRef{128, l}));
  at::Tensor e = dit_->timestepEmbedding(at::full({1}, 0.5f));
  auto window = [&](int64_t s, int64_t n) {
    return dit_->transformer(x.narrow(1, s, n).unsqueeze(0), c.narrow(1, s, n).unsqueeze(0), e).select(0, 0).to(at::kFloat);
  };
  // The second window is cut at the end: 690 - 344 = 346. Columns 344 to 688 lie in both windows
  // and are averaged, column 689 comes from the second alone, and the call returns the
  // transformer's output negated.
  at::Tensor a = window(0, 689), b = window(344, 346);
  at::Tensor vf = v.to(at::kFloat);
  EXPECT_TRUE(at::allclose(vf.narrow(1, 0, 344), -a.narrow(1, 0, 344), 1e-2, 1e-2));
  EXPECT_TRUE(at::allclose(vf.narrow(1, 344, 345), -(a.narrow(1, 344, 345) + b.narrow(1, 0, 345)) / 2, 1e-2, 1e-2));
  EXPECT_TRUE(at::allclose(vf.narrow(1, 689, 1), -b.narrow(1, 345, 1), 1e-2, 1e-2));
  EXPECT_FALSE(at::isnan(vf).any().item<bool>());
}

TEST_F(Music3DiTModel, EulerWithGuidanceEndsOnTheDenoisedLatents) {
  at::Tensor noise = Sampler::noise(1, 17);
  at::Tensor c = dit_->condition(at::randn({5, 8 * 256}));
  std::vector<int64_t> steps;
  std::vector<float> sigmasSeen;
  at::Tensor last;
  at::Tensor out = Sampler::euler(
      noise, Sampler::sigmas(2),
      [&](const at::Tensor& x, float sigma, int64_t) {
        sigmasSeen.push_back(sigma);
        return last = Sampler::guided(*dit_, x, sigma, c, 1.7f);
      },
      [&](int64_t i, const at::Tensor&) { steps.push_back(i); });
  EXPECT_EQ(steps, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(sigmasSeen, (std::vector<float>{1.0f, 0.5f}));
  // The last step goes from sigma 0.5 to 0, where an Euler step lands on the denoised prediction
  // itself, so the output equals what the callback last returned.
  EXPECT_TRUE(at::allclose(out, last, 1e-4, 1e-4));
  // One sigma leaves no step to take, so the null denoiser is not called and the noise comes back
  // scaled by that sigma.
  EXPECT_TRUE(at::equal(Sampler::euler(noise, {0.8f}, nullptr), noise * 0.8f));
}

}  // namespace
