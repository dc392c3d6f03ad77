#pragma once
// What a pass's unit progress reported, and the check that it counted 1, 2, ... up to a total
// that never changed.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "VelmoraCore/UnitProgress.hpp"

namespace fixtures {

struct UnitCounts {
  std::vector<std::pair<int64_t, int64_t>> seen;

  core::UnitProgress callback() {
    return [this](int64_t done, int64_t total) { seen.emplace_back(done, total); };
  }
  void expectOneByOne(int64_t total) const {
    ASSERT_EQ(seen.size(), static_cast<size_t>(total));
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], std::make_pair(static_cast<int64_t>(i) + 1, total));
  }
};

}  // namespace fixtures
