// The fused channel norm against the ATen chain it replaces, bit for bit, on the paths of every
// CPU class here.
#include "Fixtures/ForEachCpuClass.hpp"
#include "VelmoraCore/Compute/CpuClass.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

at::Tensor atenChain(const at::Tensor& x, const at::Tensor& gamma, bool silu) {
  const at::Tensor f = x.to(at::kFloat);
  const at::Tensor n = f.pow(2).sum(-1, true).sqrt().clamp_min(1e-12);
  const float scale = static_cast<float>(std::sqrt(static_cast<double>(x.size(-1))));
  const at::Tensor y = (f / n * scale).to(x.scalar_type()) * gamma;
  return silu ? at::silu(y) : y;
}

// The bits, so that -0 differs from +0.
at::Tensor bits(const at::Tensor& t) { return t.view(t.scalar_type() == at::kFloat ? at::kInt : at::kShort); }

// Rows of every kind: random at several magnitudes, zero, tiny (squares underflow to 0, so the
// 1e-12 floor divides), huge (squares overflow), one channel alone.
at::Tensor rowsOf(int64_t rows, int64_t c) {
  at::Tensor x = at::randn({rows, c}) * at::exp(at::randn({rows, 1}) * 3);
  x[0].zero_();
  x[1].fill_(1e-30f);
  x[2].fill_(-3e25f);
  if (c > 1) {
    x[3].zero_();
    x[3][c - 1] = -2.5f;
  }
  return x;
}

// ATen takes the capability it is asked for without asking the CPU (its kernels would stop on an
// illegal instruction), and the CPU itself, not an emulated class.
bool atenAsksForAvx512WithoutIt() {
  const char* asked = std::getenv("ATEN_CPU_CAPABILITY");
  return asked && std::string(asked) == "avx512" && core::hardwareCpuClass() < core::CpuClass::avx512;
}

// Element counts that are multiples of 64 and below ATen's grain of 32768, so that at::silu runs
// its vectorised loop (SLEEF's exp) on every element rather than libm's exp on a tail.
TEST(ChannelNorm, EqualsTheAtenChainBitForBit) {
  if (atenAsksForAvx512WithoutIt()) GTEST_SKIP() << "ATen asked for AVX-512 on a CPU without it";
  at::manual_seed(5);
  for (int64_t c : {1, 3, 8, 15, 16, 17, 40, 96, 100, 144, 384, 1152}) {
    const int64_t rows = c > 256 ? 16 : 64;
    const at::Tensor x = rowsOf(rows, c).reshape({1, rows / 8, 8, c});
    const at::Tensor gamma = at::rand({c}) * 2 - 0.5;
    for (auto dt : {at::kBFloat16, at::kFloat}) {
      const at::Tensor xd = x.to(dt), gd = gamma.to(dt);
      for (bool silu : {false, true}) {
        const at::Tensor want = bits(atenChain(xd, gd, silu));
        fixtures::forEachCpuClass([&](core::CpuClass) {
          const at::Tensor got = core::channelNorm(xd, gd, silu);
          ASSERT_EQ(got.sizes(), xd.sizes());
          ASSERT_EQ(got.scalar_type(), dt);
          EXPECT_TRUE(at::equal(bits(got), want))
              << "C " << c << " " << c10::toString(dt) << (silu ? " silu" : "") << ": "
              << at::ne(bits(got), want).sum().item<int64_t>() << " values differ";
        });
      }
    }
  }
}

// Without SiLU nothing depends on ATen's loop tails: a layer of 256 x 256 positions, split over
// threads.
TEST(ChannelNorm, EqualsTheAtenChainOnAFullSizeLayer) {
  if (atenAsksForAvx512WithoutIt()) GTEST_SKIP() << "ATen asked for AVX-512 on a CPU without it";
  at::manual_seed(6);
  const at::Tensor x = (at::randn({1, 256, 256, 96}) * 4).to(at::kBFloat16);
  const at::Tensor gamma = at::rand({96}).to(at::kBFloat16);
  const at::Tensor want = bits(atenChain(x, gamma, false));
  fixtures::forEachCpuClass([&](core::CpuClass) { EXPECT_TRUE(at::equal(bits(core::channelNorm(x, gamma, false)), want)); });
}

TEST(ChannelNorm, RejectsOtherDtypesAndGammaLengths) {
  if (atenAsksForAvx512WithoutIt()) GTEST_SKIP() << "ATen asked for AVX-512 on a CPU without it";
  const at::Tensor x = at::ones({2, 8});
  EXPECT_THROW(core::channelNorm(x.to(at::kHalf), at::ones({8}, at::kHalf), false), std::invalid_argument);
  EXPECT_THROW(core::channelNorm(x, at::ones({7}), false), std::invalid_argument);
  EXPECT_THROW(core::channelNorm(x, at::ones({8}, at::kBFloat16), false), std::invalid_argument);
}

}  // namespace
