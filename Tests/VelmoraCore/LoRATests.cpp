/*
 * Builds small safetensors files to check how LoRAFile maps keys to modules, derives scales and
 * words its errors, then attaches factors made in memory to a LoRALinear and compares its output
 * with the same sums done directly in ATen. The loader tests share a fixture that gives each test
 * its own folder; the layer tests touch no files. Where a result is compared bit for bit, the
 * expected value repeats the layer's products and roundings in the same order, so a change to that
 * order in the layer shows up here even if the result stays numerically close.
 */
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/LoRAFile.hpp"
#include "VelmoraCore/LoRALinear.hpp"

#include "Fixtures/ForEachCpuClass.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using core::LoRAFile;
using core::LoRALinear;
using fixtures::randomTensor;
namespace fs = std::filesystem;

namespace {

// The module names handed to each LoRAFile below. A key has to resolve to one of them, in dotted
// or underscored spelling, before its tensor can become a factor.
const std::vector<std::string> kModules = {"blocks.0.attn.qkv_proj", "blocks.0.mlp.fc1", "blocks.1.mlp.fc1",
                                           "token_refiner.blocks.0.mlp.fc2"};

class LoRAFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time in separate
    // processes out of each other's folder.
    dir = fs::temp_directory_path() / ("lora-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Calls that keep the default name share one path within a test, so a later checkpoint takes the
  // place of the earlier one.
  std::string write(const fixtures::TinyCheckpoint& checkpoint, const std::string& name = "l.safetensors") {
    std::string path = (dir / name).string();
    checkpoint.write(path);
    return path;
  }
  // Returns the loader's message without the file path, which differs from run to run. A load that
  // succeeds yields "no error", which then shows up in the failed comparison, and an exception of
  // another type escapes and fails the test.
  std::string loadError(const fixtures::TinyCheckpoint& checkpoint) {
    std::string path = write(checkpoint);
    try {
      LoRAFile(path, 1.0f, kModules);
    } catch (const core::LoRALoadError& e) {
      // Cutting by length relies on the message starting with exactly the path that was passed in;
      // a message shorter than the path would make substr throw.
      return std::string(e.what()).substr(path.size());
    }
    return "no error";
  }
  fs::path dir;
};

}  // namespace

TEST_F(LoRAFiles, MapsKeyStylesOntoModulesWithScales) {
  fixtures::TinyCheckpoint ckpt;
  // Both naming styles describe the same pair: lora_down or lora_A is [rank, in], lora_up or
  // lora_B is [out, rank]. Here that gives rank 4 from 16 inputs to 48 outputs, and rank 8 from 16
  // to 32 for the second module.
  ckpt.add("lora_unet_blocks_0_attn_qkv_proj.lora_down.weight", randomTensor({4, 16}))
      .add("lora_unet_blocks_0_attn_qkv_proj.lora_up.weight", randomTensor({48, 4}))
      .add("diffusion_model.blocks.1.mlp.fc1.lora_A.weight", randomTensor({8, 16}, at::kBFloat16))
      .add("diffusion_model.blocks.1.mlp.fc1.lora_B.weight", randomTensor({32, 8}, at::kBFloat16))
      .add("diffusion_model.blocks.1.mlp.fc1.alpha", at::tensor({4.0f}))
      .add("model.diffusion_model.proj_out.weight", randomTensor({6, 16}))
      .add("audio_proj_out.bias", randomTensor({3}))
      .metadata("ss_network_dim", "8");
  // The second argument is the strength, and the expected scale is strength * alpha / rank: 0.8 *
  // 4 / 8 = 0.4 for fc1, and 0.8 * 4 / 4 = 0.8 for qkv_proj, whose missing alpha counts as its
  // rank.
  LoRAFile file(write(ckpt), 0.8f, kModules);
  ASSERT_EQ(file.factors.size(), 2u);
  const auto& qkv = file.factors.at("blocks.0.attn.qkv_proj");
  EXPECT_EQ(qkv.rank(), 4);
  EXPECT_FLOAT_EQ(qkv.scale, 0.8f);  // no alpha: alpha = rank
  const auto& fc1 = file.factors.at("blocks.1.mlp.fc1");
  EXPECT_FLOAT_EQ(fc1.scale, 0.4f);  // alpha half the rank
  // Loading keeps the stored type; conversion to a layer's type comes later, in LoRALinear::add.
  EXPECT_EQ(fc1.a.scalar_type(), at::kBFloat16);
  // Whole tensors land here under their names without the model prefix, although kModules lists
  // neither. Being a whole tensor is not enough, though: blocks.0.mlp.fc1.weight is refused in the
  // next test.
  EXPECT_EQ(file.extras.size(), 2u);
  EXPECT_EQ(file.extras.at("proj_out.weight").sizes(), (at::IntArrayRef{6, 16}));
  EXPECT_TRUE(file.extras.count("audio_proj_out.bias"));
  EXPECT_EQ(file.metadata.at("ss_network_dim"), "8");
}

TEST_F(LoRAFiles, UnmatchedKeysAreListedSortedAndCut) {
  // The two counts sit on either side of the cut: 8 keys are listed in full, while 12 give xa to
  // xh followed by ", ...".
  for (int count : {8, 12}) {
    fixtures::TinyCheckpoint ckpt;
    std::string expected = ": " + std::to_string(count) + " keys match no model module: ";
    // Keys go in from last to first while the expected text runs from xa upward, so the order of
    // insertion differs from the order of the message.
    for (int i = count - 1; i >= 0; --i) ckpt.add("x" + std::string(1, char('a' + i)) + ".lora_A.weight", randomTensor({1, 1}));
    for (int i = 0; i < std::min(count, 8); ++i) expected += (i ? ", x" : "x") + std::string(1, char('a' + i)) + ".lora_A.weight";
    if (count > 8) expected += ", ...";
    EXPECT_EQ(loadError(ckpt), expected);
  }
  fixtures::TinyCheckpoint unknownSuffix;
  // The module exists, but .weight is no LoRA part, so the key is reported as unmatched. The
  // wording stays "keys" even for a count of 1.
  unknownSuffix.add("blocks.0.mlp.fc1.weight", randomTensor({2, 2}));
  EXPECT_EQ(loadError(unknownSuffix), ": 1 keys match no model module: blocks.0.mlp.fc1.weight");
}

TEST_F(LoRAFiles, MalformedFilesNameTheModule) {
  struct Case { fixtures::TinyCheckpoint ckpt; std::string message; };
  // The size must cover the highest index used below, because operator[] does not grow the vector.
  std::vector<Case> cases(8);
  // The rank is read from the first dimension of lora_A and the second of lora_B, here 4 against
  // 8.
  cases[0].ckpt.add("blocks.0.mlp.fc1.lora_A.weight", randomTensor({4, 64}))
      .add("blocks.0.mlp.fc1.lora_B.weight", randomTensor({128, 8}));
  cases[0].message = ": blocks.0.mlp.fc1: lora_A [4, 64] and lora_B [128, 8] ranks differ";
  cases[1].ckpt.add("blocks.0.mlp.fc1.lora_B.weight", randomTensor({128, 8}));
  cases[1].message = ": blocks.0.mlp.fc1 has only one of lora_A / lora_B";
  cases[2].ckpt.add("blocks.0.mlp.fc1.alpha", at::tensor({1.0f}));
  cases[2].message = ": blocks.0.mlp.fc1 has alpha but no lora_A / lora_B";
  // The sizes that carry the rank agree at 4, but lora_A has three dimensions; that is refused
  // with the same message as a true rank mismatch.
  cases[3].ckpt.add("blocks.0.mlp.fc1.lora_A.weight", randomTensor({4, 64, 1}))
      .add("blocks.0.mlp.fc1.lora_B.weight", randomTensor({128, 4}));
  cases[3].message = ": blocks.0.mlp.fc1: lora_A [4, 64, 1] and lora_B [128, 4] ranks differ";
  // The factors fit each other here, which leaves alpha's two values as the one fault to report.
  cases[4].ckpt.add("blocks.0.mlp.fc1.lora_A.weight", randomTensor({4, 8}))
      .add("blocks.0.mlp.fc1.lora_B.weight", randomTensor({8, 4}))
      .add("blocks.0.mlp.fc1.alpha", at::tensor({1.0f, 2.0f}));
  cases[4].message = ": blocks.0.mlp.fc1: alpha has 2 values";
  // Integers where a factor or a whole tensor belongs would be read as numbers; an alpha is one.
  cases[5].ckpt.add("blocks.0.mlp.fc1.lora_A.weight", at::ones({4, 16}, at::kShort), core::DType::int16)
      .add("blocks.0.mlp.fc1.lora_B.weight", randomTensor({32, 4}));
  cases[5].message = ": blocks.0.mlp.fc1.lora_A.weight is stored as int16, not float16, bfloat16 or float32";
  // The message quotes the key as stored in the file, prefix included, unlike the shape errors
  // above, which give the bare module name.
  cases[6].ckpt.add("diffusion_model.proj_out.weight", at::ones({6, 16}, at::kByte), core::DType::float8_e4m3fn);
  cases[6].message = ": diffusion_model.proj_out.weight is stored as float8_e4m3fn, not float16, bfloat16 or float32";
  // Integers are accepted for alpha but bool is not, so its list of types is longer than the one
  // for factors.
  cases[7].ckpt.add("blocks.0.mlp.fc1.lora_A.weight", randomTensor({4, 16}))
      .add("blocks.0.mlp.fc1.lora_B.weight", randomTensor({32, 4}))
      .add("blocks.0.mlp.fc1.alpha", at::ones({1}, at::kBool), core::DType::bool_);
  cases[7].message = ": blocks.0.mlp.fc1.alpha is stored as bool, not float16, bfloat16, float32, float64, int8, uint8, "
                     "int16, int32 or int64";
  for (const auto& c : cases) EXPECT_EQ(loadError(c.ckpt), c.message);

  fixtures::TinyCheckpoint lokr;
  // The key zzz matches no module either, yet the LoKr message is the one expected, so that check
  // has to come before unmatched keys are reported.
  lokr.add("a.lokr_w1", randomTensor({2, 2})).add("zzz", randomTensor({1}));
  EXPECT_EQ(loadError(lokr), ": LoKr (lokr_w1/lokr_w2) is not supported yet");

  fixtures::TinyCheckpoint ignored;
  ignored.add("blocks.0.mlp.fc1.diff", randomTensor({2})).add("blocks.0.mlp.fc1.lora_A.weight", randomTensor({2, 3}))
      .add("blocks.0.mlp.fc1.lora_B.weight", randomTensor({5, 2}));
  // Keys for which the predicate returns true are left out of the load, so the .diff tensor
  // neither raises an error nor adds to the factor count.
  LoRAFile file(write(ignored), 1.0f, kModules, [](const std::string& key) { return key.ends_with(".diff"); });
  EXPECT_EQ(file.factors.size(), 1u);
  fixtures::TinyCheckpoint wholeAlpha;
  // An int32 alpha of 2 over rank 4 at strength 1 gives a scale of 0.5.
  wholeAlpha.add("blocks.0.mlp.fc1.lora_A.weight", randomTensor({4, 3}))
      .add("blocks.0.mlp.fc1.lora_B.weight", randomTensor({5, 4}))
      .add("blocks.0.mlp.fc1.alpha", at::full({1}, 2, at::kInt), core::DType::int32);
  EXPECT_FLOAT_EQ(LoRAFile(write(wholeAlpha), 1.0f, kModules).factors.at("blocks.0.mlp.fc1").scale, 0.5f);

  std::string notSafetensors = (dir / "bad.safetensors").string();
  fixtures::TinyCheckpoint().write(notSafetensors);
  // A safetensors file opens with an 8-byte header length, so 3 bytes cannot even hold that.
  fs::resize_file(notSafetensors, 3);
  EXPECT_ANY_THROW(LoRAFile(notSafetensors, 1.0f, kModules));
}

namespace {
// Makes a factor without a bias. Its two matrices take seed and seed + 1, so seeds passed by
// callers should lie at least 2 apart to keep factors from sharing values.
core::LoRAFactor factor(int64_t out, int64_t in, int64_t rank, float scale, uint64_t seed) {
  return {randomTensor({rank, in}, at::kFloat, seed), randomTensor({out, rank}, at::kFloat, seed + 1), scale, std::nullopt};
}
// The reference for one factor: inputs are rows, so x [.., in] goes through a.t() to [.., rank]
// and through b.t() to [.., out]. The bias is left out, and callers add it unscaled.
at::Tensor update(const core::LoRAFactor& f, const at::Tensor& x) {
  return at::matmul(at::matmul(x, f.a.t()), f.b.t()) * f.scale;
}
}  // namespace

TEST(LoRALinear, GroupsAddSwitchAndRemove) {
  auto base = std::make_shared<core::DenseLinear>(randomTensor({6, 5}), randomTensor({6}, at::kFloat, 3), at::kFloat);
  LoRALinear layer(base, at::kFloat);
  at::Tensor x = randomTensor({2, 3, 5}, at::kFloat, 9);
  at::Tensor plain = base->forward(x);
  // Ranks 2, 3 and 1 with different scales, all for the same 5-input, 6-output layer, so factors
  // within a group need not share a rank.
  auto f1 = factor(6, 5, 2, 0.5f, 11), f2 = factor(6, 5, 3, 2.0f, 21), f3 = factor(6, 5, 1, 1.0f, 31);
  f3.bias = randomTensor({6}, at::kFloat, 41);
  layer.add("user", {f1, f2}, "blocks.0.mlp.fc1");
  layer.add("pdd", {f3}, "blocks.0.mlp.fc1");
  at::Tensor all = plain + update(f1, x) + update(f2, x) + update(f3, x) + *f3.bias;
  EXPECT_TRUE(at::allclose(layer.forward(x), all, 1e-5, 1e-5));
  // Disabling keeps the factors in the layer: enabling the group again below brings its update
  // back without another add.
  layer.setEnabled("user", false);
  EXPECT_TRUE(at::allclose(layer.forward(x), plain + update(f3, x) + *f3.bias, 1e-5, 1e-5));
  layer.setEnabled("user", true);
  layer.remove("pdd");
  EXPECT_TRUE(at::allclose(layer.forward(x), plain + update(f1, x) + update(f2, x), 1e-5, 1e-5));
  layer.remove("user");
  // Exact equality holds because the base output comes through untouched once no group is left; an
  // update merged into the weights and subtracted again would leave rounding errors.
  EXPECT_TRUE(at::equal(layer.forward(x), plain));
  EXPECT_TRUE(layer.groups().empty());

  // A single vector without a batch dimension has to come back as [6], not [1, 6].
  at::Tensor row = randomTensor({5}, at::kFloat, 5);
  layer.add("user", {f1}, "blocks.0.mlp.fc1");
  at::Tensor out = layer.forward(row);
  EXPECT_EQ(out.sizes(), (at::IntArrayRef{6}));
  EXPECT_TRUE(at::allclose(out, base->forward(row) + update(f1, row), 1e-5, 1e-5));
}

TEST(LoRALinear, BFloat16UpdateKeepsTheBaseDtype) {
  auto base = std::make_shared<core::DenseLinear>(randomTensor({8, 4}), std::nullopt, at::kFloat);
  // The second argument is the type the groups are held in. It may differ from the base's type:
  // add converts the float32 factors to bfloat16, while the output stays float32.
  LoRALinear layer(base, at::kBFloat16);
  auto f = factor(8, 4, 2, 1.0f, 7);
  layer.add("user", {f}, "x");
  EXPECT_EQ(layer.groups()[0].a.scalar_type(), at::kBFloat16);
  at::Tensor x = randomTensor({3, 4}, at::kFloat, 8);
  at::Tensor y = layer.forward(x);
  EXPECT_EQ(y.scalar_type(), at::kFloat);
  // The wide tolerance allows for bfloat16's 8 significant bits.
  EXPECT_TRUE(at::allclose(y, base->forward(x) + update(f, x), 5e-2, 5e-2));
}

// A bfloat16 group on a bfloat16 layer rounds each product once, at every class: the down product,
// then the layer's output plus the up product. Small integers sum exactly in any order, so every
// class's products give these bits.
TEST(LoRALinear, BFloat16UpdateRoundsEachProductOnceAtEveryClass) {
  at::manual_seed(43);
  // The upper bound of randint is exclusive, so values run from -3 to 3. A sum over 48 products is
  // at most 48 * 9 = 432, exact in float32, while bfloat16 has to round odd values above 256.
  auto ints = [](at::IntArrayRef shape) { return at::randint(-3, 4, shape).to(at::kBFloat16); };
  auto base = std::make_shared<core::DenseLinear>(ints({64, 48}), std::nullopt, at::kBFloat16);
  LoRALinear layer(base, at::kBFloat16);
  core::LoRAFactor f{ints({4, 48}), ints({64, 4}), 0.5f, std::nullopt};
  layer.add("user", {f}, "x");
  // The stored factors already carry the scale of 0.5, which is why the expected value below never
  // multiplies by it.
  const auto& g = layer.groups()[0];
  const at::Tensor x = ints({40, 48});
  const at::Tensor h = at::matmul(x.to(at::kFloat), g.a.to(at::kFloat).t()).to(at::kBFloat16);
  const at::Tensor y = at::matmul(x.to(at::kFloat), base->weight().to(at::kFloat).t()).to(at::kBFloat16);
  const at::Tensor want = at::addmm(y.to(at::kFloat), h.to(at::kFloat), g.b.to(at::kFloat).t()).to(at::kBFloat16);
  // The expected tensor is computed once, outside the loop, so each class is held to the same
  // bits.
  fixtures::forEachCpuClass([&](core::CpuClass) { EXPECT_TRUE(at::equal(layer.forward(x), want)); });
}

TEST(LoRALinear, Float16UpdateRoundsAfterEachProductAsFloat16Would) {
  auto base = std::make_shared<core::DenseLinear>(randomTensor({8, 4}), std::nullopt, at::kFloat);
  LoRALinear layer(base, at::kHalf);
  auto f = factor(8, 4, 2, 0.5f, 9);
  f.bias = randomTensor({8}, at::kFloat, 11);
  layer.add("user", {f}, "x");
  at::Tensor x = randomTensor({3, 4}, at::kFloat, 12);
  at::Tensor y = layer.forward(x);
  EXPECT_EQ(y.scalar_type(), at::kFloat);
  // The same steps in float32 on float16 values, each result rounded to float16.
  auto half = [](const at::Tensor& t) { return t.to(at::kHalf).to(at::kFloat); };
  const auto& g = layer.groups()[0];
  at::Tensor h = half(at::matmul(half(x), g.a.to(at::kFloat).t()));
  at::Tensor z = half(at::addmm(half(base->forward(x)), h, g.b.to(at::kFloat).t()));
  // The bias is a step of its own with its own rounding; folding it into the addmm above could
  // change the last bit.
  z = half(z + g.bias->to(at::kFloat));
  EXPECT_TRUE(at::equal(y, z));
  // The check above fixes the rounding steps; this one confirms that they still approximate the
  // unrounded formula.
  EXPECT_TRUE(at::allclose(y, base->forward(x) + update(f, x) + *f.bias, 2e-2, 2e-2));
}

TEST(LoRALinear, FactorsThatDoNotFitAreRefusedAndNothingIsAttached) {
  auto base = std::make_shared<core::DenseLinear>(randomTensor({6, 5}), std::nullopt, at::kFloat);
  LoRALinear layer(base, at::kFloat);
  try {
    // The first factor fits and the second has 7 outputs instead of 6. All of them must be checked
    // before the first is attached, or the group list below would not be empty.
    layer.add("user", {factor(6, 5, 2, 1.0f, 1), factor(7, 5, 2, 1.0f, 2)}, "blocks.3.mlp.fc2");
    ADD_FAILURE();
  } catch (const core::LoRALoadError& e) {
    EXPECT_STREQ(e.what(), "user: blocks.3.mlp.fc2: LoRA is [7, 5], the layer is [6, 5]");
  }
  EXPECT_TRUE(layer.groups().empty());
  // An empty list is refused too, rather than creating a group with nothing in it.
  EXPECT_THROW(layer.add("user", {}, "x"), core::LoRALoadError);
}
