/*
 * Checks the float linear product and the layers built on it, first directly and then through a
 * checkpoint written to disk. The direct tests bound rounding, output dtype and shape errors. The
 * factory tests write a small safetensors file, open it, and ask Checkpoint::linear for a layer by
 * name; the tensors and quantisation records stored under that name decide which kind comes back.
 * A low-rank plan attached to the checkpoint takes over the layers it lists, reading their factors
 * from separate files. Failures are mostly compared by their full message, so the wording of
 * errors is part of what is fixed here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "Fixtures/ForEachCpuClass.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/ConcatLinear.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/FactoredLinear.hpp"
#include "VelmoraCore/LowRankLinear.hpp"
#include "VelmoraCore/SafeTensors.hpp"

using core::Checkpoint;
using fixtures::randomTensor;
using fixtures::TinyCheckpoint;

namespace {

// Runs f and returns the text of what it threw. The fixed string for a normal return matches none
// of the expected messages, so a missing error shows up as a plain mismatch.
std::string describe(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Null when the layer is of another kind, which is how the tests tell what the factory built. The
// pointer is borrowed, so the layer must be kept alive for as long as the result is dereferenced.
template <class T>
const T* as(const core::LinearPtr& layer) {
  return dynamic_cast<const T*>(layer.get());
}

}  // namespace

TEST(LinearForward, FusedBiasPathEqualsThePlainProduct) {
  at::Tensor x = randomTensor({2, 3, 5}, at::kFloat, 1), w = randomTensor({4, 5}, at::kFloat, 2),
             b = randomTensor({4}, at::kFloat, 3);
  at::Tensor y = core::linearForward(x, w, b);
  EXPECT_EQ(y.sizes(), (at::IntArrayRef{2, 3, 4}));
  // Compared within a tolerance because adding the bias inside the product may round differently
  // from adding it afterwards.
  EXPECT_TRUE(at::allclose(y, at::matmul(x, w.t()) + b, 1e-5, 1e-6));
  // A two-axis input must give the same values as its slice of the three-axis batch.
  EXPECT_TRUE(at::allclose(core::linearForward(x[0], w, b), y[0], 1e-5, 1e-6));
  EXPECT_TRUE(at::allclose(core::linearForward(x, w), at::matmul(x, w.t())));
}

// Native (AVX-512 BF16), in float32 panels or through ATen's float32 product, at every class, each
// output is one rounding of the float32 sum: at most one bfloat16 step from the float32 product
// rounded once, with and without a bias, on two and three axes, for bfloat16 and float16 weights.
// Sums rounded along the way, or a mis-laid operand, land far outside that.
TEST(LinearForward, BFloat16RoundsTheFloat32SumOnce) {
  const at::Tensor x = randomTensor({2, 33, 512}, at::kBFloat16, 1), w = randomTensor({72, 512}, at::kBFloat16, 2);
  const at::Tensor b = randomTensor({72}, at::kBFloat16, 3);
  fixtures::forEachCpuClass([&](core::CpuClass) {
  for (const bool withBias : {false, true}) {
    // The slice x[1] drops the leading axis, so the same weight is also tried on a plain 33 by 512
    // matrix.
    for (const at::Tensor& input : {x, x[1]}) {
      SCOPED_TRACE(std::string(withBias ? "bias, " : "no bias, ") + std::to_string(input.dim()) + " axes");
      const at::Tensor y = withBias ? core::linearForward(input, w, b) : core::linearForward(input, w);
      // Widening bfloat16 to float32 is exact, so the reference carries no error beyond that of
      // float32 summation.
      at::Tensor sum = at::matmul(input.to(at::kFloat), w.to(at::kFloat).t());
      if (withBias) sum = sum + b.to(at::kFloat);
      ASSERT_EQ(y.scalar_type(), at::kBFloat16);
      ASSERT_EQ(y.sizes(), sum.sizes());
      // A bfloat16 number has 7 fraction bits, so its neighbours lie at most |v| * 2^-7 apart: for
      // a sum of 1.0 the allowance is 0.0078125, twice what one rounding to nearest can cost. The
      // spare half covers sums added in another order, and 1e-30 keeps the allowance above zero
      // when the sum is zero.
      const at::Tensor step = sum.to(at::kBFloat16).to(at::kFloat).abs() * std::ldexp(1.0f, -7) + 1e-30f;
      EXPECT_TRUE(((y.to(at::kFloat) - sum).abs() <= step).all().item<bool>());
    }
  }
  });
}

// Float16 computes in float32 and returns float16, each sum rounded once, at every class.
TEST(LinearForward, Float16ComputesAndReturnsFloat16) {
  at::Tensor x = randomTensor({40, 64}, at::kHalf), w = randomTensor({20, 64}, at::kHalf, 2);
  const at::Tensor b = randomTensor({20}, at::kHalf, 3);
  // The reference is computed once, outside the class loop, so each CPU class is held to the same
  // float32 sums.
  const at::Tensor sum = at::addmm(b.to(at::kFloat), x.to(at::kFloat), w.to(at::kFloat).t());
  fixtures::forEachCpuClass([&](core::CpuClass) {
    at::Tensor y = core::linearForward(x, w, b);
    EXPECT_EQ(y.scalar_type(), at::kHalf);
    // Float16 has 10 fraction bits, hence 2^-10. Below its normal range the spacing stops
    // shrinking at 2^-24, about 6e-8, and the added 1e-7 covers that.
    const at::Tensor step = sum.to(at::kHalf).to(at::kFloat).abs() * std::ldexp(1.0f, -10) + 1e-7f;
    EXPECT_TRUE(((y.to(at::kFloat) - sum).abs() <= step).all().item<bool>());
  });
}

TEST(LinearLayers, LowRankWithFloat32FactorsKeepsABFloat16InputsType) {
  // The factors chain 4 inputs through rank 2 to 6 outputs. They stay in float32, yet the result
  // must come back in the dtype of the input, so that a layer stored wider does not widen what
  // follows it.
  core::LowRankLinear layer(randomTensor({6, 2}), randomTensor({2, 4}, at::kFloat, 2), std::nullopt, at::kFloat);
  at::Tensor y = layer(randomTensor({3, 4}, at::kBFloat16, 3));
  EXPECT_EQ(y.scalar_type(), at::kBFloat16);
  EXPECT_EQ(y.sizes(), (at::IntArrayRef{3, 6}));
  EXPECT_EQ(layer.rank(), 2);
}

TEST(LinearLayers, ConcatPutsPartsOutputsInOrder) {
  auto first = std::make_shared<core::DenseLinear>(randomTensor({3, 4}), std::nullopt, at::kFloat);
  auto second = std::make_shared<core::DenseLinear>(randomTensor({5, 4}, at::kFloat, 2), std::nullopt, at::kFloat);
  core::ConcatLinear concat({first, second});
  at::Tensor x = randomTensor({2, 4}, at::kFloat, 3);
  at::Tensor y = concat(x);
  EXPECT_EQ(concat.outFeatures(), 8);
  // Exact equality is asked because joining only places values: columns 0 to 2 belong to the first
  // part and 3 to 7 to the second, which makes 3 + 5 = 8 outputs.
  EXPECT_TRUE(at::equal(y.narrow(1, 0, 3), (*first)(x)));
  EXPECT_TRUE(at::equal(y.narrow(1, 3, 5), (*second)(x)));
}

TEST(LinearLayers, MalformedShapesFailInOrder) {
  auto d34 = std::make_shared<core::DenseLinear>(randomTensor({3, 4}), std::nullopt, at::kFloat);
  auto d25 = std::make_shared<core::DenseLinear>(randomTensor({2, 5}), std::nullopt, at::kFloat);
  // Each case breaks one shape rule at construction: a first factor giving 3 features to a second
  // that takes 4, parts with 4 and 5 inputs, no parts at all, and low-rank factors whose inner
  // sizes are 2 and 3.
  EXPECT_THROW(core::FactoredLinear(d34, d34, "l"), core::LoadError);
  EXPECT_THROW(core::ConcatLinear({d34, d25}, "l"), core::LoadError);
  EXPECT_THROW(core::ConcatLinear({}, "l"), core::LoadError);
  EXPECT_THROW(core::LowRankLinear(randomTensor({6, 2}), randomTensor({3, 4}), std::nullopt, at::kFloat, "l"),
               core::LoadError);
}

// Gives each factory test its own scratch directory and a way to turn a described checkpoint into
// an opened one.
struct FactoryTest : ::testing::Test {
  fixtures::ScratchDir dir;
  Checkpoint open(const TinyCheckpoint& t, const std::string& prefix = "") {
    // The file has to be written before the Checkpoint is made from its path. The name is fixed,
    // so a second open in one test would replace the first file. The prefix goes in front of the
    // names asked for: with "p.", the layer "l" is read from "p.l.weight".
    t.write(dir / "m.safetensors");
    return Checkpoint((dir / "m.safetensors").string(), prefix);
  }
};

TEST_F(FactoryTest, FloatWeightsBuildDenseLayersInTheAskedDType) {
  auto ckpt = open(TinyCheckpoint().dense("p.l", 4, 6, true, at::kBFloat16), "p.");
  auto layer = ckpt.linear("l", at::kFloat);
  auto dense = as<core::DenseLinear>(layer);
  ASSERT_TRUE(dense);
  // The weight is stored as bfloat16, so this shows that the dtype asked for wins over the stored
  // one.
  EXPECT_EQ(dense->weight().scalar_type(), at::kFloat);
  EXPECT_TRUE(dense->bias().has_value());
  EXPECT_EQ(layer->outFeatures(), 4);
  EXPECT_EQ(layer->inFeatures(), 6);
}

TEST_F(FactoryTest, SvdFactorsWinOverAFullWeightAndIgnoreItsBias) {
  // The full weight and the factors sit under the same name. svd_b maps 6 inputs to 2 and svd_a
  // maps those 2 to 4 outputs, so both routes have the same outer shape and only the kind and the
  // values tell them apart.
  auto ckpt = open(TinyCheckpoint()
                       .dense("l", 4, 6)
                       .dense("l.svd_b", 2, 6, false)
                       .dense("l.svd_a", 4, 2, true));
  auto layer = ckpt.linear("l", at::kFloat);
  auto factored = as<core::FactoredLinear>(layer);
  ASSERT_TRUE(factored);
  EXPECT_EQ(factored->rank(), 2);
  at::Tensor x = randomTensor({1, 6}, at::kFloat, 9);
  // The only bias in the expected value is that of svd_a; adding the full layer's own bias as well
  // would fail the comparison.
  at::Tensor expected = core::linearForward(core::linearForward(x, ckpt.tensor("l.svd_b.weight")),
                                            ckpt.tensor("l.svd_a.weight"), ckpt.tensor("l.svd_a.bias"));
  EXPECT_TRUE(at::allclose(factored->forward(x), expected));
}

TEST_F(FactoryTest, DownUpPairBuildsAFactoredLayer) {
  auto ckpt = open(TinyCheckpoint().dense("l.down", 2, 6).dense("l.up", 4, 2));
  EXPECT_TRUE(as<core::FactoredLinear>(ckpt.linear("l", at::kFloat)));
}

TEST_F(FactoryTest, WeightErrorsNameTheLayer) {
  // The uint8 cases differ in their record: u8 has none, u8empty has one without a format, and
  // u8int8 names a format meant for int8 weights. All three must end in the same message.
  auto ckpt = open(TinyCheckpoint()
                       .add("p.f64.weight", at::zeros({2, 2}, at::kDouble))
                       .add("p.u32.weight", at::zeros({2, 2}, at::kInt), core::DType::uint32)
                       .add("p.u8.weight", at::zeros({2, 2}, at::kByte))
                       .add("p.u8empty.weight", at::zeros({2, 2}, at::kByte))
                       .quantRecord("p.u8empty", {{"convrot", false}})
                       .add("p.u8int8.weight", at::zeros({2, 2}, at::kByte))
                       .quantRecord("p.u8int8", {{"format", "int8_tensorwise"}})
                       .int8("p.i8fp8", 2, 4, "float8_e4m3fn"),
                   "p.");
  struct Case {
    const char* name;
    std::string message;
  } cases[] = {
      {"f64", "p.f64: weight dtype float64"},
      {"u32", "p.u32: weight dtype uint32"},
      {"u8", "p.u8: uint8 weight without a float8_e4m3fn or nvfp4 config"},
      {"u8empty", "p.u8empty: uint8 weight without a float8_e4m3fn or nvfp4 config"},
      {"u8int8", "p.u8int8: uint8 weight without a float8_e4m3fn or nvfp4 config"},
      {"i8fp8", "p.i8fp8: quant format float8_e4m3fn not supported"},
      {"absent", "tensor not found: p.absent.weight"},
  };
  // Layers are asked for without the prefix, but the messages carry it, so a reader can find the
  // tensor in the file.
  for (const auto& c : cases) EXPECT_EQ(describe([&] { ckpt.linear(c.name, at::kFloat); }), c.message);
}

// A bias or scale of another width than its layer's rows would fail only in the first forward,
// as engine text naming no file: every kind of layer refuses it at load, naming the file and the tensor.
TEST_F(FactoryTest, BiasesAndScalesOfAnotherWidthAreRefusedNamingTheFileAndTheTensor) {
  // The wide bias has the right number of values, 4, but on two axes, so the check must compare
  // shapes and not counts. The f8 scale has one value per row, which is still refused because that
  // format takes a single value.
  auto ckpt = open(TinyCheckpoint()
                       .dense("p.dense", 4, 6, false)
                       .add("p.dense.bias", randomTensor({3}))
                       .dense("p.wide", 4, 6, false)
                       .add("p.wide.bias", randomTensor({4, 1}))
                       .add("p.q.weight", at::zeros({2, 4}, at::kChar), core::DType::int8)
                       .add("p.q.weight_scale", at::ones({3}))
                       .add("p.qb.weight", at::zeros({2, 4}, at::kChar), core::DType::int8)
                       .add("p.qb.weight_scale", at::ones({2}))
                       .add("p.qb.bias", randomTensor({127}))
                       .add("p.f8.weight", at::zeros({2, 2}, at::kByte), core::DType::float8_e4m3fn)
                       .add("p.f8.weight_scale", at::ones({2}))
                       .quantRecord("p.f8", {{"format", "float8_e4m3fn"}}),
                   "p.");
  const std::string file = (dir / "m.safetensors").string();
  const std::pair<const char*, std::string> cases[] = {
      {"dense", file + ": p.dense.bias is [3], expected [4]"},
      {"wide", file + ": p.wide.bias is [4, 1], expected [4]"},
      {"q", file + ": p.q: weight_scale [3] for 2 rows"},
      {"qb", file + ": p.qb.bias is [127], expected [2]"},
      {"f8", file + ": p.f8: float8_e4m3fn weight [2, 2] and scale [2] (a two-axis uint8 weight and one scale value)"},
  };
  for (const auto& [name, message] : cases) EXPECT_EQ(describe([&] { ckpt.linear(name, at::kFloat); }), message);
}

TEST_F(FactoryTest, QuantisedRecordsReachTheirKindsAfterTheirTensors) {
  // Pairs of complete and incomplete layers: fp8bare has the record of fp8 but no scale, nv lacks
  // its second scale, and i8bare is int8 codes alone.
  auto ckpt = open(TinyCheckpoint()
                       .add("fp8.weight", at::zeros({2, 2}, at::kByte), core::DType::float8_e4m3fn)
                       .add("fp8.weight_scale", at::ones({}))
                       .quantRecord("fp8", {{"format", "float8_e4m3fn"}})
                       .add("fp8bare.weight", at::zeros({2, 2}, at::kByte))
                       .quantRecord("fp8bare", {{"format", "float8_e4m3fn"}})
                       .add("nv.weight", at::zeros({2, 2}, at::kByte))
                       .add("nv.weight_scale", at::ones({1}, at::kByte), core::DType::float8_e4m3fn)
                       .quantRecord("nv", {{"format", "nvfp4"}})
                       .int8("i8", 2, 4, std::nullopt)
                       .int8("i8rec", 2, 4, "int8_tensorwise", 4)
                       .add("i8bare.weight", at::zeros({2, 4}, at::kChar)));
  EXPECT_EQ(ckpt.linear("fp8", at::kFloat)->outFeatures(), 2);
  EXPECT_EQ(describe([&] { ckpt.linear("fp8bare", at::kFloat); }), "tensor not found: fp8bare.weight_scale");
  // The missing tensor named is the second scale, which shows that the record led to the nvfp4
  // kind and that the first scale was found.
  EXPECT_EQ(describe([&] { ckpt.linear("nv", at::kFloat); }), "tensor not found: nv.weight_scale_2");
  EXPECT_EQ(describe([&] { ckpt.linear("i8bare", at::kFloat); }), "tensor not found: i8bare.weight_scale");
  // An int8 weight needs no record: i8 is built from its dtype and scale, and i8rec with a record
  // as well.
  for (const char* name : {"i8", "i8rec"}) EXPECT_EQ(ckpt.linear(name, at::kFloat)->inFeatures(), 4);
}

// Adds a plan file beside the checkpoint, so relative factor paths in a plan lead into the same
// scratch directory.
struct PlanTest : FactoryTest {
  std::string writePlan(const std::string& text) {
    auto path = (dir / "plan.json").string();
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned. Each call overwrites the previous plan, so a plan must be read before the
    // next is written.
    std::ofstream(path) << text;
    return path;
  }
};

TEST_F(PlanTest, PlannedLayersComeFromTheirFactorFiles) {
  std::filesystem::create_directories(dir / "factors");
  // The stored factors have rank 3 while the plan asks for 2, so the layer has to cut them down.
  at::Tensor a = randomTensor({4, 3}, at::kFloat, 5), b = randomTensor({3, 6}, at::kFloat, 6);
  TinyCheckpoint().add("a", a).add("b", b).write(dir / "factors" / "l.safetensors");
  auto ckpt = open(TinyCheckpoint().dense("l", 4, 6).dense("other", 4, 6));
  ckpt.lowRank = core::LowRankPlan::read(writePlan(R"({"factors": "factors", "layers": {"l": 2}, "dtype": "bfloat16"})"));
  // The relative folder in the plan is resolved against the plan's own directory, not the working
  // directory.
  EXPECT_EQ(ckpt.lowRank->factors, (dir / "factors").string());

  auto layer = ckpt.linear("l", at::kFloat);
  auto lowRank = as<core::LowRankLinear>(layer);
  ASSERT_TRUE(lowRank);
  EXPECT_EQ(lowRank->rank(), 2);
  // The dtype in the plan wins over the float32 asked of the checkpoint.
  EXPECT_EQ(lowRank->a().scalar_type(), at::kBFloat16);
  // The transpose of b being contiguous means its memory runs along the columns of b; this pins
  // the layout, which a comparison of values would not notice.
  EXPECT_TRUE(lowRank->b().t().is_contiguous());
  // Cutting to rank 2 keeps the first two columns of a, rounded once to bfloat16; widening both
  // sides to float32 leaves the comparison exact.
  EXPECT_TRUE(at::equal(lowRank->a().to(at::kFloat), a.narrow(1, 0, 2).to(at::kBFloat16).to(at::kFloat)));
  // The factor file holds just a and b, so this bias comes from the layer in the main checkpoint.
  EXPECT_TRUE(lowRank->bias().has_value());
  // A layer the plan does not list is still built from its own weight.
  EXPECT_TRUE(as<core::DenseLinear>(ckpt.linear("other", at::kFloat)));
}

TEST_F(PlanTest, BadPlansAndFactorFilesFailWithTheirMessages) {
  std::filesystem::create_directories(dir / "f");
  TinyCheckpoint().add("a", at::zeros({4, 3})).add("b", at::zeros({3, 6})).write(dir / "f" / "l.safetensors");
  TinyCheckpoint().add("a", at::zeros({4, 3})).write(dir / "f" / "noB.safetensors");
  TinyCheckpoint().add("a", at::zeros({4, 3})).add("b", at::zeros({5, 6})).write(dir / "f" / "wide.safetensors");
  const std::string shape = ": expected {factors, layers: {name: rank}}";
  // Each text spoils the form in one way: a list at the top, no factors, a number for factors, a
  // rank given as a string, and a list for layers.
  for (const char* text : {R"([])", R"({"layers": {}})", R"({"factors": 1, "layers": {}})",
                           R"({"factors": "f", "layers": {"l": "2"}})", R"({"factors": "f", "layers": []})"}) {
    auto path = writePlan(text);
    EXPECT_EQ(describe([&] { core::LowRankPlan::read(path); }), path + shape) << text;
  }
  auto path = writePlan(R"({"factors": "f", "layers": {}, "dtype": "float16"})");
  EXPECT_EQ(describe([&] { core::LowRankPlan::read(path); }), path + ": dtype float16 (float32 or bfloat16)");
  // A dtype that is not a string leaves the field unset, unlike the unsupported name above, which
  // is an error.
  EXPECT_FALSE(core::LowRankPlan::read(writePlan(R"({"factors": "/abs", "layers": {}, "dtype": 3})")).dtype);
  EXPECT_THROW(core::LowRankPlan::read(writePlan("{nope")), std::exception);
  // Refused by its size, before a byte is read (the file is sparse).
  auto huge = writePlan("{}");
  // One byte past the limit of 100,000,000, so the boundary itself is tested.
  std::filesystem::resize_file(huge, 100'000'001);
  EXPECT_EQ(describe([&] { core::LowRankPlan::read(huge); }),
            huge + ": 100000001 bytes, over the limit of 100000000 bytes for a plan");

  // Reading accepts all four entries, because factor files are opened when a layer is asked for.
  // Then l fails on rank 0, noB has no b, big has no file, and wide asks for rank 4 where a has 3
  // columns.
  auto plan = core::LowRankPlan::read(writePlan(R"({"factors": "f", "layers": {"l": 0, "big": 1, "noB": 1, "wide": 4}})"));
  const std::string f = (dir / "f").string();
  EXPECT_EQ(describe([&] { plan.linear("l", std::nullopt, at::kFloat); }), f + "/l.safetensors: no a/b at rank 0");
  EXPECT_EQ(describe([&] { plan.linear("noB", std::nullopt, at::kFloat); }), f + "/noB.safetensors: no a/b at rank 1");
  EXPECT_THROW(plan.linear("big", std::nullopt, at::kFloat), core::SafeTensorsError);
  // "a" narrower than the planned rank: the factors do not chain.
  EXPECT_NE(describe([&] { plan.linear("wide", std::nullopt, at::kFloat); }).find("wide: low-rank factors"),
            std::string::npos);
  // A name outside the plan gives null instead of an error, which leaves the caller free to build
  // the layer another way.
  EXPECT_EQ(plan.linear("unplanned", std::nullopt, at::kFloat), nullptr);
}
