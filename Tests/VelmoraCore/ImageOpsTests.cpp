// The operations of the image decoders: channel-last convolution (whole and in row stripes),
// nearest upsampling and the convolution of an upsampled input, the fused group norm and chunked
// single-head attention; the 16-bit storage detour of each CPU class, the channel-first
// convolution and group norm.
#include "Fixtures/ForEachCpuClass.hpp"
#include "VelmoraCore/Compute/ChannelGroupNorm.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/Convolution.hpp"
#include "VelmoraCore/Compute/StorageCompute.hpp"

#include <gtest/gtest.h>

namespace {

// Takes the input as [N, H, W, C] and the weight as [out, kH, kW, in]; the same permutation makes
// both channel-first. Padding by k / 2 at stride 1 keeps height and width for the odd kernels used
// here: k = 3 pads by 1, so 9 x 7 stays 9 x 7.
at::Tensor referenceConv(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b) {
  const int64_t pad = w.size(1) / 2;
  return at::conv2d(x.permute({0, 3, 1, 2}), w.permute({0, 3, 1, 2}), b, {1, 1}, {pad, pad}).permute({0, 2, 3, 1});
}

// Both sides are widened first, so the difference itself is not rounded to 16 bits. A NaN carries
// through max and makes each EXPECT_LT on the result fail.
float maxDiff(const at::Tensor& a, const at::Tensor& b) {
  return (a.to(at::kFloat) - b.to(at::kFloat)).abs().max().item<float>();
}

TEST(ImageOps, ConvolutionWholeAndStripedMatchTheReference) {
  at::manual_seed(3);
  const at::Tensor x = at::randn({1, 9, 7, 5});
  for (int64_t k : {1, 3}) {
    const at::Tensor w = at::randn({4, k, k, 5}), b = at::randn({4});
    const at::Tensor want = referenceConv(x, w, b);
    // Input values times kernel positions: 315 for k = 1 and 2835 for k = 3. Dividing by the 9
    // rows gives the work of one row. With k = 3 a stripe needs a neighbouring row beyond each
    // inner edge, so a wrong overlap would show at the seams.
    const int64_t work = 9 * 7 * 5 * k * k;
    // Below the limit, just above it (two stripes), and one row per stripe.
    for (int64_t limit : {work, work - 1, work / 9, int64_t{1}}) {
      const at::Tensor got = core::conv2dChannelsLast(x, w, b, limit);
      ASSERT_EQ(got.sizes(), want.sizes());
      EXPECT_LT(maxDiff(got, want), 1e-4f) << "k " << k << " limit " << limit;
    }
  }
  const at::Tensor w = at::randn({4, 3, 3, 5}), b = at::randn({4});
  for (auto dt : {at::kBFloat16, at::kHalf}) {
    fixtures::forEachCpuClass([&](core::CpuClass) {
      // One row here costs 7 * 5 * 9 = 315, far above the limit of 10, so the 16-bit types also
      // run one row at a time.
      const at::Tensor got = core::conv2dChannelsLast(x.to(dt), w.to(dt), b.to(dt), 10);
      EXPECT_EQ(got.scalar_type(), dt);
      // The reference starts from the operands already rounded to 16 bits, so the tolerance covers
      // the computation and the result, not the loss in the inputs.
      EXPECT_LT(maxDiff(got, referenceConv(x.to(dt).to(at::kFloat), w.to(dt).to(at::kFloat), b.to(dt).to(at::kFloat))),
                0.1f);
    });
  }
  // The weight expects 6 input channels and the input has 5.
  EXPECT_THROW(core::conv2dChannelsLast(x, at::randn({4, 3, 3, 6}), b), std::invalid_argument);
}

TEST(ImageOps, NearestUpsamplingRepeatsEachPixelTwiceEachWay) {
  // The 12 values are all different, so a pixel or channel taken from the wrong place cannot go
  // unseen.
  const at::Tensor x = at::arange(12, at::kFloat).reshape({1, 2, 3, 2});
  const at::Tensor y = core::upsampleNearest2x(x);
  ASSERT_EQ(y.sizes(), (std::vector<int64_t>{1, 4, 6, 2}));
  // Integer division maps output rows 0 and 1 to input row 0, and rows 2 and 3 to row 1; columns
  // work the same way.
  for (int64_t r = 0; r < 4; ++r)
    for (int64_t c = 0; c < 6; ++c) EXPECT_TRUE(at::equal(y[0][r][c], x[0][r / 2][c / 2]));
}

TEST(ImageOps, UpsampledConvolutionInStripesMatchesTheWholeUpsampledInput) {
  at::manual_seed(8);
  const at::Tensor x = at::randn({1, 5, 4, 6});
  for (int64_t k : {1, 3, 5}) {
    const at::Tensor w = at::randn({3, k, k, 6}), b = at::randn({3});
    const at::Tensor want = referenceConv(core::upsampleNearest2x(x), w, b);
    // Work is counted on the upsampled size, 10 x 8, not the stored 5 x 4: one output row costs 48
    // * k * k, or 432 for k = 3. A stripe that starts on an odd row begins at the second copy of
    // an input row, so its offset into the doubled rows must be kept.
    const int64_t work = 10 * 8 * 6 * k * k, row = work / 10;
    // One stripe, 7 + 3 rows, stripes of 3 rows starting on odd rows, one row per stripe.
    for (int64_t limit : {work, 7 * row, 3 * row, int64_t{1}}) {
      const at::Tensor got = core::conv2dUpsampled2xChannelsLast(x, w, b, limit);
      ASSERT_EQ(got.sizes(), want.sizes());
      EXPECT_LT(maxDiff(got, want), 1e-4f) << "k " << k << " limit " << limit;
    }
  }
  const at::Tensor xb = x.to(at::kBFloat16), w = at::randn({3, 3, 3, 6}).to(at::kBFloat16), b = at::randn({3}).to(at::kBFloat16);
  const at::Tensor got = core::conv2dUpsampled2xChannelsLast(xb, w, b, 1);
  EXPECT_EQ(got.scalar_type(), at::kBFloat16);
  // One-row stripes against the two separate operations in the same type. The tolerance allows for
  // bfloat16 rounding.
  EXPECT_LT(maxDiff(got, core::conv2dChannelsLast(core::upsampleNearest2x(xb), w, b)), 0.1f);
}

TEST(ImageOps, GroupNormMatchesTheTwoPassFormulaWithAndWithoutSiLU) {
  at::manual_seed(5);
  // A large offset: a one-pass E[x^2] - mean^2 variance would lose the spread in float32.
  const at::Tensor x = at::randn({2, 5, 3, 64}) * 0.01 + 30;
  const at::Tensor w = at::randn({64}), b = at::randn({64});
  const at::Tensor nchw = x.permute({0, 3, 1, 2}).to(at::kDouble);
  // 32 groups over 64 channels, so 2 channels share each mean and variance. It runs in float64
  // without weight or bias; these are applied after the channels are last again, where they
  // broadcast directly.
  const at::Tensor norm = at::group_norm(nchw, 32, {}, {}, 1e-6).permute({0, 2, 3, 1});
  const at::Tensor affine = norm * w.to(at::kDouble) + b.to(at::kDouble);
  EXPECT_LT(maxDiff(core::groupNorm(x, w, b, 32, 1e-6f, false), affine), 2e-3f);
  EXPECT_LT(maxDiff(core::groupNorm(x, w, b, 32, 1e-6f, true), at::silu(affine)), 2e-3f);
  // The offset is taken off and the spread scaled up before rounding, because float16 values near
  // 30 lie 2^-6, about 0.016, apart, which is more than the spread of 0.01.
  const at::Tensor half = core::groupNorm(((x - 30) * 100).to(at::kHalf), w.to(at::kHalf), b.to(at::kHalf), 32, 1e-6f, true);
  EXPECT_EQ(half.scalar_type(), at::kHalf);
  EXPECT_LT(maxDiff(half, at::silu(at::group_norm((((x - 30) * 100).to(at::kHalf)).to(at::kFloat).permute({0, 3, 1, 2}), 32, {}, {}, 1e-6)
                                       .permute({0, 2, 3, 1}) * w + b)),
            0.05f);
  // 40 channels do not divide into 32 groups.
  EXPECT_THROW(core::groupNorm(at::ones({1, 2, 2, 40}), at::ones({40}), at::ones({40}), 32, 1e-6f, false),
               std::invalid_argument);
  // The vector loops of every class keep the portable loops' bits, channel counts with a tail.
  for (int64_t c : {int64_t{64}, int64_t{96}, int64_t{100}}) {
    const at::Tensor xc = at::randn({1, 7, 9, c}) * 3 + 1, wc = at::randn({c}), bc = at::randn({c});
    for (auto dt : {at::kFloat, at::kBFloat16, at::kHalf}) {
      for (bool silu : {false, true}) {
        at::Tensor portable;
        {
          // The ceiling holds only within this block, so the loop over the classes below is not
          // limited to the portable one.
          const core::CpuClassCeiling lowest(core::CpuClass::portable);
          portable = core::groupNorm(xc.to(dt), wc.to(dt), bc.to(dt), c == 100 ? 20 : 32, 1e-6f, silu);
        }
        fixtures::forEachCpuClass([&](core::CpuClass) {
          // 32 does not divide 100, so that count uses 20 groups of 5 channels; 64 and 96 channels
          // give groups of 2 and 3.
          EXPECT_TRUE(at::equal(core::groupNorm(xc.to(dt), wc.to(dt), bc.to(dt), c == 100 ? 20 : 32, 1e-6f, silu), portable))
              << c << " " << c10::toString(dt) << " " << silu;
        });
      }
    }
  }
}

// Float16 always, and bfloat16 below the AVX-512 BF16 class or where ATen lacks it (an emulated
// class), compute in float32: one operation so computed rounds its float32 result once, as the
// 16-bit kernels would.
TEST(StorageCompute, SixteenBitTypesTakeTheirClasssDetour) {
  const at::Tensor a = at::randn({6, 5}), b = at::randn({5, 3});
  fixtures::forEachCpuClass([&](core::CpuClass c) {
    // bfloat16 stays native only if the machine itself is of this class; a class that is merely
    // set on other hardware still widens.
    const bool native = c == core::CpuClass::avx512Bf16 && core::hardwareCpuClass() == c;
    EXPECT_EQ(core::computeType(at::kHalf), at::kFloat);
    EXPECT_EQ(core::computeType(at::kBFloat16), native ? at::kBFloat16 : at::kFloat);
    EXPECT_EQ(core::computeType(at::kFloat), at::kFloat);
    for (auto dt : {at::kHalf, at::kBFloat16}) {
      const bool widened = core::computeType(dt) == at::kFloat;
      // The callback sees its inputs in the compute type, and the result comes back in the storage
      // type, so the callback needs no conversions of its own.
      const at::Tensor y = core::storageCompute({a.to(dt), b.to(dt)}, [&](const std::vector<at::Tensor>& in) {
        EXPECT_EQ(in[0].scalar_type(), widened ? at::kFloat : dt);
        return at::matmul(in[0], in[1]);
      });
      EXPECT_EQ(y.scalar_type(), dt);
      // Bits are compared only on the widened path. On the native path the kernel does its own
      // rounding, so only the result type is checked.
      if (widened) EXPECT_TRUE(at::equal(y, at::matmul(a.to(dt).to(at::kFloat), b.to(dt).to(at::kFloat)).to(dt)));
    }
    // float32 operands come back as float32.
    EXPECT_EQ(core::storageCompute({a}, [](const auto& in) { return in[0] * 2; }).scalar_type(), at::kFloat);
  });
}

// Channel-first convolutions of one frame, of several and of images, through oneDNN: the values
// of ATen's own convolution, and 16-bit storage as the float32 convolution rounded once.
TEST(Convolution, ChannelFirstShapesMatchAtensConvolutionInEveryStorageType) {
  at::manual_seed(8);
  struct Case {
    std::vector<int64_t> x, w, stride, padding;
    int64_t groups;
  };
  // In order: one frame with a kernel of depth 1; five frames at stride 2, which give (5 - 3) / 2
  // + 1 = 2 frames of 5 x 4; four groups of one channel, so the weight's second axis is 4 / 4 = 1;
  // and a 1 x 1 kernel.
  const Case cases[] = {{{1, 6, 1, 20, 18}, {4, 6, 1, 3, 3}, {1, 1, 1}, {0, 1, 1}, 1},
                        {{1, 6, 5, 11, 9}, {4, 6, 3, 3, 3}, {2, 2, 2}, {0, 0, 0}, 1},
                        {{2, 4, 9, 7}, {4, 1, 3, 3}, {1, 1}, {1, 1}, 4},
                        {{1, 3, 16, 16}, {8, 3, 1, 1}, {1, 1}, {0, 0}, 1}};
  for (const auto& c : cases) {
    const at::Tensor x = at::randn(c.x), w = at::randn(c.w), b = at::randn({c.w[0]});
    // ATen is given a dilation of 1 and an output padding of 0 on each axis; the call below leaves
    // its sixth argument empty and must still match.
    const at::Tensor want = at::convolution(x, w, b, c.stride, c.padding, std::vector<int64_t>(c.stride.size(), 1),
                                            false, std::vector<int64_t>(c.stride.size(), 0), c.groups);
    const at::Tensor got = core::convolution(x, w, b, c.stride, c.padding, {}, c.groups);
    ASSERT_EQ(got.sizes(), want.sizes());
    // The tolerance grows with the largest expected value, since float32 error scales with the
    // size of the sums.
    EXPECT_LT(maxDiff(got, want), 1e-4f * (1 + want.abs().max().item<float>()));
    // The same shapes without a bias, passed as an undefined tensor.
    const at::Tensor plain = at::convolution(x, w, {}, c.stride, c.padding, std::vector<int64_t>(c.stride.size(), 1),
                                             false, std::vector<int64_t>(c.stride.size(), 0), c.groups);
    EXPECT_LT(maxDiff(core::convolution(x, w, {}, c.stride, c.padding, {}, c.groups), plain),
              1e-4f * (1 + plain.abs().max().item<float>()));
    for (auto dt : {at::kHalf, at::kBFloat16}) {
      fixtures::forEachCpuClass([&](core::CpuClass) {
        const at::Tensor y = core::convolution(x.to(dt), w.to(dt), b.to(dt), c.stride, c.padding, {}, c.groups);
        EXPECT_EQ(y.scalar_type(), dt);
        // Equal bits are required only where the type is computed in float32; elsewhere just the
        // result type is checked.
        if (core::computeType(dt) == at::kFloat) {
          const at::Tensor wide = core::convolution(x.to(dt).to(at::kFloat), w.to(dt).to(at::kFloat),
                                                    b.to(dt).to(at::kFloat), c.stride, c.padding, {}, c.groups);
          EXPECT_TRUE(at::equal(y, wide.to(dt)));
        }
      });
    }
  }
  // A four-axis input with a three-axis weight is refused.
  EXPECT_THROW(core::convolution(at::randn({1, 2, 5, 5}), at::randn({2, 2, 3}), {}, {1, 1}, {0, 0}), std::invalid_argument);
}

// The channel-first group norm against float64, statistics per frame; the same bits on every
// class; the fused SiLU equal to the SiLU after the norm.
TEST(ChannelGroupNorm, MatchesFloat64PerFrameAndKeepsItsBitsOnEveryClass) {
  at::manual_seed(9);
  // An offset: a one-pass E[x^2] - mean^2 variance would lose the spread in float32.
  const int64_t b = 2, c = 64, frames = 3, positions = 37;
  const at::Tensor x = at::randn({b, c, frames, positions}) * 3 + 20;
  const at::Tensor w = at::randn({c}), bias = at::randn({c});
  // Splits the channels into 32 groups of 2 and keeps frames as an axis of their own. Reducing
  // axes 2 and 4 then takes each mean and variance over 2 * 37 = 74 values of one frame, so frames
  // do not mix.
  const at::Tensor g = x.to(at::kDouble).reshape({b, 32, c / 32, frames, positions});
  const at::Tensor mean = g.mean({2, 4}, true), var = (g - mean).pow(2).mean({2, 4}, true);
  const at::Tensor want = (((g - mean) / (var + 1e-6).sqrt()).reshape(x.sizes()) * w.view({1, c, 1, 1}).to(at::kDouble) +
                           bias.view({1, c, 1, 1}).to(at::kDouble));
  for (auto dt : {at::kFloat, at::kBFloat16, at::kHalf}) {
    const at::Tensor xd = x.to(dt);
    std::vector<at::Tensor> portable;
    // Gives four results: the norm in float32, the norm with fused SiLU, SiLU applied afterwards
    // to the float32 norm, and the norm in dt. Entries 1 and 2 must agree, and entry 3 must be
    // entry 0 rounded once.
    auto all = [&] {
      const at::Tensor n = core::channelGroupNorm(xd, w, bias, 32, 1e-6f, core::NormActivation::none, at::kFloat);
      return std::vector<at::Tensor>{
          n, core::channelGroupNorm(xd, w, bias, 32, 1e-6f, core::NormActivation::silu, dt), core::siluRounded(n, dt),
          core::channelGroupNorm(xd, w, bias, 32, 1e-6f, core::NormActivation::none, dt)};
    };
    {
      // The ceiling ends with this block, so the later loop can reach the higher classes.
      const core::CpuClassCeiling lowest(core::CpuClass::portable);
      portable = all();
    }
    // For 16-bit input the values are the rounded ones, but mean and variance still come from the
    // unrounded x. Near 20 bfloat16 steps are 0.125 wide, hence the looser limit of 0.1 below.
    const at::Tensor wantHere = dt == at::kFloat ? want : (((xd.to(at::kDouble).reshape(g.sizes()) - mean) /
                                                          (var + 1e-6).sqrt()).reshape(x.sizes()) *
                                                          w.view({1, c, 1, 1}).to(at::kDouble) +
                                                          bias.view({1, c, 1, 1}).to(at::kDouble));
    EXPECT_LT(maxDiff(portable[0], wantHere), dt == at::kFloat ? 1e-4f : 0.1f) << c10::toString(dt);
    EXPECT_TRUE(at::equal(portable[1], portable[2])) << c10::toString(dt);
    EXPECT_TRUE(at::equal(portable[3], portable[0].to(dt))) << c10::toString(dt);
    const at::Tensor z = portable[0].to(dt).to(at::kFloat);
    // Compares with SiLU written out as z / (1 + exp(-z)), so the fused and separate forms cannot
    // agree on a wrong function. z is rounded to dt first, which the tolerance allows for.
    EXPECT_LT(maxDiff(portable[1], z / (1 + at::exp(-z))), 0.02f) << c10::toString(dt);
    fixtures::forEachCpuClass([&](core::CpuClass) {
      const auto got = all();
      // The index in the message tells which of the four results differs from the portable one.
      for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(at::equal(got[i], portable[i])) << c10::toString(dt) << " " << i;
    });
  }
  EXPECT_THROW(core::channelGroupNorm(at::ones({1, 40, 1, 4}), at::ones({40}), at::ones({40}), 32, 1e-6f,
                                      core::NormActivation::none, at::kFloat),
               std::invalid_argument);
}

TEST(ImageOps, AttentionInChunksEqualsOneSoftmaxOverAllRows) {
  at::manual_seed(6);
  const int64_t rows = 4097, width = 32;
  const at::Tensor q = at::randn({rows, width}), k = at::randn({rows, width}), v = at::randn({rows, width});
  // The scores are divided by the square root of the width, 32. Softmax normalises each query row
  // by itself, so cutting the queries into chunks leaves the result the same up to rounding.
  const at::Tensor want = at::softmax(at::matmul(q, k.t()) / std::sqrt(32.0), -1).matmul(v);
  EXPECT_LT(maxDiff(core::singleHeadAttention(q, k, v), want), 1e-4f);  // chunks of 4096 and 1
  // Five queries in chunks of 2, 2 and 1, each still attending to all 4097 keys.
  EXPECT_LT(maxDiff(core::singleHeadAttention(q.narrow(0, 0, 5), k, v, 2), want.narrow(0, 0, 5)), 1e-4f);
  // A chunk of 0 rows would never advance, so it is refused.
  EXPECT_THROW(core::singleHeadAttention(q, k, v, 0), std::invalid_argument);
}

}  // namespace
