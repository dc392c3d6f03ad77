#include "Fixtures/ForEachCpuClass.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/Fp8Linear.hpp"
#include "VelmoraCore/Int8Linear.hpp"
#include "VelmoraCore/LoadError.hpp"
#include "VelmoraCore/Nvfp4Linear.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using core::LoadError;
using core::Nvfp4Linear;

at::Tensor bytes(at::IntArrayRef shape) {
  return at::randint(0, 256, shape, at::kInt).to(at::kByte);
}

// A quantised layer's call y against the dense layer's `want` on x and the decoded weight w: the
// same bits in the 16-bit dtypes, where both take the same product; in float32 the dense layer
// takes ATen's product, and the two differ only in the order of the float32 sums.
void expectTheDenseProduct(const at::Tensor& y, const at::Tensor& want, const at::Tensor& x, const at::Tensor& w) {
  if (x.scalar_type() != at::kFloat) {
    EXPECT_TRUE(at::equal(y, want));
    return;
  }
  const double k = static_cast<double>(x.size(-1));
  const at::Tensor bound = at::matmul(x.abs(), w.to(at::kFloat).abs().t()) * (2 * k * 0x1p-24) + 1e-30;
  EXPECT_TRUE(((y - want).abs() <= bound).all().item<bool>());
}

// At every class, a few rows and many: the codes decoded panel by panel give the dense layer's
// product.
TEST(Fp8Linear, CallEqualsDenseLayerOfDecodedWeightTimesScale) {
  at::manual_seed(31);
  at::Tensor codes = bytes({70, 24});
  codes.masked_fill_((codes.bitwise_and(0x7F)) == 0x7F, 0x38);  // no NaN codes
  const at::Tensor bias = at::randn({70});
  for (auto dt : {at::kFloat, at::kBFloat16, at::kHalf}) {
    const core::Fp8Linear layer("l", codes, at::full({1}, 0.37f), bias, dt);
    const at::Tensor w = (core::decodeFloat8E4M3(codes, at::kFloat) * layer.scale().to(at::kFloat)).to(dt);
    const core::DenseLinear dense(w, bias, dt);
    EXPECT_TRUE(at::equal(layer.weight(), w));
    EXPECT_EQ(layer.scale().dim(), 0);
    for (const int64_t rows : {3, 40}) {
      const at::Tensor x = at::randn({rows, 24}).to(dt);
      SCOPED_TRACE(std::string(c10::toString(dt)) + ", rows " + std::to_string(rows));
      fixtures::forEachCpuClass([&](core::CpuClass) { expectTheDenseProduct(layer(x), dense(x), x, w); });
    }
  }
  EXPECT_THROW(core::Fp8Linear("l", codes.to(at::kChar), at::ones({1}), std::nullopt, at::kFloat), LoadError);
  EXPECT_THROW(core::Fp8Linear("l", codes, at::ones({2}), std::nullopt, at::kFloat), LoadError);
}

TEST(Nvfp4Linear, UntilingMovesBytesToTheirRowAndBlock) {
  const at::Tensor tiled = at::arange(512, at::kInt).to(at::kShort);
  const at::Tensor s = Nvfp4Linear::untiled(tiled, 128, 4);
  EXPECT_EQ(s[1][0].item<int16_t>(), 16);
  EXPECT_EQ(s[32][0].item<int16_t>(), 4);
  // two column tiles: the second 512-byte run holds blocks 4..7
  const at::Tensor wide = Nvfp4Linear::untiled(at::arange(1024, at::kInt), 128, 8);
  EXPECT_EQ(wide[0][4].item<int32_t>(), 512);
}

TEST(Nvfp4Linear, ShapesMustBeWholeTiles) {
  EXPECT_NO_THROW(Nvfp4Linear(bytes({256, 64}), bytes({256, 8}), at::ones({1}), std::nullopt, std::nullopt, at::kFloat));
  try {
    Nvfp4Linear(bytes({256, 80}), bytes({256, 10}), at::ones({}), std::nullopt, std::nullopt, at::kFloat);
    FAIL();
  } catch (const LoadError& e) {
    EXPECT_STREQ(e.what(), "nvfp4: weight [256, 80], scales [256, 10] and [] aren't whole tiles");
  }
  EXPECT_THROW(Nvfp4Linear(bytes({128, 64}), bytes({128, 4}), at::ones({}), std::nullopt, std::nullopt, at::kFloat), LoadError);
  EXPECT_THROW(Nvfp4Linear(bytes({100, 64}), bytes({100, 8}), at::ones({}), std::nullopt, std::nullopt, at::kFloat), LoadError);
  EXPECT_THROW(Nvfp4Linear(bytes({128, 64}), bytes({128, 8}), at::ones({2}), std::nullopt, std::nullopt, at::kFloat), LoadError);
}

// At every class, a few rows and many, with a pre-quantisation scale: the codes decoded panel by
// panel give the dense layer's product on the scaled rows.
TEST(Nvfp4Linear, CallEqualsDenseLayerOfTheDecodedWeight) {
  at::manual_seed(32);
  const at::Tensor codes = bytes({256, 64}), blocks = at::randint(0x28, 0x48, {256, 8}, at::kInt).to(at::kByte);
  const at::Tensor bias = at::randn({256}), pre = at::rand({128}) + 0.5;
  for (auto dt : {at::kFloat, at::kBFloat16, at::kHalf}) {
    const Nvfp4Linear layer(codes, blocks, at::full({1}, 0.3f), pre, bias, dt);
    const core::DenseLinear dense(layer.weight(), bias, dt);
    for (const int64_t rows : {2, 33}) {
      const at::Tensor x = at::randn({rows, 128}).to(dt);
      const at::Tensor scaled = core::float16Compute({x, pre.to(dt)}, [](const auto& in) { return in[0] * in[1]; });
      SCOPED_TRACE(std::string(c10::toString(dt)) + ", rows " + std::to_string(rows));
      fixtures::forEachCpuClass([&](core::CpuClass) {
        expectTheDenseProduct(layer(x), dense(scaled), scaled, layer.weight());
      });
    }
  }
}

TEST(Nvfp4Linear, DecodesHighNibbleFirstWithTiledScales) {
  at::Tensor codes = at::zeros({128, 32}, at::kByte);
  codes[1][0] = 0x1F;
  at::Tensor tiled = at::full({128 * 4}, 0x38, at::kByte);  // scale 1.0 everywhere
  tiled[16] = 0x40;                                         // row 1, block 0: 2.0
  const Nvfp4Linear layer(codes, tiled.reshape({128, 4}), at::full({1}, 0.5f), std::nullopt, std::nullopt, at::kFloat);
  const at::Tensor w = layer.weight();
  EXPECT_EQ(w[1][0].item<float>(), 0.5f * 2.0f * 0.5f);
  EXPECT_EQ(w[1][1].item<float>(), -6.0f * 2.0f * 0.5f);
  EXPECT_EQ(w.abs().sum().item<float>(), 0.5f + 6.0f);
}

TEST(QuantizedFactory, BuildsEachQuantisedKindFromItsRecord) {
  const auto file = std::filesystem::temp_directory_path() / "velmora-quantized-factory.safetensors";
  fixtures::TinyCheckpoint tiny;
  tiny.int8("rot", 128, 64, "int8_tensorwise", 16, true);
  tiny.int8("plain", 128, 64, std::nullopt);
  tiny.add("fp8.weight", bytes({8, 16}).bitwise_and(0x77), core::DType::float8_e4m3fn);
  tiny.add("fp8.weight_scale", at::full({}, 0.5f));
  tiny.quantRecord("fp8", {{"format", "float8_e4m3fn"}});
  tiny.add("fp4.weight", bytes({128, 32}));
  tiny.add("fp4.weight_scale", at::full({128, 4}, 0x38, at::kByte), core::DType::float8_e4m3fn);
  tiny.add("fp4.weight_scale_2", at::full({1}, 0.25f));
  tiny.quantRecord("fp4", {{"format", "nvfp4"}});
  tiny.write(file);
  const core::Checkpoint ckpt(file.string());
  const auto rot = std::dynamic_pointer_cast<core::Int8Linear>(
      ckpt.linear("rot", at::kFloat, core::Int8Storage::packed, false));
  ASSERT_TRUE(rot);
  EXPECT_EQ(rot->storage(), core::Int8Storage::packed);
  EXPECT_EQ(rot->rotationGroup(), 16);
  EXPECT_TRUE(rot->bias().has_value());
  const auto plain = std::dynamic_pointer_cast<core::Int8Linear>(
      ckpt.linear("plain", at::kFloat, core::Int8Storage::int8, false));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->rotationGroup(), 0);
  EXPECT_TRUE(std::dynamic_pointer_cast<core::Fp8Linear>(ckpt.linear("fp8", at::kFloat, core::Int8Storage::resident, false)));
  const auto fp4 = ckpt.linear("fp4", at::kFloat, core::Int8Storage::resident, false);
  ASSERT_TRUE(std::dynamic_pointer_cast<Nvfp4Linear>(fp4));
  EXPECT_EQ(fp4->inFeatures(), 64);

  // Read off the headers, every kind's input width is the built layer's (nvfp4 packs two codes
  // a byte), a factored layer's is its first factor's, and reading opens no checkpoint.
  tiny.dense("svd.svd_b", 4, 24, false).dense("svd.svd_a", 128, 4);
  tiny.dense("du.down", 4, 40, false).dense("du.up", 8, 4);
  tiny.write(file);
  const core::Checkpoint again(file.string());
  const int64_t opened = core::Checkpoint::openCount();
  for (const char* name : {"rot", "plain", "fp8", "fp4", "svd", "du"}) {
    const auto built = again.linear(name, at::kFloat, core::Int8Storage::resident, false);
    EXPECT_EQ(core::Checkpoint::storedInFeatures(file.string(), name), built->inFeatures()) << name;
  }
  EXPECT_EQ(core::Checkpoint::storedInFeatures(file.string(), "absent"), std::nullopt);
  EXPECT_EQ(core::Checkpoint::openCount(), opened);
  std::filesystem::remove(file);
}

}  // namespace
