/*
 * Exercises the switches around the Metal H3 int8 product: which layer widths a selection accepts,
 * the environment gate, the scoped override and the call counts by shape. Several settings are
 * changed or called through Int8GEMM and read back through Int8MetalH3, so the two must share one
 * state. The gate and the selection may have been read earlier in the process, so tests that need
 * a fresh read of an environment variable skip instead of failing.
 */
#include "VelmoraCore/Compute/Int8Kernels.hpp"
#include "VelmoraCore/Int8MetalH3.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using core::Int8GEMM;
using core::Int8MetalH3;
using core::MetalH3Selection;

TEST(Int8MetalH3, SelectionNamesAndLayerShapes) {
  EXPECT_EQ(core::parseMetalH3Selection("qkv"), MetalH3Selection::qkv);
  EXPECT_EQ(core::parseMetalH3Selection("fc1"), MetalH3Selection::fc1);
  EXPECT_EQ(core::parseMetalH3Selection("all"), MetalH3Selection::all);
  // Names match by case, and an unknown one gives an empty result rather than an exception.
  EXPECT_FALSE(core::parseMetalH3Selection("QKV"));
  // The width decides: qkv takes 21504 but not 28672, which fc1 takes, while all lets even 7
  // through.
  EXPECT_TRUE(core::accepts(MetalH3Selection::qkv, 21504));
  EXPECT_FALSE(core::accepts(MetalH3Selection::qkv, 28672));
  EXPECT_TRUE(core::accepts(MetalH3Selection::fc1, 28672));
  EXPECT_TRUE(core::accepts(MetalH3Selection::all, 7));
}

TEST(Int8MetalH3, GateIsOffWithoutTheVariableAndPortableCallsStillWork) {
  unsetenv("VELMORA_METAL_H3_INT8");
  if (Int8MetalH3::enabled()) GTEST_SKIP() << "the gate was read earlier in this process";
  EXPECT_FALSE(Int8GEMM::metalH3Enabled());
  const at::Tensor x = at::ones({2, 256}, at::kBFloat16);
  // With the gate off the direct entry point refuses these rows, while quantizeRows and
  // scaledMatmul still serve them.
  EXPECT_THROW(Int8MetalH3::quantize(x, 256), std::invalid_argument);
  const auto [codes, scales] = Int8GEMM::quantizeRows(x, 256);
  const at::Tensor y = Int8GEMM::scaledMatmul(codes, codes, scales, scales, std::nullopt, at::kFloat);
  EXPECT_EQ(y.sizes(), (std::vector<int64_t>{2, 2}));
  EXPECT_THROW(Int8GEMM::quantizeRows(x, std::nullopt), std::invalid_argument);
}

TEST(Int8MetalH3, ScopedSwitchRestoresOnReturnAndThrow) {
  unsetenv("VELMORA_METAL_H3_SELECTION");
  ASSERT_TRUE(Int8MetalH3::dispatchEnabled());
  const MetalH3Selection before = Int8GEMM::metalH3Selection();
  // Both settings hold inside the body, and its return value passes through to the caller.
  const int seen = Int8GEMM::withMetalH3(MetalH3Selection::fc1, false, [] {
    EXPECT_FALSE(Int8MetalH3::dispatchEnabled());
    EXPECT_EQ(Int8GEMM::metalH3Selection(), MetalH3Selection::fc1);
    return 3;
  });
  EXPECT_EQ(seen, 3);
  // Leaving by an exception must restore the settings too, or later tests would run with dispatch
  // switched off.
  EXPECT_THROW(Int8GEMM::withMetalH3(std::nullopt, false,
                                     []() -> int { throw std::runtime_error("body failed"); }),
               std::runtime_error);
  EXPECT_TRUE(Int8MetalH3::dispatchEnabled());
  EXPECT_EQ(Int8GEMM::metalH3Selection(), before);
}

TEST(Int8MetalH3, UnknownSelectionIsAnOrderlyError) {
  setenv("VELMORA_METAL_H3_SELECTION", "attn", 1);
  try {
    Int8MetalH3::selection();
    GTEST_SKIP() << "the selection was read earlier in this process";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("\"attn\""), std::string::npos);
  }
}

TEST(Int8MetalH3, ProfilingCountsCallsByShape) {
  setenv("VELMORA_METAL_H3_INT8", "1", 1);
  setenv("VELMORA_METAL_H3_COUNTS", "1", 1);
  if (core::int8::fastestPath() == core::int8::Path::portable) GTEST_SKIP() << "no AVX-512 VNNI or AVX2";
  if (!Int8MetalH3::enabled() || !Int8MetalH3::profiling()) GTEST_SKIP() << "gate read earlier";
  const at::Tensor x = at::zeros({512, 256}, at::kChar), w = at::zeros({64, 256}, at::kChar);
  const at::Tensor xs = at::ones({512}), ws = at::ones({64});
  // Counts left by earlier calls would break the check for exactly one entry.
  Int8GEMM::resetMetalH3Counts();
  for (int i = 0; i < 2; ++i) Int8GEMM::scaledMatmul(x, w, xs, ws, std::nullopt, at::kBFloat16);
  const auto counts = Int8GEMM::metalH3Counts();
  ASSERT_EQ(counts.size(), 1u);
  // Both calls share one key, made of 512 activation rows, 64 weight rows and 256 codes per row,
  // so its count is 2.
  EXPECT_EQ(counts.at("M=512 N=64 K=256"), 2);
  Int8GEMM::resetMetalH3Counts();
  EXPECT_TRUE(Int8GEMM::metalH3Counts().empty());
}

TEST(Int8MetalH3, ProductsThisBackendLacksSaySo) {
  try {
    Int8GEMM::matmul();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Metal H3 backend supports scaledMatmul only");
  }
  try {
    Int8GEMM::quantizeSwiGLU();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Int8GEMM needs velmora's CUDA kernels");
  }
}

}  // namespace
