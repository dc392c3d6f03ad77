/*
 * Checks how mrope() turns a sequence length and a list of image spans into a [3, seqLen] float
 * table of temporal, height and width positions. One test compares whole rows of that table with
 * values worked out by hand, the other feeds span lists that must be refused.
 */
#include "Qwen3VL/Qwen3VLPositions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qwen3vl::Grid;
using Span = qwen3vl::Qwen3VLPositions::Span;

std::vector<float> row(const at::Tensor& ids, int64_t axis) {
  const at::Tensor r = ids[axis].contiguous();
  return {r.data_ptr<float>(), r.data_ptr<float>() + r.numel()};
}

TEST(Qwen3VLPositions, ImageTokensWalkTheMergedGridAndTextContinuesPastIt) {
  struct Case {
    std::string name;
    int64_t seqLen;
    std::vector<Span> spans;
    std::vector<float> temporal, height, width;
  };
  // A grid merges 2 × 2, so (1, 4, 6) gives 2 × 3 = 6 tokens. Starting at 5, height runs 5 to 6
  // and width 5 to 7, and text resumes at 5 + max(2, 3) = 8, not at the token index 11.
  const std::vector<Case> cases = {
      {"5 text, grid (1, 4, 6), 3 text",
       14,
       {{5, 6, Grid{1, 4, 6}}},
       {0, 1, 2, 3, 4, 5, 5, 5, 5, 5, 5, 8, 9, 10},
       {0, 1, 2, 3, 4, 5, 5, 5, 6, 6, 6, 8, 9, 10},
       {0, 1, 2, 3, 4, 5, 6, 7, 5, 6, 7, 8, 9, 10}},
      {"two images: the second starts from the first's shifted end",
       11,
       {{1, 4, Grid{1, 4, 4}}, {7, 3, Grid{1, 2, 6}}},
       {0, 1, 1, 1, 1, 3, 4, 5, 5, 5, 8},
       {0, 1, 1, 2, 2, 3, 4, 5, 5, 5, 8},
       {0, 1, 2, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"image first", 4, {{0, 2, Grid{1, 2, 4}}}, {0, 0, 2, 3}, {0, 0, 2, 3}, {0, 1, 2, 3}},
      {"image last", 3, {{1, 2, Grid{1, 4, 2}}}, {0, 1, 1}, {0, 1, 2}, {0, 1, 1}},
      {"no image", 3, {}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    const at::Tensor ids = qwen3vl::Qwen3VLPositions::mrope(c.seqLen, c.spans);
    ASSERT_EQ(ids.sizes(), (at::IntArrayRef{3, c.seqLen})) << c.name;
    EXPECT_EQ(ids.scalar_type(), at::kFloat) << c.name;
    EXPECT_EQ(row(ids, 0), c.temporal) << c.name;
    EXPECT_EQ(row(ids, 1), c.height) << c.name;
    EXPECT_EQ(row(ids, 2), c.width) << c.name;
  }
}

TEST(Qwen3VLPositions, SpansOutsideTheSequenceOrOverlappingAreRejected) {
  // With length 10, a span of 4 from 8 would end at 12. A grid of width 1 merges to 1 / 2 = 0
  // columns, so it cannot supply its one token.
  const std::vector<std::pair<std::string, std::vector<Span>>> cases = {
      {"past the end", {{8, 4, Grid{1, 4, 4}}}},
      {"negative start", {{-1, 4, Grid{1, 4, 4}}}},
      {"overlapping", {{1, 4, Grid{1, 4, 4}}, {3, 1, Grid{1, 2, 2}}}},
      {"out of order", {{6, 1, Grid{1, 2, 2}}, {1, 1, Grid{1, 2, 2}}}},
      {"grid narrower than a window", {{1, 1, Grid{1, 2, 1}}}},
  };
  for (const auto& [name, spans] : cases) {
    EXPECT_THROW(qwen3vl::Qwen3VLPositions::mrope(10, spans), std::invalid_argument) << name;
  }
}

}  // namespace
