// The downsampling convolution pads after the picture only, so its grid starts at the top-left.
#include <gtest/gtest.h>

#include "VelmoraCore/Compute/Conv2dStride2.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

namespace {

TEST(Conv2dStride2, PadsOneRowBelowAndOneColumnRightThenHalves) {
  const at::Tensor x = at::ones({1, 4, 4, 1});
  const at::Tensor w = at::ones({1, 3, 3, 1});
  const at::Tensor b = at::full({1}, 0.5);
  for (auto dtype : {at::kFloat, at::kBFloat16, at::kHalf}) {
    const at::Tensor y = core::conv2dStride2ChannelsLast(x.to(dtype), w.to(dtype), b.to(dtype));
    ASSERT_EQ(y.sizes(), (std::vector<int64_t>{1, 2, 2, 1}));
    EXPECT_EQ(y.scalar_type(), dtype);
    // Windows at rows and columns 0-2 and 2-4, the fifth row and column being the zero pad.
    const at::Tensor expected = at::tensor({9.5f, 6.5f, 6.5f, 4.5f}).reshape({1, 2, 2, 1});
    EXPECT_TRUE(at::equal(y.to(at::kFloat), expected)) << y;
  }
  // Channels mix like any convolution: [Cout, k, k, Cin].
  const at::Tensor two = core::conv2dStride2ChannelsLast(at::ones({1, 2, 2, 3}), at::ones({2, 3, 3, 3}), at::zeros({2}));
  EXPECT_EQ(two.sizes(), (std::vector<int64_t>{1, 1, 1, 2}));
  EXPECT_EQ(two[0][0][0][1].item<float>(), 12.0f);
}

}  // namespace
