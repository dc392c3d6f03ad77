#include "VelmoraCore/ConvRot.hpp"
#include "VelmoraCore/Int8Linear.hpp"
#include "VelmoraCore/Int8MetalH3.hpp"
#include "VelmoraCore/LinearLayer.hpp"
#include "VelmoraCore/LoadError.hpp"

#include "VelmoraCore/Compute/Int8Kernels.hpp"
#include "VelmoraCore/Compute/SwiGLU.hpp"

#include "Fixtures/ForEachCpuClass.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace {

using core::Int8Linear;
using Storage = core::Int8Linear::Storage;

at::Tensor codes(int64_t out, int64_t in) {
  return at::randint(-128, 128, {out, in}, at::kInt).to(at::kChar);
}

TEST(ConvRot, HadamardIsNormalisedSymmetricAndItsOwnInverse) {
  const std::vector<float> h = core::ConvRot::hadamard(16);
  ASSERT_EQ(h.size(), 256u);
  for (float v : h) EXPECT_EQ(std::fabs(v), 0.25f);
  const at::Tensor m = core::ConvRot::hadamardTensor(16);
  EXPECT_TRUE(at::allclose(at::matmul(m, m), at::eye(16), 0, 1e-6));
  EXPECT_TRUE(at::equal(m, m.t()));
  // H_4 is the innermost factor: element (4i + p, 4j + q) = H16/4 (i, j) * H_4 (p, q)
  EXPECT_EQ(h[0 * 16 + 3], -0.25f);
  EXPECT_EQ(h[3 * 16 + 0], -0.25f);
  EXPECT_EQ(h[4 * 16 + 12], h[1 * 16 + 3] * -1.0f * -1.0f);
  for (int64_t bad : {0, 2, 8, 32}) EXPECT_THROW(core::ConvRot::hadamard(bad), std::invalid_argument);
}

TEST(Int8Linear, PackedRequestStandsOnlyForWholeGroups) {
  struct { int64_t out, in; Storage storage; int64_t group; } cases[] = {
      {3072, 4000, Storage::resident, 0}, {3072, 5184, Storage::packed, 64},
      {3072, 5376, Storage::packed, 128}, {3000, 5376, Storage::resident, 0},
  };
  for (const auto& c : cases) {
    const Int8Linear layer("l", at::zeros({c.out, c.in}, at::kChar), at::ones({c.out}), std::nullopt,
                           std::nullopt, Storage::packed, at::kBFloat16, false);
    EXPECT_EQ(layer.storage(), c.storage) << c.out << "x" << c.in;
    EXPECT_EQ(layer.groupSize(), c.group);
  }
}

TEST(Int8Linear, PackedWordHoldsFirstCodeInLowestByte) {
  at::Tensor q = at::zeros({128, 64}, at::kChar);
  q[0][0] = -128; q[0][1] = 0; q[0][2] = 127; q[0][3] = 1;
  const Int8Linear layer("l", q, at::ones({128}), std::nullopt, std::nullopt, Storage::packed, at::kFloat, false);
  const uint32_t word = static_cast<uint32_t>(layer.packedCodes()[0][0].item<int32_t>());
  EXPECT_EQ(word, 0u + 128u * (1u << 8) + 255u * (1u << 16) + 129u * (1u << 24));
  EXPECT_EQ(layer.groupBiases()[0][0].item<float>(), -128.0f);
}

// Every storage and branch against the float32 product of the rotated input with the scaled
// int8 weight, within the rounding of the compute dtype (and w8a8's activation rounding).
TEST(Int8Linear, EveryStorageMatchesItsDequantisedProductAtEveryClass) {
  at::manual_seed(21);
  fixtures::forEachCpuClass([](core::CpuClass) {
  const Storage storages[] = {Storage::resident, Storage::int8, Storage::packed, Storage::w8a8};
  struct Shape { int64_t out, in; std::optional<int64_t> group; } shapes[] = {
      {128, 192, std::nullopt}, {256, 128, 16}, {130, 100, 4}, {128, 256, 64},
  };
  for (const auto& sh : shapes) {
    const at::Tensor q = codes(sh.out, sh.in);
    const at::Tensor scale = at::rand({sh.out, 1}) * 0.01 + 0.001;
    const at::Tensor bias = at::randn({sh.out});
    const at::Tensor w = q.to(at::kFloat) * scale;
    for (auto dt : {at::kFloat, at::kBFloat16, at::kHalf}) {
      for (int64_t rows : {int64_t(1), int64_t(3), sh.out + 2}) {
        const at::Tensor x = at::randn({rows, sh.in}).to(dt);
        at::Tensor xr = x.to(at::kFloat);
        if (sh.group) xr = core::ConvRot::rotate(xr, core::ConvRot::hadamardTensor(*sh.group), *sh.group);
        const at::Tensor want = at::matmul(xr, w.t()) + bias.to(dt).to(at::kFloat);
        const float peak = want.abs().max().item<float>();
        for (Storage s : storages) {
          SCOPED_TRACE(std::string(core::storageName(s)) + " " + c10::toString(dt) + " rows " +
                       std::to_string(rows) + " in " + std::to_string(sh.in));
          const Int8Linear layer("l", q, scale, bias, sh.group, s, dt, false);
          const at::Tensor y = layer(x);
          ASSERT_EQ(y.scalar_type(), dt);
          const float tol = s == Storage::w8a8 ? 3e-2f : dt == at::kFloat ? 1e-5f : dt == at::kHalf ? 4e-3f : 3e-2f;
          EXPECT_LE((y.to(at::kFloat) - want).abs().max().item<float>(), tol * peak);
          EXPECT_LE((layer.weight().to(at::kFloat) -
                     (sh.group ? core::ConvRot::rotate(w, core::ConvRot::hadamardTensor(*sh.group), *sh.group) : w))
                        .abs().max().item<float>(),
                    (dt == at::kFloat ? 1e-6f : dt == at::kHalf ? 4e-3f : 2e-2f) * w.abs().max().item<float>());
        }
      }
    }
  }
  });
}

TEST(Int8Linear, RotatedInt8BranchesAgreeAndResidentDropsTheRotation) {
  at::manual_seed(22);
  const at::Tensor q = codes(64, 64), scale = at::rand({64}) * 0.01;
  const Int8Linear layer("l", q, scale, std::nullopt, 16, Storage::int8, at::kFloat, false);
  EXPECT_EQ(layer.branchFor(1, at::kFloat), 4);
  EXPECT_EQ(layer.branchFor(64, at::kFloat), 5);
  const at::Tensor x = at::randn({64, 64});
  const at::Tensor one = layer(x.narrow(0, 0, 1));
  EXPECT_TRUE(at::allclose(one, layer(x).narrow(0, 0, 1), 1e-4, 1e-5));
  const Int8Linear resident("l", q, scale, std::nullopt, 16, Storage::resident, at::kFloat, false);
  EXPECT_FALSE(resident.rotation().defined());
  EXPECT_EQ(resident.rotationGroup(), 16);
  EXPECT_TRUE(at::allclose(resident(x), layer(x), 1e-4, 1e-5));
}

// A bfloat16 int8 call of many rows finishes its product (native bfloat16, or float32 on CPUs
// without it) in one pass at every CPU class; it rounds as the chain of bfloat16 operations does:
// the product, times the row scale, plus the bias.
TEST(Int8Linear, BfloatInt8BatchesRoundAsTheBfloatOperationChain) {
  at::manual_seed(23);
  // 200 outputs leave a row end of 8 past the last whole vector of 16.
  for (const int64_t out : {int64_t(256), int64_t(200)}) {
    SCOPED_TRACE("outputs " + std::to_string(out));
    const int64_t in = 128;
    const at::Tensor q = codes(out, in), scale = at::rand({out}) * 0.01 + 0.001;
    const at::Tensor bias = at::randn({out});
    struct Case { int64_t rows; std::optional<int64_t> group; bool biased; int branch; } cases[] = {
        {40, 16, true, 4}, {40, 16, false, 4}, {300, 16, true, 5}, {300, std::nullopt, true, 5}, {17, 64, true, 4},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE("rows " + std::to_string(c.rows) + (c.group ? " rotated" : "") + (c.biased ? " biased" : ""));
      const Int8Linear layer("l", q, scale, c.biased ? std::optional<at::Tensor>(bias) : std::nullopt, c.group,
                             Storage::int8, at::kBFloat16, false);
      ASSERT_EQ(layer.branchFor(c.rows, at::kBFloat16), c.branch);
      // Small integer rows sum exactly in float32 in any order, so the products of ATen and of the
      // dequantising kernel give the same sums and the rounding steps after them are what differs.
      const std::vector<int64_t> shape =
          c.rows % 2 == 0 ? std::vector<int64_t>{2, c.rows / 2, in} : std::vector<int64_t>{c.rows, in};
      const at::Tensor x = at::randint(-3, 4, shape).to(at::kBFloat16);
      // Natively the bfloat16 product rounds its sums itself; in float32 they round on the way out.
      fixtures::forEachCpuClass([&](core::CpuClass) {
        const at::ScalarType product = core::nativeBfloat16Products() ? at::kBFloat16 : at::kFloat;
        at::Tensor want;
        if (c.branch == 4) {
          const at::Tensor xr = core::int8::rotateRows(x.reshape({-1, in}), *c.group).view(x.sizes());
          want = core::linearForward(xr, q.to(product)).to(at::kBFloat16) * layer.rowScale().reshape({out});
        } else {
          want = core::linearForward(x, layer.weight().to(product)).to(at::kBFloat16);
        }
        if (c.biased) want = want + layer.bias()->to(at::kBFloat16);
        const at::Tensor y = layer(x);
        ASSERT_EQ(y.scalar_type(), at::kBFloat16);
        EXPECT_TRUE(at::equal(y, want.to(at::kBFloat16)));
      });
    }
  }
}

// One bfloat16 ulp of each value: the spacing of bfloat16 numbers at its magnitude.
at::Tensor bfloat16Ulp(const at::Tensor& v) {
  const at::Tensor magnitude = v.to(at::kFloat).abs().clamp_min(std::numeric_limits<float>::min());
  return at::pow(2.0, at::floor(at::log2(magnitude)) - 7);
}

// Every class's product (native bfloat16, float32 panels, ATen's float32 one) rounds each float32
// sum once; they may differ only in the order of the sums, so each class agrees with the machine's
// own by at most one bfloat16 ulp wherever the sum is not a near cancellation.
TEST(Int8Linear, EveryClassAgreesToOneBfloatUlp) {
  at::manual_seed(24);
  const int64_t out = 384, in = 2048;
  const at::Tensor q = codes(out, in);
  struct Case { int64_t rows; std::optional<int64_t> group; int branch; } cases[] = {
      {64, 256, 4}, {64, 16, 4}, {400, 256, 5}, {400, std::nullopt, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("rows " + std::to_string(c.rows) + (c.group ? " group " + std::to_string(*c.group) : ""));
    // Unit scales: the outputs are the rounded products themselves.
    const Int8Linear layer("l", q, at::ones({out}), std::nullopt, c.group, Storage::int8, at::kBFloat16, false);
    ASSERT_EQ(layer.branchFor(c.rows, at::kBFloat16), c.branch);
    const at::Tensor x = at::randn({c.rows, in}).to(at::kBFloat16);
    const at::Tensor own = layer(x).to(at::kFloat);
    fixtures::forEachCpuClass([&](core::CpuClass) {
      const at::Tensor other = layer(x).to(at::kFloat);
      const at::Tensor typical = own.pow(2).mean().sqrt();
      const at::Tensor tolerance = bfloat16Ulp(at::maximum(at::maximum(own.abs(), other.abs()), typical));
      EXPECT_TRUE(((own - other).abs() <= tolerance).all().item<bool>())
          << "largest gap " << ((own - other).abs() / tolerance).max().item<float>() << " ulp";
    });
  }
}

// The dequantised weight is built row by row in one pass, with the values of the chain of array
// operations: codes times the scale in float32, rotated in float32 by the row stages, rounded once.
TEST(Int8Linear, DequantisedWeightEqualsTheArrayChainBitForBit) {
  at::manual_seed(25);
  const int64_t out = 96, in = 512;
  const at::Tensor q = codes(out, in), scale = at::rand({out}) * 0.01 + 0.001;
  for (const Storage s : {Storage::int8, Storage::w8a8}) {
    for (const auto dt : {at::kBFloat16, at::kFloat, at::kHalf}) {
      for (const std::optional<int64_t> group : {std::optional<int64_t>(), std::optional<int64_t>(4),
                                                 std::optional<int64_t>(64), std::optional<int64_t>(256)}) {
        SCOPED_TRACE(std::string(core::storageName(s)) + " " + c10::toString(dt) +
                     (group ? " group " + std::to_string(*group) : ""));
        const Int8Linear layer("l", q, scale, std::nullopt, group, s, dt, false);
        at::Tensor chain = q.to(at::kFloat) * layer.rowScale().to(at::kFloat).reshape({out, 1});
        if (group) chain = core::int8::rotateRows(chain, *group);
        const at::Tensor w = layer.weight();
        ASSERT_EQ(w.scalar_type(), dt);
        EXPECT_TRUE(at::equal(w, chain.to(dt)));
      }
    }
  }
}

TEST(Int8Linear, W8a8ZeroRowGivesTheBias) {
  const at::Tensor bias = at::randn({128});
  const Int8Linear layer("l", codes(128, 64), at::ones({128}), bias, 4, Storage::w8a8, at::kFloat, false);
  EXPECT_TRUE(at::equal(layer(at::zeros({2, 64}))[1], bias));
}

TEST(Int8Linear, W8a8RowsOfZerosOrTinyValuesStayFiniteInEveryDtype) {
  const at::Tensor bias = at::randn({128});
  const at::Tensor tiny = at::randn({1, 64}) * 1e-6;  // its scale is below float16's normal range
  const at::Tensor q = codes(128, 64);
  const Int8Linear wide("l", q, at::ones({128}), bias, 4, Storage::w8a8, at::kFloat, false);
  for (auto dt : {at::kFloat, at::kBFloat16, at::kHalf}) {
    const Int8Linear layer("l", q, at::ones({128}), bias, 4, Storage::w8a8, dt, false);
    EXPECT_TRUE(at::equal(layer(at::zeros({2, 64}, dt))[1], bias.to(dt))) << dt;
    const at::Tensor x = tiny.to(dt);
    const at::Tensor y = layer(x).to(at::kFloat);
    EXPECT_TRUE(at::isfinite(y).all().item<bool>()) << dt;
    EXPECT_TRUE(at::allclose(y, wide(x.to(at::kFloat)), 2e-2, 2e-2)) << dt;
  }
}

// A few bfloat16 rows of an unrotated w8a8 layer give the array chain's values bit for bit: the
// row amax, its scale and the quotients rounded to bfloat16, the codes' product, (sum * s) times
// the row scale rounded once to bfloat16; with widths one span, several spans and a partial one,
// one that is not whole eights, and rows of zeros and of large values.
TEST(Int8Linear, W8a8FewRowsGiveTheArrayChainsValues) {
  at::manual_seed(31);
  for (const int64_t in : {int64_t(64), int64_t(100), int64_t(2048), int64_t(2600)}) {
    SCOPED_TRACE("inputs " + std::to_string(in));
    const at::Tensor q = codes(40, in), scale = at::rand({40}) * 0.01 + 0.001;
    const Int8Linear layer("l", q, scale, std::nullopt, std::nullopt, Storage::w8a8, at::kBFloat16, false);
    at::Tensor x = at::randn({3, in});
    x[1].zero_();
    x[2] *= 1e30;
    x = x.to(at::kBFloat16);
    const at::Tensor xf = x.to(at::kFloat);
    const at::Tensor s = at::clamp_min(xf.abs().amax(-1, true) / 127.0f, 1e-30);
    const at::Tensor narrow = s.to(at::kBFloat16).to(at::kFloat);
    const at::Tensor divisor = at::where(narrow >= std::numeric_limits<c10::BFloat16>::min(), narrow, s);
    const at::Tensor codesOfX = at::clamp(at::round((xf / divisor).to(at::kBFloat16).to(at::kFloat)), -128, 127);
    const at::Tensor want =
        (core::int8::smallRowsProduct(codesOfX, q, false) * s * layer.rowScale().to(at::kFloat)).to(at::kBFloat16);
    EXPECT_TRUE(at::equal(layer(x), want));
  }
}

// A layer applied to a gated activation has the bits of the layer applied to swiGLU's output,
// whether the product's threads make the activation (a decoded token's rows of whole vector
// steps, rotated or not, in every storage that streams) or it is made first (a width of partial
// steps, more rows than the stream takes, float32 rows).
TEST(Int8Linear, GatedRowsHaveTheBitsOfTheActivationThenTheLayer) {
  at::manual_seed(33);
  struct Case { int64_t rows, in; std::optional<int64_t> group; at::ScalarType type; } cases[] = {
      {2, 2048, 256, at::kBFloat16}, {1, 1024, 16, at::kBFloat16}, {2, 96, std::nullopt, at::kBFloat16},
      {2, 48, 16, at::kBFloat16}, {20, 256, 64, at::kBFloat16}, {2, 256, 64, at::kFloat}};
  for (const auto& c : cases) {
    const at::Tensor q = codes(128, c.in), scale = at::rand({128}) * 0.01 + 0.001, bias = at::randn({128});
    const at::Tensor gateUp = (at::randn({c.rows, 1, 2 * c.in}) * 3).to(c.type);
    for (const Storage s : {Storage::packed, Storage::int8, Storage::w8a8}) {
      for (const bool roundSilu : {true, false}) {
        SCOPED_TRACE(std::string(core::storageName(s)) + " rows " + std::to_string(c.rows) + " in " +
                     std::to_string(c.in) + (roundSilu ? " rounded" : ""));
        const Int8Linear layer("l", q, scale, bias, c.group, s, at::kBFloat16, false);
        const at::Tensor act =
            core::swiGLU(gateUp, c.type, roundSilu ? std::optional(at::kBFloat16) : std::nullopt);
        EXPECT_TRUE(at::equal(layer.forwardGated(gateUp, roundSilu), layer(act)));
      }
    }
  }
  const Int8Linear layer("l", codes(128, 64), at::ones({128}), std::nullopt, 16, Storage::packed, at::kBFloat16, false);
  EXPECT_THROW(layer.forwardGated(at::ones({2, 64}, at::kBFloat16), true), std::invalid_argument);
}

// Past the few-row stream a bfloat16 w8a8 call quantises its rows with the row quantiser and
// multiplies in the int8 GEMM at every class that has one: the layer's rounding, (sum * s) *
// rowScale rounded to bfloat16, then the bias added in bfloat16, bit for bit, with or without a
// bias and for a float32 bias. (The portable class runs the array chain, which rotates a float32
// layer's rows in float32.)
TEST(Int8Linear, W8a8BatchesRunTheInt8GemmWithTheLayersRounding) {
  at::manual_seed(23);
  const at::Tensor q = codes(300, 512), scale = at::rand({300}) * 0.01 + 0.001;
  const at::Tensor x = at::randn({2, 20, 512}).to(at::kBFloat16);
  const auto [xq, xs] = core::int8::quantizeRows(x.reshape({40, 512}), 16);
  const at::Tensor sums = at::matmul(xq.to(at::kLong), q.to(at::kLong).t()).to(at::kFloat);
  const at::Tensor plain = (sums * xs.unsqueeze(1) * scale.unsqueeze(0)).to(at::kBFloat16).reshape({2, 20, 300});
  const at::Tensor bias = at::randn({300});
  fixtures::forEachCpuClass([&](core::CpuClass) {
    if (core::int8::fastestPath() == core::int8::Path::portable) return;
    for (const auto dt : {at::kBFloat16, at::kFloat}) {
      const Int8Linear layer("l", q, scale, bias, 16, Storage::w8a8, dt, false);
      EXPECT_TRUE(at::equal(layer(x), (plain + bias.to(dt)).to(at::kBFloat16))) << dt;
    }
    const Int8Linear unbiased("l", q, scale, std::nullopt, 16, Storage::w8a8, at::kBFloat16, false);
    EXPECT_TRUE(at::equal(unbiased(x), plain));
  });
}

// Unrotated bfloat16 rows past the few-row stream take the int8 GEMM at every class that has one
// (VNNI or AVX2), the array chain on the portable one, with the chain's codes and rounding: the
// row amax, its scale and the quotients rounded to bfloat16, the exact sums times s times the row
// scale rounded once, the bias in bfloat16; a row of zeros gives the bias, a row holding a NaN
// stays NaN throughout.
TEST(Int8Linear, W8a8UnrotatedBatchesCodeAsTheArrayChain) {
  at::manual_seed(37);
  const at::Tensor q = codes(300, 512), scale = at::rand({300}) * 0.01 + 0.001, bias = at::randn({300});
  at::Tensor x = at::randn({40, 512});
  x[1].zero_();
  x[2] *= 1e30;
  x[3][7] = std::numeric_limits<float>::quiet_NaN();
  x = x.to(at::kBFloat16);
  const at::Tensor xf = x.to(at::kFloat);
  const at::Tensor s = at::clamp_min(xf.abs().amax(-1, true) / 127.0f, 1e-30);
  const at::Tensor divisor = s.to(at::kBFloat16).to(at::kFloat);
  const at::Tensor codesOfX = at::clamp(at::round((xf / divisor).to(at::kBFloat16).to(at::kFloat)), -128, 127);
  const at::Tensor sums = at::matmul(codesOfX.nan_to_num(-128).to(at::kLong), q.to(at::kLong).t()).to(at::kFloat);
  const at::Tensor plain = (sums * s * scale.unsqueeze(0)).to(at::kBFloat16);
  const Int8Linear layer("l", q, scale, bias, std::nullopt, Storage::w8a8, at::kBFloat16, false);
  const at::Tensor want = (plain + bias.to(at::kBFloat16)).to(at::kBFloat16);
  const auto withoutNan = [](const at::Tensor& t) { return at::cat({t.narrow(0, 0, 3), t.narrow(0, 4, 36)}); };
  fixtures::forEachCpuClass([&](core::CpuClass) {
    const at::Tensor y = layer(x);
    EXPECT_TRUE(at::isnan(y[3]).all().item<bool>());
    EXPECT_TRUE(at::equal(y[1], bias.to(at::kBFloat16)));
    EXPECT_TRUE(at::equal(withoutNan(y), withoutNan(want)));
  });
}

TEST(Int8Linear, MalformedLayersAreOrderlyErrorsNamingTheLayer) {
  auto make = [](const at::Tensor& q, const at::Tensor& s, std::optional<int64_t> g) {
    Int8Linear("blocks.0.attn", q, s, std::nullopt, g, Storage::int8, at::kFloat, false);
  };
  const at::Tensor q = codes(8, 32);
  for (auto bad : std::vector<std::function<void()>>{
           [&] { make(q.to(at::kFloat), at::ones({8}), std::nullopt); },
           [&] { make(q.reshape({256}), at::ones({8}), std::nullopt); },
           [&] { make(q, at::ones({7}), std::nullopt); },
           [&] { make(q, at::ones({8}), 8); },
           [&] { make(q, at::ones({8}), 64); },
       }) {
    try {
      bad();
      ADD_FAILURE() << "no error";
    } catch (const core::LoadError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("blocks.0.attn: ", 0), 0u) << e.what();
    }
  }
  const Int8Linear layer("l", q, at::ones({8}), std::nullopt, std::nullopt, Storage::int8, at::kFloat, false);
  EXPECT_THROW(layer(at::zeros({2, 31})), std::invalid_argument);
}

TEST(Int8Linear, FastPathIsPreparedOnlyBehindTheGate) {
  // Without VELMORA_METAL_H3_INT8 no layer prepares the fast path, whatever its shape.
  if (core::Int8MetalH3::enabled()) GTEST_SKIP() << "gate switched on in this process";
  const Int8Linear layer("l", at::zeros({21504, 5376}, at::kChar), at::ones({21504}), std::nullopt,
                         256, Storage::int8, at::kBFloat16, true);
  EXPECT_FALSE(layer.metalH3Scale().defined());
  EXPECT_EQ(layer.branchFor(512, at::kBFloat16), 4);
}

}  // namespace
