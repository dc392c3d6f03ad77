/*
 * Compares the norm and rotary kernels in core with the same formulas written in ATen, and with
 * themselves across storage types and CPU classes. Comparisons with ATen allow a small tolerance,
 * while those between classes or between bfloat16 and float32 paths demand equal bits.
 */
#include "Fixtures/ForEachCpuClass.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Norms, RmsNormMatchesFloat32FormulaInEveryDtype) {
  at::manual_seed(1);
  const at::Tensor x = at::randn({3, 5, 67}) * 3;
  const at::Tensor w = at::randn({67});
  const at::Tensor want = x * at::rsqrt(x.pow(2).mean(-1, true) + 1e-6) * w;
  for (auto dt : {at::kFloat, at::kBFloat16, at::kHalf}) {
    const at::Tensor xin = x.to(dt);
    // The reference starts from the input already rounded to dt, so the loss from that conversion
    // does not count as an error of the kernel.
    const at::Tensor ref = xin.to(at::kFloat) * at::rsqrt(xin.to(at::kFloat).pow(2).mean(-1, true) + 1e-6) * w;
    const at::Tensor got = core::rmsNorm(xin, w.to(dt), 1e-6f);
    EXPECT_EQ(got.scalar_type(), dt);
    const float tol = dt == at::kFloat ? 1e-5f : 2e-2f;
    // The tolerance grows with the largest output, and the added 1 keeps it from vanishing when
    // outputs are small.
    EXPECT_LT((got.to(at::kFloat) - ref).abs().max().item<float>(), tol * (1 + ref.abs().max().item<float>()));
  }
  // An undefined tensor means no weight; multiplying by w afterwards has to give the weighted
  // result.
  EXPECT_LT((core::rmsNorm(x, at::Tensor(), 1e-6f) * w - want).abs().max().item<float>(), 1e-4f);
}

// Callers with bfloat16 rows may norm them directly instead of through float32 copies: the sums,
// scale and weight run in float32 either way and the one rounding is the same.
TEST(Norms, RmsNormOfBfloat16RowsIsTheFloat32NormRounded) {
  at::manual_seed(3);
  for (int64_t width : {int64_t{6144}, int64_t{100}, int64_t{7}}) {
    const at::Tensor x = (at::randn({9, width}) * 5).to(at::kBFloat16);
    const at::Tensor w = at::randn({width});
    EXPECT_TRUE(at::equal(core::rmsNorm(x, w, 1e-6f), core::rmsNorm(x.to(at::kFloat), w, 1e-6f).to(at::kBFloat16)))
        << width;
  }
}

// The vector rows of every CPU class here keep the portable rows' bits: widths below one vector,
// with and without a scalar tail, in every storage type, with and without weights.
TEST(Norms, EveryClassGivesThePortableRowsBits) {
  at::manual_seed(4);
  for (int64_t width : {int64_t{7}, int64_t{67}, int64_t{128}, int64_t{6150}}) {
    // Each row gets its own magnitude through the exp factor, and the shift by 0.5 keeps the mean
    // that layerNorm subtracts away from zero.
    const at::Tensor x = at::randn({5, width}) * at::exp(at::randn({5, 1}) * 2) + 0.5;
    const at::Tensor w = at::randn({width}), b = at::randn({width});
    for (auto dt : {at::kFloat, at::kBFloat16, at::kHalf}) {
      const at::Tensor xd = x.to(dt);
      // The position in this list is the "op" number in a failure message: 0 and 1 are rmsNorm
      // with and without weight, 2 to 4 are layerNorm with both, with bias only and with neither.
      auto all = [&] {
        return std::vector<at::Tensor>{core::rmsNorm(xd, w, 1e-6f), core::rmsNorm(xd, {}, 1e-6f),
                                       core::layerNorm(xd, w, b, 1e-5f), core::layerNorm(xd, {}, b, 1e-5f),
                                       core::layerNorm(xd, {}, {}, 1e-5f)};
      };
      std::vector<at::Tensor> portable;
      {
        // The ceiling is held for this block alone, so the baseline comes from the portable rows
        // and the loop over classes starts after it ends.
        const core::CpuClassCeiling lowest(core::CpuClass::portable);
        portable = all();
      }
      fixtures::forEachCpuClass([&](core::CpuClass) {
        const auto got = all();
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_TRUE(at::equal(got[i], portable[i])) << "width " << width << " " << c10::toString(dt) << " op " << i;
        }
      });
    }
  }
}

TEST(Norms, LayerNormWithAndWithoutAffine) {
  at::manual_seed(2);
  const at::Tensor x = at::randn({4, 33}) + 2;
  const at::Tensor w = at::randn({33}), b = at::randn({33});
  // ATen supplies the unweighted norm; weight and bias are then applied by hand, multiplication
  // first.
  const at::Tensor plain = at::layer_norm(x, {33}, {}, {}, 1e-5);
  EXPECT_LT((core::layerNorm(x, {}, {}, 1e-5f) - plain).abs().max().item<float>(), 1e-5f);
  EXPECT_LT((core::layerNorm(x, w, b, 1e-5f) - (plain * w + b)).abs().max().item<float>(), 1e-5f);
}

TEST(Norms, RejectWrongWeightLength) {
  EXPECT_THROW(core::rmsNorm(at::ones({2, 8}), at::ones({7}), 1e-6f), std::invalid_argument);
  // A bias is checked even when no weight is given. The last call fails for its integer input, not
  // for a length.
  EXPECT_THROW(core::layerNorm(at::ones({2, 8}), {}, at::ones({9}), 1e-6f), std::invalid_argument);
  EXPECT_THROW(core::rmsNorm(at::ones({2, 8}, at::kInt), {}, 1e-6f), std::invalid_argument);
}

TEST(Rope, RotateHalfPartialAndInterleavedForms) {
  at::manual_seed(4);
  const at::Tensor x = at::randn({5, 2, 8});
  // The table has one row per position and dim / 2 = 2 columns. Position 3 at frequency 1 has the
  // angle 3 * 0.01 = 0.03.
  const auto [c, s] = core::ropeTable(at::arange(5, at::kFloat), 4, 10000.0f);
  // Partial: first 4 channels rotate in halves (0,2) and (1,3); the rest pass through.
  const at::Tensor y = core::ropeRotateHalf(x, c.unsqueeze(1), s.unsqueeze(1), 4);
  // The extra axis turns [5, 2] into [5, 1, 2], which broadcasts over the middle dimension of x,
  // so both entries at a position turn by the same angles.
  const at::Tensor c1 = c.unsqueeze(1), s1 = s.unsqueeze(1);
  const at::Tensor x1 = x.narrow(-1, 0, 2), x2 = x.narrow(-1, 2, 2);
  const at::Tensor want = at::cat({x1 * c1 - x2 * s1, x2 * c1 + x1 * s1, x.narrow(-1, 4, 4)}, -1);
  EXPECT_LT((y - want).abs().max().item<float>(), 1e-6f);
  // Interleaved: pairs (0,1), (2,3) rotate by angles 0 and 1 of the table.
  const at::Tensor xi = x.narrow(-1, 0, 4);
  const at::Tensor yi = core::ropeInterleaved(xi, c1, s1);
  // Only the first pair is checked here: channels 0 and 1 are its two coordinates, and both use
  // column 0 of the table.
  const at::Tensor e = xi.narrow(-1, 0, 1), o = xi.narrow(-1, 1, 1);
  EXPECT_LT((yi.narrow(-1, 0, 1) - (e * c1.narrow(-1, 0, 1) - o * s1.narrow(-1, 0, 1))).abs().max().item<float>(), 1e-6f);
  EXPECT_LT((yi.narrow(-1, 1, 1) - (e * s1.narrow(-1, 0, 1) + o * c1.narrow(-1, 0, 1))).abs().max().item<float>(), 1e-6f);
  // Table: position 3, frequency 1 of 2 is 3 * 10000^(-1/2).
  EXPECT_FLOAT_EQ(c[3][1].item<float>(), cosf(3.0f * (1.0f / powf(10000.0f, 0.5f))));
}

}  // namespace
