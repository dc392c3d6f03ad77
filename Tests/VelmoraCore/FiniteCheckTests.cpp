/*
 * Checks that one NaN or infinity makes a tensor of each tested float type non-finite, and that
 * checkFinite turns this into a NonFiniteError carrying the caller's stage name.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "VelmoraCore/FiniteCheck.hpp"

namespace {

TEST(FiniteCheck, OneNaNOrInfinityInAnyFloatWidthFailsTheStage) {
  for (auto dtype : {at::kFloat, at::kDouble, at::kBFloat16, at::kHalf}) {
    at::Tensor values = at::linspace(-3, 3, 300001).to(dtype);
    EXPECT_NO_THROW(core::checkFinite(values, "decode")) << dtype;
    for (float bad : {NAN, INFINITY, -INFINITY}) {
      at::Tensor broken = values.clone();
      // The bad value sits deep inside 300001 elements, so a scan that looked only at the ends
      // would miss it.
      broken[212345] = bad;
      EXPECT_FALSE(core::allFinite(broken)) << dtype << " " << bad;
      // A strided view is checked as it reads.
      EXPECT_FALSE(core::allFinite(broken.view({-1, 1}).t())) << dtype;
    }
  }
  // 70000 overflows float16 to infinity, as a float16 decoder does with real weights.
  EXPECT_FALSE(core::allFinite(at::full({4}, 70000.0f).to(at::kHalf)));
  // 65504 is the largest finite float16, so the limit itself must pass.
  EXPECT_TRUE(core::allFinite(at::full({4}, 65504.0f).to(at::kHalf)));
  EXPECT_TRUE(core::allFinite(at::zeros({3}, at::kLong)));
  EXPECT_TRUE(core::allFinite(at::zeros({0})));
  // ADD_FAILURE is reached only if nothing was thrown.
  try {
    core::checkFinite(at::full({2}, NAN), "DiT");
    ADD_FAILURE();
  } catch (const core::NonFiniteError& error) {
    EXPECT_STREQ(error.what(), "non-finite values after DiT");
  }
}

}  // namespace
