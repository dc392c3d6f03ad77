/*
 * Pins the CUDA-style random stream to fixed reference values: the Philox block function first,
 * then the uniforms built on it, then the exponentials made from those uniforms. A generator holds
 * a seed and an offset; each accepted call to uniforms moves the offset on, so results depend on
 * the order of calls.
 */
#include "VelmoraCore/TorchCUDAGenerator.hpp"

#include <gtest/gtest.h>

#include <cmath>

using core::TorchCUDAGenerator;

TEST(Philox, MatchesPublishedKnownAnswers) {
  using W = std::array<uint32_t, 4>;
  struct Case { W counter; std::array<uint32_t, 2> key; W expected; };
  const Case cases[] = {
      {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
      {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}, {0xffffffff, 0xffffffff},
       {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
      {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344}, {0xa4093822, 0x299f31d0},
       {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
  };
  for (const auto& c : cases) EXPECT_EQ(core::Philox::block(c.counter, c.key), c.expected);
}

// The second seed shares its low 32 bits with the first but gives other values, so the high half
// of the seed counts. Six values move the offset by 4, not 6.
TEST(TorchCUDAGenerator, UniformsMatchReferenceVectorsPerCall) {
  struct Case { uint64_t seed; std::vector<float> call0, call1; };
  const Case cases[] = {
      {42,
       {6.129598618e-01f, 1.005884446e-02f, 3.984136879e-01f, 4.030839726e-02f, 1.562667489e-01f,
        4.824730754e-01f},
       {9.877186418e-01f, 1.288996488e-01f, 5.621041656e-01f, 5.221080184e-01f, 7.444776297e-01f,
        5.954768658e-01f}},
      {42 | (uint64_t{7} << 32),
       {3.938633502e-01f, 1.316038221e-01f, 5.429279208e-01f, 4.458436072e-01f, 7.432246208e-01f,
        4.281732142e-01f},
       {1.485143453e-01f, 6.911321878e-01f, 8.330524564e-01f, 4.891991615e-02f, 9.206702113e-01f,
        1.310130209e-01f}},
  };
  for (const auto& c : cases) {
    TorchCUDAGenerator gen(c.seed);
    EXPECT_EQ(gen.uniforms(6), c.call0);
    EXPECT_EQ(gen.offset(), 4u);
    EXPECT_EQ(gen.uniforms(6), c.call1);
    EXPECT_EQ(gen.offset(), 8u);
  }
}

TEST(TorchCUDAGenerator, ShortDrawIsPrefixOfLongDraw) {
  TorchCUDAGenerator a(1234), b(1234);
  auto shortDraw = a.uniforms(10);
  auto longDraw = b.uniforms(1000);
  EXPECT_EQ(shortDraw, std::vector<float>(longDraw.begin(), longDraw.begin() + 10));
  // Draws of 10 and of 1000 values leave the same offset, so the step does not depend on the
  // count.
  EXPECT_EQ(a.offset(), b.offset());
  // The largest count accepted. Zero must stay out of the range because its logarithm is infinite.
  for (float u : b.uniforms(65536)) ASSERT_TRUE(u > 0.0f && u <= 1.0f);
}

TEST(TorchCUDAGenerator, RefusesCountsOutsideOneTo65536) {
  TorchCUDAGenerator gen(5);
  // The counts just outside the range, 0 and 65537, are refused before the offset moves.
  for (int64_t n : {0, -3, 65537}) EXPECT_THROW(gen.uniforms(n), std::invalid_argument) << n;
  EXPECT_EQ(gen.offset(), 0u);
}

TEST(TorchCUDAGenerator, ExponentialsMatchReferenceAndNeverGiveZero) {
  TorchCUDAGenerator gen(42);
  auto exps = TorchCUDAGenerator::exponential(gen.uniforms(6));
  const float expected[] = {4.894558191e-01f, 4.599302769e+00f, 9.202644229e-01f,
                            3.211195469e+00f, 1.856190801e+00f, 7.288301587e-01f};
  // Each value is -log(u): the first uniform, 0.61296, gives 0.48946. The tolerance is about one
  // float32 epsilon, relative.
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(exps[i], expected[i], std::abs(expected[i]) * 1.2e-7f);

  // -log(1) would be 0, so 1.0 gives the same result as 0.99999994, the largest float below it.
  auto edge = TorchCUDAGenerator::exponential({1.0f, 0.99999994f, 0.5f});
  EXPECT_EQ(edge[0], 5.9604645e-8f);
  EXPECT_EQ(edge[1], 5.9604645e-8f);
  EXPECT_EQ(edge[2], std::log(0.5f) * -1.0f);
}
