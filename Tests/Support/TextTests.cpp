#include <gtest/gtest.h>

#include "Support/Text.hpp"
#include "Support/Utf8Text.hpp"

TEST(Text, LowerCasesAsciiOnlyAndTrimsAsciiSpace) {
  EXPECT_EQ(support::toLower("Content-TYPE: \xC3\x89t\xC3\xA9"), "content-type: \xC3\x89t\xC3\xA9");
  struct Case {
    const char* text;
    const char* trimmed;
  } cases[] = {
      {"  a b \t\r\n", "a b"}, {"\f\vx\v", "x"}, {" \t\n", ""}, {"", ""},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // a no-break space is not ASCII space
  };
  for (const auto& c : cases) EXPECT_EQ(support::trimmed(c.text), c.trimmed) << c.text;
}

TEST(Text, DecodesCodePointsAndSkipsEachIllFormedSubsequenceWhole) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82" "b\xED\xA0\x80\xFF";
  std::vector<char32_t> codes;
  for (size_t offset = 0; offset < text.size();) codes.push_back(support::decodeUtf8(text, offset));
  EXPECT_EQ(codes, (std::vector<char32_t>{U'a', U'\u00E9', U'\u20AC', U'\U0001F600', U'\uFFFD', U'b', U'\uFFFD',
                                          U'\uFFFD', U'\uFFFD', U'\uFFFD'}));
}

TEST(Text, TrimsUnicodeWhiteSpaceAndLineBreaksAtBothEndsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"\xE3\x80\x80 a\xC2\xA0" "b\n\xC2\x85", "a\xC2\xA0" "b"},  // U+3000 ... U+0085
      {"\xE2\x80\xA8\t\r\n", ""},                                  // U+2028 and ASCII only
      {"x\xE2\x80\xA9", "x"},
      {"\xFF a", "\xFF a"},                                        // an ill-formed byte is no space
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},                    // U+200B has no White_Space
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(support::trimmedUnicode(text), want) << text;
}

TEST(Text, UrlHostKeepsThePortAndDropsPathQueryAndCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://huggingface.co/", "huggingface.co"},
      {"http://127.0.0.1:1", "127.0.0.1:1"},
      {"https://user:secret@host.test:8443/a?sig=x", "host.test:8443"},
      {"https://host.test?sig=x#part", "host.test"},
      {"host.test/path", "host.test"},
      {"", ""},
  };
  for (const auto& [address, host] : cases) EXPECT_EQ(support::urlHost(address), host) << address;
}
