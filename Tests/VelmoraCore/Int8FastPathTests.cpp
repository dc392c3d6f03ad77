#include "VelmoraCore/Compute/Int8Kernels.hpp"
#include "VelmoraCore/Int8Linear.hpp"
#include "VelmoraCore/Int8MetalH3.hpp"

#include "Fixtures/ForEachCpuClass.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using core::Int8Linear;

// The gate is read once per process: this test sets the variable before anything reads it.
TEST(Int8FastPath, TakenFrom512RowsOfTheSelectedShapes) {
  setenv("VELMORA_METAL_H3_INT8", "1", 1);
  setenv("VELMORA_METAL_H3_SELECTION", "qkv", 1);
  if (core::int8::fastestPath() == core::int8::Path::portable) GTEST_SKIP() << "no AVX-512 VNNI or AVX2";
  if (!core::Int8MetalH3::enabled()) GTEST_SKIP() << "gate read earlier in this process";
  const at::Tensor q = at::zeros({21504, 5376}, at::kChar);
  const Int8Linear layer("qkv", q, at::ones({21504}) * 0.01, std::nullopt, 256,
                         Int8Linear::Storage::int8, at::kBFloat16, true);
  ASSERT_TRUE(layer.metalH3Scale().defined());
  EXPECT_EQ(layer.branchFor(511, at::kBFloat16), 4);
  EXPECT_EQ(layer.branchFor(512, at::kBFloat16), 1);
  EXPECT_EQ(layer.branchFor(512, at::kFloat), 4);
  // Below the class of the kernel it prepared for (VNNI with a packed weight, else AVX2) the layer
  // takes its storage's path.
  const bool packedForVnni = layer.gemmWeight().defined();
  EXPECT_EQ(packedForVnni, core::int8::cpuHasVnni());
  fixtures::forEachCpuClass([&](core::CpuClass) {
    const bool runs = packedForVnni ? core::int8::cpuHasVnni() : core::int8::cpuHasAvx2();
    EXPECT_EQ(layer.branchFor(512, at::kBFloat16), runs ? 1 : 4);
  });
  core::Int8GEMM::withMetalH3(std::nullopt, false, [&] { EXPECT_EQ(layer.branchFor(512, at::kBFloat16), 4); });
  const Int8Linear fc1("fc1", at::zeros({28672, 5376}, at::kChar), at::ones({28672}), std::nullopt,
                       256, Int8Linear::Storage::int8, at::kBFloat16, true);
  EXPECT_EQ(fc1.branchFor(512, at::kBFloat16), 4);  // "qkv" does not select it
  const Int8Linear packed("qkv", q, at::ones({21504}), std::nullopt, 256,
                          Int8Linear::Storage::w8a8, at::kBFloat16, true);
  EXPECT_FALSE(packed.metalH3Scale().defined());
}

// The layer keeps its weight packed for the VNNI path (plain for the AVX2 one): the same weight
// comes back out, and the product equals the fast kernel's on the plain weight.
TEST(Int8FastPath, PackedLayerWeightGivesTheSameResults) {
  setenv("VELMORA_METAL_H3_INT8", "1", 1);
  if (core::int8::fastestPath() == core::int8::Path::portable) GTEST_SKIP() << "no AVX-512 VNNI or AVX2";
  if (!core::Int8MetalH3::enabled()) GTEST_SKIP() << "gate read earlier in this process";
  at::manual_seed(14);
  const at::Tensor q = at::randint(-128, 128, {21504, 5376}, at::kInt).to(at::kChar);
  const at::Tensor scale = at::rand({21504}) * 0.01, bias = at::randn({21504});
  const Int8Linear layer("qkv", q, scale, bias, 256, Int8Linear::Storage::int8, at::kBFloat16, true);
  ASSERT_EQ(layer.gemmWeight().defined(), core::int8::cpuHasVnni());
  EXPECT_TRUE(at::equal(layer.qweight(), q));
  const at::Tensor x = at::randn({2, 256, 5376}).to(at::kBFloat16);
  const at::Tensor y = core::Int8GEMM::withMetalH3(core::MetalH3Selection::all, true, [&] { return layer(x); });
  const auto [codes, xs] = core::Int8MetalH3::quantize(x.reshape({512, 5376}), 256);
  const at::Tensor want = core::Int8MetalH3::scaled(codes, q, xs, scale.to(at::kFloat), bias.to(at::kBFloat16), at::kBFloat16);
  EXPECT_TRUE(at::equal(y, want.reshape({2, 256, 21504})));
  // Below the kernel's class the same layer multiplies its codes as the int8 storage does.
  const Int8Linear plain("qkv", q, scale, bias, 256, Int8Linear::Storage::int8, at::kBFloat16, false);
  fixtures::forEachCpuClass([&](core::CpuClass) {
    if (layer.branchFor(512, at::kBFloat16) == 1) {
      EXPECT_TRUE(at::equal(core::Int8GEMM::withMetalH3(core::MetalH3Selection::all, true, [&] { return layer(x); }), y));
      return;
    }
    EXPECT_TRUE(at::equal(core::Int8GEMM::withMetalH3(core::MetalH3Selection::all, true, [&] { return layer(x); }),
                          plain(x)));
  });
}

}  // namespace
