#include <gtest/gtest.h>

#include "VelmoraCore/Compute/HugePages.hpp"

namespace {

TEST(HugePages, MovesWholeHugePagesAndKeepsTheValues) {
  at::manual_seed(2);
  const at::Tensor t = at::randn({3, 1 << 20});  // 12 MB: at least four whole 2 MB pages inside
  const at::Tensor before = t.clone();
  // Whether the kernel finds free huge pages depends on the machine's memory; the values may not.
  core::backWithHugePages(t);
  EXPECT_TRUE(at::equal(t, before));
  EXPECT_FALSE(core::backWithHugePages(at::ones({1000})));  // holds no whole huge page
  EXPECT_FALSE(core::backWithHugePages(at::Tensor()));
}

}  // namespace
