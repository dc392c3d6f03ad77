#include <gtest/gtest.h>

#include "VelmoraServer/LineSplitter.hpp"

using server::LineSplitter;

namespace {

std::vector<std::string> split(std::initializer_list<std::string_view> chunks, bool finish = true) {
  std::vector<std::string> lines;
  LineSplitter splitter([&lines](std::string line) { lines.push_back(std::move(line)); });
  for (auto chunk : chunks) splitter.append(chunk);
  if (finish) splitter.finish();
  return lines;
}

}  // namespace

TEST(LineSplitter, TerminatorsAndBlankLines) {
  EXPECT_EQ(split({"a\r\nb\n"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(split({"\n\n"}).empty());
  EXPECT_EQ(split({"word"}), std::vector<std::string>{"word"});
  EXPECT_TRUE(split({"word"}, false).empty());
  EXPECT_EQ(split({"a\rb\r"}), (std::vector<std::string>{"a", "b"}));
}

TEST(LineSplitter, LinesSplitAcrossReadsComeOutWhole) {
  // "é" is C3 A9: the read boundary falls inside the character.
  EXPECT_EQ(split({"caf\xC3", "\xA9 ok\nne", "xt\n"}),
            (std::vector<std::string>{"caf\xC3\xA9 ok", "next"}));
}

TEST(LineSplitter, InvalidUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(split({"a\xFF" "b\n"}), std::vector<std::string>{"a\xEF\xBF\xBD" "b"});
  EXPECT_EQ(LineSplitter::sanitizeUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(LineSplitter::sanitizeUtf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}
