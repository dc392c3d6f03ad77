#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Fixtures/Model/EachCpuClass.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "H3/H3FusedOps.hpp"
#include "H3/H3FusedRows.hpp"

using fixtures::randomTensor;
using h3::SwiGLURounding;

namespace {

// Equal bits wherever either side is a number, NaN wherever either is NaN.
bool sameValues(const at::Tensor& a, const at::Tensor& b) {
  if (a.sizes() != b.sizes() || a.scalar_type() != b.scalar_type()) return false;
  const at::Tensor nan = a.isnan();
  if (!at::equal(nan, b.isnan())) return false;
  const auto bits = a.element_size() == 4 ? at::kInt : at::kShort;
  return at::equal(a.masked_fill(nan, 0).view(bits), b.masked_fill(nan, 0).view(bits));
}

// Random bfloat16 rows with every kind of special value sprinkled in.
at::Tensor rowsWithSpecials(int64_t rows, int64_t width, uint64_t seed) {
  at::Tensor x = randomTensor({rows, width}, at::kFloat, seed) * 3;
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -0.0f, 1e-40f, -3e38f, 88.0f, -88.0f};
  float* p = x.data_ptr<float>();
  for (int64_t i = 0; i < x.numel(); i += 29) p[i] = specials[(i / 29) % 8];
  return x.to(at::kBFloat16);
}

}  // namespace

TEST(H3FusedOps, ElementwiseStepsRoundLikeTheirChains) {
  at::Tensor n = randomTensor({37, 64}, at::kBFloat16, 1), scale = randomTensor({37, 64}, at::kBFloat16, 2);
  at::Tensor shift = randomTensor({37, 64}, at::kBFloat16, 3);
  EXPECT_TRUE(at::equal(h3::fusedModulate(n, scale, shift), n * (1 + scale) + shift));
  at::Tensor gated = h3::fusedGatedAdd(n, scale, shift);
  EXPECT_EQ(gated.scalar_type(), at::kBFloat16);
  EXPECT_TRUE(at::equal(gated, (n.to(at::kFloat) + scale.to(at::kFloat) * shift.to(at::kFloat)).to(at::kBFloat16)));
  at::Tensor table = randomTensor({6, 64}, at::kBFloat16, 4), table2 = randomTensor({6, 64}, at::kBFloat16, 5);
  at::Tensor index = at::randint(0, 6, {37}, at::kInt);
  at::Tensor picked = table.index_select(0, index.to(at::kLong)), picked2 = table2.index_select(0, index.to(at::kLong));
  EXPECT_TRUE(at::equal(h3::fusedModulate(n, table, table2, index), n * (1 + picked) + picked2));
  EXPECT_TRUE(at::equal(h3::fusedGatedAdd(n, scale, table, index), h3::fusedGatedAdd(n, scale, picked)));
  EXPECT_THROW(h3::fusedModulate(n, table, table2, at::full({37}, 6, at::kInt)), std::invalid_argument);
  at::Tensor h = randomTensor({37, 128}, at::kBFloat16, 6);
  at::Tensor a = h.slice(1, 0, 64), b = h.slice(1, 64);
  at::Tensor sw = h3::fusedSwiGLU(h);
  EXPECT_LE((sw.to(at::kFloat) - (a * at::sigmoid(a) * b).to(at::kFloat)).abs().max().item<float>(),
            0.01f * (a * b).abs().max().item<float>());
}

// The video decoder's numerics: a per-channel gate [D] over [B, L, D] rows, and silu(a) * b as the
// array chain rounds it, float16 through float32.
TEST(H3FusedOps, TheDecoderFormsKeepTheirChainsBits) {
  for (at::ScalarType type : {at::kFloat, at::kBFloat16, at::kHalf}) {
    for (int64_t width : {64, 37}) {
      at::Tensor x = randomTensor({2, 9, width}, type, 7), f = randomTensor({2, 9, width}, type, 8);
      at::Tensor s = randomTensor({width}, type, 9);
      EXPECT_TRUE(sameValues(h3::fusedGatedAdd(x, f, s), (x.to(at::kFloat) + f.to(at::kFloat) * s.to(at::kFloat)).to(type)))
          << type << " " << width;
      at::Tensor g = randomTensor({2, 9, 2 * width}, type, 10) * 4;
      at::Tensor a = g.narrow(-1, 0, width), b = g.narrow(-1, width, width);
      at::Tensor want = type == at::kHalf ? (at::silu(a.to(at::kFloat)) * b.to(at::kFloat)).to(at::kHalf) : at::silu(a) * b;
      EXPECT_TRUE(sameValues(h3::fusedSwiGLU(g, SwiGLURounding::silu), want)) << type << " " << width;
    }
  }
  EXPECT_THROW(h3::fusedGatedAdd(randomTensor({3, 8}), randomTensor({3, 8}), randomTensor({7})), std::invalid_argument);
}

// The lanes of every CPU class here against the portable loops, bit for bit: widths with and
// without a scalar tail, special values, every bfloat16 gate value of the activation's table.
TEST(H3FusedOps, LanesGiveThePortableLoopsBits) {
  for (int64_t width : {5376, 64, 37}) {
    const at::Tensor n = rowsWithSpecials(41, width, 11), y = rowsWithSpecials(41, width, 12);
    const at::Tensor table = rowsWithSpecials(6, width, 13), table2 = rowsWithSpecials(6, width, 14);
    const at::Tensor index = at::randint(0, 6, {41}, at::kInt), row = rowsWithSpecials(1, width, 15).reshape({width});
    const at::Tensor h = rowsWithSpecials(41, 2 * width, 16);
    auto all = [&] {
      return std::vector<at::Tensor>{h3::fusedModulate(n, table, table2, index), h3::fusedModulate(n, y, n),
                                     h3::fusedGatedAdd(n, y, table, index), h3::fusedGatedAdd(n, y, n),
                                     h3::fusedGatedAdd(n, y, row), h3::fusedSwiGLU(h)};
    };
    std::vector<at::Tensor> loops;
    {
      const core::CpuClassCeiling portable(core::CpuClass::portable);
      loops = all();
    }
    fixtures::forEachCpuClass([&](core::CpuClass) {
      const auto lanes = all();
      for (size_t i = 0; i < lanes.size(); ++i) EXPECT_TRUE(sameValues(lanes[i], loops[i])) << width << " op " << i;
    });
  }
  // Every gate value once, against an up value that keeps the product in range.
  at::Tensor gates = at::arange(65536, at::kInt).to(at::kShort).view(at::kBFloat16).reshape({256, 256});
  at::Tensor h = at::cat({gates, at::full({256, 256}, 0.75, at::kBFloat16)}, 1);
  at::Tensor loops;
  {
    const core::CpuClassCeiling portable(core::CpuClass::portable);
    loops = h3::fusedSwiGLU(h);
  }
  fixtures::forEachCpuClass([&](core::CpuClass) { EXPECT_TRUE(sameValues(h3::fusedSwiGLU(h), loops)); });
}

// The attention's query/key epilogue in one pass equals the norm and the rotation apart, on every
// CPU class here, for heads wider than the rotation and a rotation with a scalar tail.
TEST(H3FusedOps, TheOnePassQKVEpilogueKeepsTheTwoStepsBits) {
  for (auto [d, half] : {std::pair<int64_t, int64_t>{128, 48}, {64, 24}}) {
    const at::Tensor y = rowsWithSpecials(37 * 3 * 2, d, 21).reshape({37, 3, 2, d});
    const at::Tensor qn = randomTensor({d}, at::kFloat, 22), kn = randomTensor({d}, at::kBFloat16, 23);
    const at::Tensor angles = randomTensor({37, half}, at::kFloat, 24) * 3;
    const at::Tensor c = angles.cos().to(at::kBFloat16), s = angles.sin().to(at::kBFloat16);
    fixtures::forEachCpuClass([&](core::CpuClass) {
      auto [q, k, v] = h3::fusedQKV(y, qn, kn);
      auto [rq, rk] = h3::compiledRope(q, k, c, s);
      auto [fq, fk, fv] = h3::fusedQKVRope(y, qn, kn, c, s);
      EXPECT_TRUE(sameValues(fq, rq) && sameValues(fk, rk) && sameValues(fv, v)) << d;
    });
  }
}
