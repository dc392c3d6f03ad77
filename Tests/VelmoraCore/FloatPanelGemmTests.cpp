/*
 * Checks floatPanelGemm, the product of an input with a weight decoded row by row, and demands
 * equal bits, not close values. The expected result comes from decodeAll, which expands the weight
 * to float32, then fusedSums, which forms the raw sums, then finished, which applies scale, bias
 * and output dtype. That path decodes through the same WeightRows object as the kernel, so a
 * decoder error would cancel out there; a separate test therefore holds the decoders against the
 * layers' own weights. The products run once per CPU class that serves the panels, and random
 * operands are drawn after a fixed seed.
 */
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/FloatPanelGemm.hpp"
#include "VelmoraCore/Compute/Int8Dequantize.hpp"
#include "VelmoraCore/Compute/WeightRows.hpp"
#include "VelmoraCore/Fp8Linear.hpp"
#include "VelmoraCore/Nvfp4Linear.hpp"

#include "Fixtures/ForEachCpuClass.hpp"

#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

namespace {

using core::detail::PanelFinish;
using core::detail::WeightRows;

// The classes here whose products take the panels: each runs its own lanes.
template <typename Body>
void forEachPanelClass(Body&& body) {
  // floatPanelsServe is asked inside the callback because its answer belongs to the class in force
  // at that moment. A class that does not serve the panels is passed over without a failure.
  fixtures::forEachCpuClass([&](core::CpuClass) {
    if (core::floatPanelsServe()) body();
  });
}

// Every row of the weight as the decoder gives it, [N, K] float32.
at::Tensor decodeAll(const WeightRows& w) {
  // The matrix is contiguous, so row n starts at element n * cols: with 7 columns, row 2 is
  // written from element 14.
  at::Tensor out = at::empty({w.rows(), w.cols()});
  std::vector<float> a, b;
  for (int64_t n = 0; n < w.rows(); ++n) w.decode(n, out.data_ptr<float>() + n * w.cols(), a, b);
  return out;
}

// Each output's sum as the kernel forms it at every width: one fused multiply-add per step in K
// order, from zero.
at::Tensor fusedSums(const at::Tensor& x, const WeightRows& w) {
  // Widening bfloat16 or float16 to float32 is exact, so the reference sees the same input values
  // as the kernel. The loops below index raw memory as i * k + s, which holds only for a
  // contiguous array.
  const at::Tensor a = x.to(at::kFloat).contiguous(), wd = decodeAll(w);
  const int64_t m = a.size(0), n = wd.size(0), k = a.size(1);
  at::Tensor sums = at::empty({m, n});
  const float *ap = a.data_ptr<float>(), *wp = wd.data_ptr<float>();
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = 0; j < n; ++j) {
      float acc = 0.0f;
      // std::fma rounds once per step. A separate multiply and add would round twice, and another
      // order of s would round different partial sums, so either could change the last bits.
      for (int64_t s = 0; s < k; ++s) acc = std::fma(ap[i * k + s], wp[j * k + s], acc);
      sums.data_ptr<float>()[i * n + j] = acc;
    }
  }
  return sums;
}

// The sums through the finish.
at::Tensor finished(const at::Tensor& sums, const PanelFinish& f) {
  // The chain rounds after every operation, the other path only once at the end. Take a sum of 1 +
  // 2^-8, a bias of 2^-8 and no scale: the chain rounds the sum to 1, then 1 + 2^-8 to 1 again,
  // while the single rounding gives 1 + 2^-7. Scale must come before bias.
  if (f.bf16Chain) {
    at::Tensor y = sums.to(at::kBFloat16);
    if (f.outScale.defined()) y = y * f.outScale;
    if (f.bias.defined()) y = y + f.bias;
    return y;
  }
  // The bias is widened and added in float32, whatever type it is stored in. outScale is not read
  // on this path.
  return (f.bias.defined() ? sums + f.bias.to(at::kFloat) : sums).to(f.dtype);
}

// The upper bound of randint is exclusive, so the codes cover the whole int8 range, -128 to 127.
at::Tensor int8Codes(int64_t n, int64_t k) { return at::randint(-128, 128, {n, k}, at::kInt).to(at::kChar); }

// The weight forms, each against a shape of its own.
struct Form {
  const char* name;
  // Draws new random values on each call, so the kernel and the reference must share one returned
  // object.
  std::function<std::unique_ptr<WeightRows>(int64_t n, int64_t k)> make;
};

const Form kForms[] = {
    {"bfloat16", [](int64_t n, int64_t k) { return std::make_unique<core::detail::Float16Rows>(at::randn({n, k}).to(at::kBFloat16)); }},
    {"float16", [](int64_t n, int64_t k) { return std::make_unique<core::detail::Float16Rows>(at::randn({n, k}).to(at::kHalf)); }},
    {"int8 codes", [](int64_t n, int64_t k) {
       // Signed codes (the false), with no scale tensor and group 0.
       return std::make_unique<core::detail::Int8Rows>(int8Codes(n, k), false, at::Tensor(), 0, at::kFloat);
     }},
    {"offset codes", [](int64_t n, int64_t k) {
       // The true marks codes stored with an offset of 128, as unsigned bytes from 0 to 255.
       return std::make_unique<core::detail::Int8Rows>(at::randint(0, 256, {n, k}, at::kInt).to(at::kByte), true,
                                                       at::Tensor(), 0, at::kFloat);
     }},
    {"scaled rotated codes in bfloat16", [](int64_t n, int64_t k) {
       // Int8Rows refuses a group that does not divide K, so the largest fitting one is taken. Of
       // the K values in kShapes, 16 and 528 get group 16, while 1, 7, 33 and 260 get 0. The
       // scales stay between 0.001 and 0.011, away from zero.
       const int64_t group = k % 64 == 0 ? 64 : k % 16 == 0 ? 16 : 0;
       return std::make_unique<core::detail::Int8Rows>(int8Codes(n, k), false, at::rand({n}) * 0.01 + 0.001, group,
                                                       at::kBFloat16);
     }},
    {"float8", [](int64_t n, int64_t k) {
       // Codes run from 0 to 0x7E. The products are compared with at::equal, which fails wherever
       // both sides hold NaN; the decoder test draws all 256 codes and treats NaN apart.
       return std::make_unique<core::detail::Fp8Rows>(at::randint(0, 0x7F, {n, k}, at::kInt).to(at::kByte), 0.013f,
                                                      at::kBFloat16);
     }},
};

struct Shape {
  // m input rows, n outputs per row, k steps in each sum.
  int64_t m, n, k;
};

// Partial micro tiles and tiles at both widths, several row tasks and tile blocks, K past whole
// transposes and across the step blocks.
const Shape kShapes[] = {{1, 1, 1}, {5, 15, 7}, {7, 70, 16}, {13, 130, 260}, {200, 65, 33}, {40, 140, 528}};

// Crosses 6 shapes, 6 weight forms, 3 input types and 4 finishes, so each serving class runs 432
// products. The trace names form and shape, and the failure message adds the two dtypes.
TEST(FloatPanelGemm, EveryFormAndFinishIsTheFusedSumInKOrderBitForBit) {
  at::manual_seed(41);
  forEachPanelClass([&] {
    for (const Shape& s : kShapes) {
      for (const Form& form : kForms) {
        SCOPED_TRACE(std::string(form.name) + " " + std::to_string(s.m) + "x" + std::to_string(s.n) + "x" +
                     std::to_string(s.k));
        const auto w = form.make(s.n, s.k);
        const at::Tensor bias = at::randn({s.n});
        // The bias comes both in the output's own type and, for float16, still in float32. The
        // last finish alone takes the rounding chain, with scales from 0.5 to 1.5.
        const PanelFinish finishes[] = {
            {at::kFloat, at::Tensor(), false, at::Tensor()},
            {at::kBFloat16, bias.to(at::kBFloat16), false, at::Tensor()},
            {at::kHalf, bias, false, at::Tensor()},
            {at::kBFloat16, bias.to(at::kBFloat16), true, (at::rand({s.n}) + 0.5).to(at::kBFloat16)},
        };
        for (const at::ScalarType xt : {at::kFloat, at::kBFloat16, at::kHalf}) {
          const at::Tensor x = at::randn({s.m, s.k}).to(xt);
          // The sums do not depend on the finish, so they are formed once per input type, and
          // finished leaves them unchanged for the next finish.
          const at::Tensor sums = fusedSums(x, *w);
          for (const PanelFinish& f : finishes) {
            const at::Tensor y = core::detail::floatPanelGemm(x, *w, f);
            EXPECT_TRUE(at::equal(y, finished(sums, f))) << c10::toString(xt) << " into " << c10::toString(f.dtype);
          }
        }
      }
    }
  });
}

// The decoders give their layers' weights bit for bit: dequantizeRows for int8 codes (scaled,
// rotated in every group, rounded to each dtype), Fp8Linear::weight and Nvfp4Linear::weight.
TEST(FloatPanelGemm, DecodersGiveTheLayersWeightsBitForBit) {
  at::manual_seed(42);
  forEachPanelClass([&] {
    // 512 columns divide evenly by 4, 16, 64 and 256, so each group size below is accepted.
    const at::Tensor codes = int8Codes(70, 512), scale = at::rand({70}) * 0.01 + 0.001;
    for (const int64_t group : {0, 4, 16, 64, 256}) {
      for (const at::ScalarType type : {at::kFloat, at::kBFloat16, at::kHalf}) {
        SCOPED_TRACE("group " + std::to_string(group) + " " + c10::toString(type));
        // decodeAll returns float32, so the layer's rounded weight is widened, which is exact and
        // keeps the comparison bit for bit.
        const at::Tensor want = core::int8::dequantizeRows(codes, scale, group, type).to(at::kFloat);
        EXPECT_TRUE(at::equal(decodeAll(core::detail::Int8Rows(codes, false, scale, group, type)), want));
        // Maps -128 to 0 and 127 to 255. The sum is taken in int because 255 does not fit in int8.
        // Both encodings must decode to the same weight.
        const at::Tensor offset = (codes.to(at::kInt) + 128).to(at::kByte);
        EXPECT_TRUE(at::equal(decodeAll(core::detail::Int8Rows(offset, true, scale, group, type)), want));
      }
    }
    for (const at::ScalarType type : {at::kFloat, at::kBFloat16, at::kHalf}) {
      SCOPED_TRACE(c10::toString(type));
      const at::Tensor fp8 = at::randint(0, 256, {70, 96}, at::kInt).to(at::kByte);
      const core::Fp8Linear f("f", fp8, at::full({1}, 0.0137f), std::nullopt, type);
      const at::Tensor fw = f.weight().to(at::kFloat);
      // The scale is read back from the layer, so both sides multiply by the value the layer
      // holds.
      const at::Tensor fd = decodeAll(core::detail::Fp8Rows(fp8, f.scale().item<float>(), type));
      // at::equal is false where both sides are NaN, so the NaN positions are compared first and
      // the remaining values after NaN is replaced.
      EXPECT_TRUE(at::equal(at::isnan(fd), at::isnan(fw)));
      EXPECT_TRUE(at::equal(at::nan_to_num(fd), at::nan_to_num(fw)));
      const at::Tensor nv = at::randint(0, 256, {256, 64}, at::kInt).to(at::kByte);
      // One block byte goes with 8 code bytes along a row, 64 / 8. The drawn block bytes run from
      // 0x20 to 0x4F.
      const at::Tensor blocks = at::randint(0x20, 0x50, {256, 8}, at::kInt).to(at::kByte);
      const core::Nvfp4Linear v(nv, blocks, at::full({1}, 0.37f), std::nullopt, std::nullopt, type);
      const at::Tensor vd = decodeAll(core::detail::Nvfp4Rows(nv, blocks, v.tensorScale().item<float>(), type));
      EXPECT_TRUE(at::equal(vd, v.weight().to(at::kFloat)));
    }
  });
}

// Each output is one fused chain in K order whichever thread runs its task: the bits do not
// depend on the thread count.
TEST(FloatPanelGemm, EveryThreadCountGivesTheSameBits) {
  at::manual_seed(43);
  forEachPanelClass([&] {
    const int64_t m = 600, n = 1300, k = 300;  // 4 row tasks by 11 or more tile blocks
    const core::detail::Int8Rows w(int8Codes(n, k), false, at::rand({n}) * 0.01, 0, at::kBFloat16);
    // The rounding chain with a bias but no scale, a finish the first test does not run.
    const PanelFinish f{at::kBFloat16, at::randn({n}).to(at::kBFloat16), true, at::Tensor()};
    const at::Tensor x = at::randn({m, k}).to(at::kBFloat16);
    // The thread count outlives this body, so it is saved here and put back at the end; otherwise
    // the next class and later tests would run on 7 threads.
    const int threads = at::get_num_threads();
    at::set_num_threads(1);
    const at::Tensor one = core::detail::floatPanelGemm(x, w, f);
    for (const int t : {3, 5, 7}) {
      at::set_num_threads(t);
      // Which thread takes which task can change from run to run, so each count is tried three
      // times against the single-thread result.
      for (int repeat = 0; repeat < 3; ++repeat) EXPECT_TRUE(at::equal(core::detail::floatPanelGemm(x, w, f), one));
    }
    at::set_num_threads(threads);
  });
}

// A weight that is not finite reaches every output it enters, so that the render's finite check
// sees it; the others keep their values.
TEST(FloatPanelGemm, NonFiniteWeightsReachTheirOutputs) {
  at::manual_seed(44);
  forEachPanelClass([&] {
    const int64_t m = 30, n = 130, k = 256;
    at::Tensor scale = at::rand({n}) * 0.01 + 0.001;
    scale[3] = std::numeric_limits<float>::quiet_NaN();
    scale[70] = std::numeric_limits<float>::infinity();
    // The group equals K, so each row is rotated as one group of 256.
    const core::detail::Int8Rows w(int8Codes(n, k), false, scale, 256, at::kBFloat16);
    const at::Tensor y = core::detail::floatPanelGemm(at::randn({m, k}), w, {}).to(at::kFloat);
    EXPECT_TRUE(at::isnan(y.select(1, 3)).all().item<bool>());
    // An infinite scale can give infinities or NaN, since 0 * inf and inf - inf are NaN, so the
    // check asks only that nothing in the column is finite.
    EXPECT_FALSE(at::isfinite(y.select(1, 70)).any().item<bool>());
    // Counts the finite outputs: 30 * 128 = 3840, so the two bad rows must not spill into any
    // other column.
    EXPECT_EQ(at::isfinite(y).sum().item<int64_t>(), m * (n - 2));
  });
}

TEST(FloatPanelGemm, RefusesOperandsItCannotTake) {
  // A weight of 8 outputs by 16 inputs; each case below breaks one rule against it and names a
  // fragment of the expected message.
  const core::detail::Float16Rows w(at::zeros({8, 16}, at::kBFloat16));
  const at::Tensor x = at::zeros({4, 16});
  struct {
    at::Tensor x;
    PanelFinish f;
    const char* message;
  } cases[] = {
      {x.to(at::kDouble), {}, "must be a two-axis float array"},
      {at::zeros({4, 17}), {}, "for a weight of 8 x 16"},
      {x, {at::kFloat, at::ones({7}), false, at::Tensor()}, "bias [7] for 8 outputs"},
      {x, {at::kFloat, at::Tensor(), true, at::Tensor()}, "output dtype"},
  };
  forEachPanelClass([&] {
    for (const auto& c : cases) {
      try {
        core::detail::floatPanelGemm(c.x, w, c.f);
        // Reached only when the call returns normally. ADD_FAILURE does not stop the loop, so the
        // remaining cases still run.
        ADD_FAILURE() << "no error for " << c.message;
      } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
      }
    }
  });
  // The constructors check their own operands, so these need no CPU class: 40 columns do not
  // divide into groups of 16, and 3 scales do not match 4 rows. The third keeps 8 code bytes per
  // block byte (40 to 5), so its refusal does not come from that ratio.
  EXPECT_THROW(core::detail::Int8Rows(int8Codes(4, 40), false, at::Tensor(), 16, at::kFloat), std::invalid_argument);
  EXPECT_THROW(core::detail::Int8Rows(int8Codes(4, 64), false, at::ones({3}), 0, at::kFloat), std::invalid_argument);
  EXPECT_THROW(core::detail::Nvfp4Rows(at::zeros({128, 40}, at::kByte), at::zeros({128, 5}, at::kByte), 1.0f,
                                       at::kFloat),
               std::invalid_argument);
}

}  // namespace
