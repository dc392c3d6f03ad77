// The tanh GELU: every bfloat16 input against the float32 chain it replaces, on the lookups of
// every CPU class here, in place and not; float32 and other types through the same chain.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Fixtures/ForEachCpuClass.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/GeluTanh.hpp"

namespace core {
namespace {

// Every bfloat16 bit pattern once, in an odd-length tensor so the vector loop leaves a tail.
at::Tensor everyBfloat16() {
  at::Tensor bits = at::arange(65536 + 7, at::kInt).remainder(65536).to(at::kShort);
  return bits.view(at::kBFloat16);
}

// The chain element by element: float32 arithmetic with std::tanh, rounded to bfloat16 once.
at::Tensor scalarChain(const at::Tensor& x) {
  at::Tensor out = at::empty_like(x);
  const auto* in = x.data_ptr<c10::BFloat16>();
  auto* o = out.data_ptr<c10::BFloat16>();
  for (int64_t i = 0; i < x.numel(); ++i) {
    const float a = static_cast<float>(in[i]);
    o[i] = c10::BFloat16(0.5f * a * (1.0f + std::tanh(0.7978846f * (a + 0.044715f * a * a * a))));
  }
  return out;
}

// Bitwise equality, every NaN pattern counting as equal to every other.
int64_t differences(const at::Tensor& a, const at::Tensor& b) {
  const at::Tensor fa = a.to(at::kFloat), fb = b.to(at::kFloat);
  const at::Tensor same = (a.view(at::kShort) == b.view(at::kShort)) | (at::isnan(fa) & at::isnan(fb));
  return (~same).sum().item<int64_t>();
}

TEST(GeluTanh, EveryBfloat16InputGivesTheChainsBitsOnEveryClass) {
  const at::Tensor x = everyBfloat16();
  const at::Tensor expected = scalarChain(x);
  fixtures::forEachCpuClass([&](CpuClass) {
    EXPECT_EQ(differences(geluTanh(x), expected), 0);
    at::Tensor y = x.clone();
    geluTanhInPlace(y);
    EXPECT_EQ(differences(y, expected), 0);
  });
  // Spot values: GELU(0) = 0, large positives pass, large negatives vanish, NaN stays NaN.
  const at::Tensor spots = at::tensor({0.0f, 10.0f, -10.0f, NAN, INFINITY}).to(at::kBFloat16);
  const at::Tensor g = geluTanh(spots).to(at::kFloat);
  EXPECT_EQ(g[0].item<float>(), 0.0f);
  EXPECT_EQ(g[1].item<float>(), 10.0f);
  EXPECT_EQ(std::fabs(g[2].item<float>()), 0.0f);
  EXPECT_TRUE(std::isnan(g[3].item<float>()));
  EXPECT_EQ(g[4].item<float>(), INFINITY);
}

TEST(GeluTanh, TheArrayChainAgreesExceptAtRareRoundingTiesAndTheSaturatedTail) {
  // ATen's vectorised tanh may sit an ulp from std::tanh. After the bfloat16 rounding the chains
  // then differ only where the two float32 results straddle a rounding tie (one bfloat16 step), or
  // where tanh is an ulp from -1 and 1 + tanh cancels: there the ulp becomes |x| 2^-24 outright.
  const at::Tensor x = everyBfloat16();
  const at::Tensor f = x.to(at::kFloat);
  const at::Tensor chain = (0.5f * f * (1.0f + at::tanh(0.7978846f * (f + 0.044715f * f * f * f)))).to(at::kBFloat16);
  const at::Tensor ours = geluTanh(x);
  EXPECT_LE(differences(ours, chain), 65536 / 1000);
  const at::Tensor a = ours.to(at::kFloat), b = chain.to(at::kFloat);
  const at::Tensor finite = at::isfinite(a) & at::isfinite(b);
  const at::Tensor allowed = b.abs() * std::ldexp(1.0f, -7) + f.abs() * std::ldexp(1.0f, -23);
  EXPECT_TRUE(((a - b).abs() <= allowed).masked_select(finite).all().item<bool>());
}

TEST(GeluTanh, OtherTypesComputeInFloat32AndKeepTheirType) {
  const at::Tensor x = at::randn({3, 1001}) * 4;
  at::Tensor expected = at::empty_like(x);
  for (int64_t i = 0; i < x.numel(); ++i) expected.view(-1)[i] = detail::geluTanhValue(x.view(-1)[i].item<float>());
  EXPECT_TRUE(at::equal(geluTanh(x), expected));
  const at::Tensor half = x.to(at::kHalf);
  EXPECT_EQ(geluTanh(half).scalar_type(), at::kHalf);
  EXPECT_TRUE(at::equal(geluTanh(half), geluTanh(half.to(at::kFloat)).to(at::kHalf)));
  // A strided view computed in place writes through to its base.
  at::Tensor base = x.to(at::kBFloat16);
  at::Tensor column = base.t();
  geluTanhInPlace(column);
  EXPECT_TRUE(at::equal(base, geluTanh(x.to(at::kBFloat16))));
}

}  // namespace
}  // namespace core
