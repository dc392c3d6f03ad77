/*
 * Checks how a JSON patch changes a review and how the review is stored. The patches go through
 * Review::applying with the fixed time kNow, so the time stamp can be compared exactly. The
 * outcome is a review, none when nothing worth keeping remains, or an Invalid exception: patched()
 * returns the first two, message() the text of the third.
 */
#include <gtest/gtest.h>

#include "Printing.hpp"
#include "RepeatedText.hpp"
#include "ServerCore/Review.hpp"

using namespace server;

namespace {

const Date kNow = *parseStoredDate("2026-05-01T12:30:00Z");

std::optional<Review> patched(const char* patch, const std::optional<Review>& current = std::nullopt) {
  return Review::applying(JSONValue::parse(patch), current, kNow);
}

// Returns an empty string when the patch is accepted. Only Invalid is caught, so another exception
// type fails the test.
std::string message(const std::string& patch) {
  try {
    Review::applying(JSONValue::parse(patch), std::nullopt, kNow);
  } catch (const Review::Invalid& invalid) {
    return invalid.message();
  }
  return "";
}

}  // namespace

TEST(Review, RefusedPatchesNameTheirField) {
  // One message is reported per patch: with both rating and by wrong, the rating is named. The
  // notes case is one character over the limit.
  struct Case {
    std::string patch;
    const char* message;
  } cases[] = {
      {"[]", "the body must be a JSON object"},
      {"\"x\"", "the body must be a JSON object"},
      {R"({"rating": 3, "stars": 5})", "unknown field stars (rating, notes, tags, by)"},
      {R"({"rating": 3.5})", "rating must be 1 to 5, or null"},
      {R"({"rating": 0})", "rating must be 1 to 5, or null"},
      {R"({"rating": "3"})", "rating must be 1 to 5, or null"},
      {R"({"notes": 1})", "notes must be a string"},
      {R"({"tags": ["a", 1]})", "tags must be a list of strings"},
      {R"({"tags": "a"})", "tags must be a list of strings"},
      {R"({"by": true})", "by must be a string"},
      {R"({"rating": 9, "by": true})", "rating must be 1 to 5, or null"},
      {"{\"notes\": \"" + repeat("a", 20001) + "\"}", "notes are limited to 20,000 characters"},
  };
  // The patch is cut to 40 bytes so that a failure doesn't print 20,001 letters.
  for (const auto& c : cases) EXPECT_EQ(message(c.patch), c.message) << c.patch.substr(0, 40);
}

TEST(Review, PatchesSetClearAndEmptyTheReview) {
  auto rated = patched(R"({"rating": 3.0})");
  ASSERT_TRUE(rated);
  EXPECT_EQ(rated->rating, 3);
  EXPECT_EQ(rated->at, kNow);
  // Clearing the only field leaves nothing to keep, so the whole review goes. A by alone, or an
  // empty tag list, doesn't make a review either.
  EXPECT_FALSE(patched(R"({"rating": null})", rated).has_value());
  EXPECT_FALSE(patched(R"({"by": "me"})").has_value());
  auto both = patched(R"({"rating": 4, "by": "me"})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->by, "me");
  EXPECT_FALSE(patched(R"({"tags": []})").has_value());

  Review old(*parseStoredDate("2020-01-01T00:00:00Z"));
  old.notes = "n";
  old.tags = std::vector<std::string>{"t"};
  auto kept = patched("{}", old);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->notes, "n");
  EXPECT_EQ(kept->tags, old.tags);
  // Even an empty patch moves the time stamp, here from 2020 to kNow, while the other fields stay.
  EXPECT_EQ(kept->at, kNow);
}

TEST(Review, TextLimitsCountUserPerceivedCharacters) {
  EXPECT_TRUE(patched(("{\"notes\": \"" + repeat("a", 20000) + "\"}").c_str()).has_value());
  // Each emoji takes four bytes, so 80,000 bytes pass a limit of 20,000 characters.
  EXPECT_TRUE(patched(("{\"notes\": \"" + repeat("\xF0\x9F\x98\x80", 20000) + "\"}").c_str()).has_value());
  auto named = patched(("{\"rating\": 1, \"by\": \"" + repeat("\xC3\xA9", 100) + "\"}").c_str());
  // An overlong name is shortened to 80 characters, not refused. Each é is two bytes, so 160 bytes
  // remain.
  EXPECT_EQ(named->by, repeat("\xC3\xA9", 80));
}

TEST(Review, TagsAreTrimmedAndDeduplicatedCanonically) {
  // " a\t" becomes a, so the later a is a duplicate; blank tags vanish. Both spellings of é count
  // as one and the first is kept. The wide space U+3000 is trimmed, but a newline is not.
  auto review = patched(R"({"tags": [" a\t", "b", "a", "", "  ", "\u00e9", "e\u0301", "\u3000c\u3000", "d\n"]})");
  ASSERT_TRUE(review);
  EXPECT_EQ(*review->tags, (std::vector<std::string>{"a", "b", "\xC3\xA9", "c", "d\n"}));
}

TEST(Review, StoredFormRoundTripsWithoutAbsentFields) {
  auto review = *patched(R"({"rating": 5, "tags": ["x"]})");
  auto json = review.json();
  EXPECT_EQ(json.dump(), R"({"at":"2026-05-01T12:30:00Z","rating":5,"tags":["x"]})");
  EXPECT_EQ(Review::fromJSON(json), review);
  // The time stamp is required in the stored form, unlike the other fields.
  EXPECT_THROW(Review::fromJSON(JSONValue::parse(R"({"rating": 5})")), JSONError);
}
