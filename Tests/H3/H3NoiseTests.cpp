#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <vector>

#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "H3/H3Noise.hpp"
#include "H3/H3Pack.hpp"
#include "VelmoraCore/TorchGenerator.hpp"

using h3::H3Noise;

namespace {

// The reference framework's CPU normals, from the generator that the core's generator suite
// holds to them bit for bit (ATen's own draws differ in the last bits once its vector kernels
// are chosen, so they serve only a process that starts on its portable ones).
at::Tensor reference(core::TorchGenerator& gen, at::IntArrayRef shape) {
  const std::vector<float> values = gen.randn(c10::multiply_integers(shape));
  return at::from_blob(const_cast<float*>(values.data()), shape, at::kFloat).clone();
}

bool sameBytes(const at::Tensor& a, const at::Tensor& b) { return a.sizes() == b.sizes() && at::equal(a, b); }

}  // namespace

TEST(H3Noise, InitialNoiseIsOneStreamOfTheReferenceGenerator) {
  const std::vector<int64_t> video{1, 4, 3, 6, 10}, audio{1, 8, 2, 23};
  auto [v, a] = H3Noise::initial(1234, video, audio);
  core::TorchGenerator gen(1234);
  EXPECT_TRUE(sameBytes(v, reference(gen, video)));
  EXPECT_TRUE(sameBytes(a, reference(gen, audio)));
  auto [v2, a2] = H3Noise::initial(1234, video, audio);
  EXPECT_TRUE(sameBytes(v, v2));
  EXPECT_TRUE(sameBytes(a, a2));
  EXPECT_EQ(v.scalar_type(), at::kFloat);
}

TEST(H3Noise, ReferenceRowsMixTheirOwnSeededNoise) {
  EXPECT_FALSE(H3Noise::refVideoRows({}, 7, 0.999));
  EXPECT_FALSE(H3Noise::refAudioRows({}, 7, 1.0));
  const at::Tensor r1 = fixtures::randomTensor({1, 4, 1, 4, 4}, at::kBFloat16, 1);
  const at::Tensor r2 = fixtures::randomTensor({1, 4, 1, 4, 4}, at::kFloat, 2);
  // aug 1: the packed latents exactly.
  const auto plain = H3Noise::refVideoRows({r1, r2}, 7, 1.0);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(sameBytes(*plain, at::cat({h3::H3Pack::patchify(r1.to(at::kFloat)), h3::H3Pack::patchify(r2)}, 0)));
  // aug 0.999: every reference gets a fresh generator with the same seed, so equal shapes get
  // equal noise; audio references use seed + 1.
  const auto mixed = H3Noise::refVideoRows({r1, r2}, 7, 0.999);
  const auto rows = [](const at::Tensor& ref, uint64_t seed) {
    const at::Tensor p = h3::H3Pack::patchify(ref.to(at::kFloat));
    core::TorchGenerator gen(seed);
    return 0.999f * p + static_cast<float>(1.0 - 0.999) * reference(gen, p.sizes());
  };
  EXPECT_TRUE(sameBytes(*mixed, at::cat({rows(r1, 7), rows(r2, 7)}, 0)));
  const at::Tensor a1 = fixtures::randomTensor({1, 8, 2, 5}, at::kFloat, 3);
  const auto audio = H3Noise::refAudioRows({a1}, 7, 0.5);
  core::TorchGenerator gen(8);
  const at::Tensor packed = h3::H3Pack::packAudio(a1);
  EXPECT_TRUE(sameBytes(*audio, 0.5f * packed + 0.5f * reference(gen, packed.sizes())));
}
