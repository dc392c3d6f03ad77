/*
 * Checks how text arriving in arbitrary chunks becomes lines passed to a callback: where a line
 * ends, how cut or invalid characters are treated, and what is lost from over-long lines. append()
 * reports lines as their ends arrive, and finish() reports a last line that has none.
 */
#include <gtest/gtest.h>

#include "Support/Utf8Text.hpp"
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
  // A carriage return ends a line just as a newline does. Blank lines are not reported, so "\r\n"
  // gives no extra one.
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
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  EXPECT_EQ(split({"a\xFF" "b\n"}), std::vector<std::string>{"a\xEF\xBF\xBD" "b"});
  // These bytes would encode a surrogate, which UTF-8 forbids. Each of the three becomes a
  // replacement character of its own.
  EXPECT_EQ(support::repairUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(support::repairUtf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

TEST(LineSplitter, OverLongLinesAreCutAtTheLimitAndTheirRestDropped) {
  std::vector<std::string> lines;
  LineSplitter splitter([&lines](std::string line) { lines.push_back(std::move(line)); });
  const std::string chunk(65536, 'x');
  for (int i = 0; i < 48; ++i) splitter.append(chunk);  // 3 MiB without a line end
  splitter.append("x\nnext\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), LineSplitter::kLineLimit);
  EXPECT_EQ(lines[1], "next");

  // Run with a limit of 8 bytes. "abcdef" and one é make exactly 8, so the second é goes;
  // "abcdefg" has 7, and the three-byte euro sign would make 10, so it is dropped whole.
  struct Case {
    std::vector<std::string_view> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {{"abcdefghijk\nlm\n"}, {"abcdefgh", "lm"}},
      {{"abcd", "efgh", "\nij\n"}, {"abcdefgh", "ij"}},  // exactly the limit is not cut
      {{"abcdefgh", "ijk", "lmn\r\nop"}, {"abcdefgh", "op"}},
      {{"abcdef\xC3\xA9\xC3\xA9\n"}, {"abcdef\xC3\xA9"}},  // never half a character
      {{"abcdefg\xE2\x82\xAC\n"}, {"abcdefg"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    LineSplitter small([&got](std::string line) { got.push_back(std::move(line)); }, 8);
    for (auto piece : c.chunks) small.append(piece);
    small.finish();
    EXPECT_EQ(got, c.lines) << c.chunks.front();
  }
}
