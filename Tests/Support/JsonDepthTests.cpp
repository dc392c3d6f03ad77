#include <gtest/gtest.h>

#include <string>

#include "Support/JsonDepth.hpp"

namespace {

std::string nested(std::size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool deeper;
  };
  std::vector<Case> cases = {
      {"{}", 1, false},
      {"{\"a\":[1]}", 1, true},
      {"{\"a\":[1]}", 2, false},
      {"[[],[],[]]", 2, false},                       // siblings do not add up
      {"{\"s\":\"[[[[{{{{\"}", 1, false},             // brackets in a string
      {"{\"s\":\"\\\"[[[[\"}", 1, false},             // after an escaped quote, still a string
      {"[\"\\\\\",[[]]]", 2, true},                   // an escaped backslash ends the escape
      {"]]]]][[", 1, true},                           // stray closers never go below zero
      {nested(512), 512, false},
      {nested(513), 512, true},
      {nested(100000, '{', '}'), 512, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::jsonNestsDeeper(c.text, c.limit), c.deeper) << c.text.substr(0, 40);
  }
}

}  // namespace
