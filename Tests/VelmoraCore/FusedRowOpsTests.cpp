#include <gtest/gtest.h>

#include <limits>

#include "Fixtures/ForEachCpuClass.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/HeadNormRope.hpp"
#include "VelmoraCore/Compute/Sigmoid.hpp"
#include "VelmoraCore/Compute/SwiGLU.hpp"

namespace {

// The array chain each fused loop replaces.
at::Tensor normRopeChain(const at::Tensor& x, const at::Tensor& w, const at::Tensor& c, const at::Tensor& s) {
  return core::ropeRotateHalf(core::rmsNorm(x, w, 1e-6f).transpose(1, 2), c, s);
}

at::Tensor swigluChain(const at::Tensor& y, bool roundSilu) {
  const int64_t n = y.size(-1) / 2;
  const at::Tensor g = y.narrow(-1, 0, n).to(at::kFloat), u = y.narrow(-1, n, n).to(at::kFloat);
  if (!roundSilu) return (g * at::sigmoid(g) * u).to(at::kBFloat16);
  return ((g * at::sigmoid(g)).to(at::kBFloat16).to(at::kFloat) * u).to(at::kBFloat16);
}

// Decoded rows, a prompt's worth, and a key/value cache window as the destination.
TEST(FusedRowOps, HeadNormRopeHasTheChainsBits) {
  at::manual_seed(3);
  struct Case {
    int64_t b, t, h, d;
    at::ScalarType dtype;
  };
  for (const Case& k : {Case{2, 1, 32, 128, at::kBFloat16}, Case{2, 37, 4, 128, at::kBFloat16},
                        Case{1, 5, 3, 70, at::kFloat}}) {
    // Rows sit inside a wider projection output, as a qkv product's query part does.
    const at::Tensor wide = (at::randn({k.b, k.t, k.h * k.d + 64}) * 3).to(k.dtype);
    const at::Tensor x = wide.narrow(-1, 0, k.h * k.d).view({k.b, k.t, k.h, k.d});
    const at::Tensor w = (at::randn({k.d}) + 1).to(at::kBFloat16);
    const at::Tensor angles = (at::arange(40, 40 + k.t, at::kFloat).view({k.t, 1}) * at::rand({1, k.d / 2}));
    const at::Tensor c = angles.cos(), s = angles.sin();
    const at::Tensor want = normRopeChain(x, w, c, s);
    at::Tensor out = at::empty({k.b, k.h, k.t, k.d}, k.dtype);
    core::rmsNormRopeInto(x, w, 1e-6f, c, s, out);
    EXPECT_TRUE(at::equal(out, want)) << k.t << " positions of " << k.d;
    // Into positions 3... of a longer cache; the rest stays as it was.
    at::Tensor cache = at::zeros({k.b, k.h, k.t + 5, k.d}, k.dtype);
    core::rmsNormRopeInto(x, w, 1e-6f, c, s, cache.narrow(2, 3, k.t));
    EXPECT_TRUE(at::equal(cache.narrow(2, 3, k.t), want));
    EXPECT_EQ(cache.narrow(2, 0, 3).abs().sum().item<float>(), 0.0f);
    EXPECT_EQ(cache.narrow(2, 3 + k.t, 2).abs().sum().item<float>(), 0.0f);
  }
  // A layer's queries, keys and values in one pass: the queries and keys each have their own
  // chain's bits, the keys in a cache window, and the values reach theirs as they are.
  {
    const at::Tensor qkv = (at::randn({2, 3, 6 * 64 + 4 * 64}) * 3).to(at::kBFloat16);
    const at::Tensor q = qkv.narrow(-1, 0, 6 * 64).view({2, 3, 6, 64});
    const at::Tensor k = qkv.narrow(-1, 6 * 64, 2 * 64).view({2, 3, 2, 64});
    const at::Tensor v = qkv.narrow(-1, 8 * 64, 2 * 64).view({2, 3, 2, 64});
    const at::Tensor wq = (at::randn({64}) + 1).to(at::kBFloat16), wk = (at::randn({64}) + 1).to(at::kBFloat16);
    const at::Tensor angles = at::arange(7, 10, at::kFloat).view({3, 1}) * at::rand({1, 32});
    const at::Tensor c = angles.cos(), s = angles.sin();
    at::Tensor qOut = at::empty({2, 6, 3, 64}, at::kBFloat16), cache = at::zeros({2, 2, 9, 64}, at::kBFloat16);
    at::Tensor values = at::zeros({2, 2, 9, 64}, at::kBFloat16);
    core::rmsNormRopeInto({{q, wq, qOut}, {k, wk, cache.narrow(2, 4, 3)}, {v, wk, values.narrow(2, 4, 3), false}},
                          1e-6f, c, s);
    EXPECT_TRUE(at::equal(qOut, normRopeChain(q, wq, c, s)));
    EXPECT_TRUE(at::equal(cache.narrow(2, 4, 3), normRopeChain(k, wk, c, s)));
    EXPECT_EQ(cache.narrow(2, 0, 4).abs().sum().item<float>(), 0.0f);
    EXPECT_TRUE(at::equal(values.narrow(2, 4, 3), v.transpose(1, 2)));
    EXPECT_EQ(values.narrow(2, 0, 4).abs().sum().item<float>() + values.narrow(2, 7, 2).abs().sum().item<float>(),
              0.0f);
  }
  at::Tensor x = at::randn({1, 2, 3, 8}), out = at::empty({1, 3, 2, 8});
  EXPECT_THROW(core::rmsNormRopeInto(x, {}, 1e-6f, at::ones({2, 3}), at::ones({2, 3}), out), std::invalid_argument);
  EXPECT_THROW(core::rmsNormRopeInto(x, {}, 1e-6f, at::ones({2, 4}), at::ones({2, 4}), at::empty({1, 2, 3, 8})),
               std::invalid_argument);
  EXPECT_THROW(core::rmsNormRopeInto(x, {}, 1e-6f, at::ones({2, 4}), at::ones({2, 4}), out.to(at::kBFloat16)),
               std::invalid_argument);
}

TEST(FusedRowOps, SwiGLUHasTheChainsBitsWithAndWithoutTheSiluRounding) {
  at::manual_seed(5);
  // A decoded token's two rows, a prompt's rows, a width whose sigmoid ends in scalar steps, and
  // two rows whose threads' spans cross the row boundary and end in scalar steps.
  for (const auto& shape : {std::vector<int64_t>{2, 1, 2 * 12288}, std::vector<int64_t>{2, 300, 2 * 512},
                            std::vector<int64_t>{3, 2 * 37}, std::vector<int64_t>{2, 1, 2 * 4115}}) {
    const at::Tensor y = (at::randn(shape) * 4).to(at::kBFloat16);
    for (bool roundSilu : {false, true}) {
      const at::Tensor got = core::swiGLU(y, at::kBFloat16, roundSilu ? std::optional(at::kBFloat16) : std::nullopt);
      EXPECT_TRUE(at::equal(got, swigluChain(y, roundSilu))) << shape.back() << (roundSilu ? " rounded" : "");
    }
  }
  const at::Tensor f = at::randn({4, 20});
  // ATen's sigmoid takes other vector steps over a strided half: the gate is a contiguous array.
  const at::Tensor g = f.narrow(-1, 0, 10).contiguous(), u = f.narrow(-1, 10, 10);
  EXPECT_TRUE(at::equal(core::swiGLU(f, at::kFloat), g * at::sigmoid(g) * u));
  EXPECT_THROW(core::swiGLU(at::ones({2, 5}), at::kFloat), std::invalid_argument);
  EXPECT_THROW(core::swiGLU(at::ones({2, 4}, at::kHalf), at::kFloat), std::invalid_argument);
}

// The sigmoid without an ATen call has the bits of one at::sigmoid_ over the same values: long
// arrays (vector steps then a scalar tail), arrays shorter than the vector steps, saturation,
// signed zeros, infinities and NaN, on every CPU class here.
TEST(FusedRowOps, SigmoidHasAtensBits) {
  at::manual_seed(6);
  for (const int64_t n : {int64_t(3072), int64_t(3085), int64_t(31), int64_t(1), int64_t(0)}) {
    at::Tensor x = at::randn({n}) * 12;
    if (n > 8) {
      const float specials[] = {0.0f, -0.0f, 90.0f, -90.0f, 1e-38f, std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
      for (int i = 0; i < 8; ++i) x[n - 1 - i] = specials[i];
    }
    const at::Tensor want = at::sigmoid(x);
    fixtures::forEachCpuClass([&](core::CpuClass) {
      at::Tensor ours = x.clone();
      core::sigmoidInPlace(ours.data_ptr<float>(), n);
      EXPECT_TRUE(at::equal(ours.isnan(), want.isnan())) << n;
      EXPECT_TRUE(at::equal(ours.nan_to_num(0.5), want.nan_to_num(0.5))) << n;
    });
  }
}

}  // namespace
