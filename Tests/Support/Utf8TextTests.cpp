#include <gtest/gtest.h>

#include "Support/JsonString.hpp"
#include "Support/Utf8Text.hpp"

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8Text, RepairReplacesEachMaximalIllFormedSubsequenceOnce) {
  struct Case {
    std::string bytes;
    std::string repaired;
  };
  std::vector<Case> cases = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + kReplacement + "b"},
      {"\xC0\xAF", kReplacement + kReplacement},                   // overlong lead bytes
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},  // a surrogate
      {"\xE2\x82", kReplacement},                                  // truncated at the end
      {"\xE2\x82x", kReplacement + "x"},
      {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
  };
  for (const auto& c : cases) EXPECT_EQ(support::repairUtf8(c.bytes), c.repaired);
}

TEST(Utf8Text, PrefixCountsUserPerceivedCharacters) {
  std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // one flag from two code points
  EXPECT_EQ(support::prefixCharacters(flag + flag + "x", 2), flag + flag);
  EXPECT_EQ(support::prefixCharacters("e\xCC\x81" "a", 1), "e\xCC\x81");
  EXPECT_EQ(support::prefixCharacters("\r\nab", 1), "\r\n");
  EXPECT_EQ(support::prefixCharacters("abc", 5), "abc");
  EXPECT_EQ(support::prefixCharacters("", 3), "");
}

}  // namespace

namespace {

TEST(JsonString, EscapesWhatJsonRequiresAndKeepsTheRest) {
  struct Case {
    std::string text;
    std::string literal;
  };
  const std::vector<Case> cases = {
      {"a/b caf\xC3\xA9", "\"a/b caf\xC3\xA9\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(support::jsonString(c.text), c.literal) << c.text;
}

}  // namespace
