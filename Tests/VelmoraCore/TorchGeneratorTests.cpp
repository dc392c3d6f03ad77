/*
 * Holds the generator to two references, std::mt19937 and ATen's CPU generator, for raw 32-bit
 * words and for normal values. Since random and randn draw from one state, the tests also check
 * how many words a randn call uses up, that a copy carries the state with it, and that a refused
 * call leaves it alone.
 */
#include "VelmoraCore/TorchGenerator.hpp"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>

using core::TorchGenerator;

namespace {

std::vector<float> atenRandn(uint64_t seed, int64_t n) {
  auto gen = at::make_generator<at::CPUGeneratorImpl>(seed);
  at::Tensor t = at::randn({n}, gen, at::TensorOptions().dtype(at::kFloat));
  return {t.data_ptr<float>(), t.data_ptr<float>() + n};
}

// Compares the bits, so 0.0 and -0.0 differ and equal NaN patterns match.
void expectBitEqual(const std::vector<float>& ours, const std::vector<float>& ref) {
  ASSERT_EQ(ours.size(), ref.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    uint32_t a, b;
    std::memcpy(&a, &ours[i], 4);
    std::memcpy(&b, &ref[i], 4);
    ASSERT_EQ(a, b) << "value " << i << ": " << ours[i] << " against " << ref[i];
  }
}

}  // namespace

TEST(TorchGenerator, RandomIsMT19937AndIgnoresHighSeedBits) {
  std::mt19937 reference(5489u);
  TorchGenerator gen(5489);
  // The state is refilled every 624 words, so 2000 outputs cross three refills.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(gen.random(), reference()) << i;

  TorchGenerator low(0), high(uint64_t{1} << 32);
  for (int i = 0; i < 700; ++i) ASSERT_EQ(low.random(), high.random());
}

TEST(TorchGenerator, RandomEqualsAtenCPUGenerator) {
  auto aten = at::make_generator<at::CPUGeneratorImpl>(123456789);
  TorchGenerator gen(123456789);
  for (int i = 0; i < 1300; ++i) ASSERT_EQ(gen.random(), aten.get<at::CPUGeneratorImpl>()->random());
}

TEST(TorchGenerator, RandnEqualsAtenBitForBit) {
  for (uint64_t seed : {uint64_t{0}, uint64_t{42}, uint64_t{0xFFFFFFFFFull}}) {
    // Covers whole blocks of 16 and counts with a tail; 1000003 leaves a tail of 3.
    for (int64_t n : {16, 17, 31, 32, 33, 1000003}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " n " + std::to_string(n));
      TorchGenerator gen(seed);
      expectBitEqual(gen.randn(n), atenRandn(seed, n));
    }
  }
}

TEST(TorchGenerator, RandnConsumesWholeBlocksAndContinuesTheStream) {
  TorchGenerator a(7), b(7);
  auto first = a.randn(16);
  auto second = a.randn(16);
  auto both = b.randn(32);
  first.insert(first.end(), second.begin(), second.end());
  expectBitEqual(first, both);

  TorchGenerator c(7), d(7);
  auto seventeen = c.randn(17);
  auto sixteen = d.randn(16);
  EXPECT_EQ(seventeen[0], sixteen[0]);
  // With a tail, the last 16 values are drawn again from new words. For 17 values that replaces
  // indexes 1 to 16, so only index 0 still matches the 16-value draw, and 17 + 16 = 33 words are
  // used.
  EXPECT_NE(seventeen[1], sixteen[1]);
  // 17 values consumed 33 outputs: the next word equals the 34th of a fresh stream.
  TorchGenerator fresh(7);
  for (int i = 0; i < 33; ++i) fresh.random();
  EXPECT_EQ(c.random(), fresh.random());
}

TEST(TorchGenerator, CopyContinuesIndependently) {
  TorchGenerator gen(99);
  gen.randn(20);
  TorchGenerator copy = gen;
  // The two calls may run in either order, which is harmless because the copy has its own state.
  expectBitEqual(copy.randn(48), gen.randn(48));
}

TEST(TorchGenerator, RefusesFewerThanSixteenValues) {
  TorchGenerator gen(1);
  for (int64_t n : {-1, 0, 1, 15}) EXPECT_THROW(gen.randn(n), std::invalid_argument) << n;
  // A refused request draws nothing.
  TorchGenerator fresh(1);
  EXPECT_EQ(gen.random(), fresh.random());
}
