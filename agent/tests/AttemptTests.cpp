/*
 * Checks how a claim record becomes a `Claim`, and which error text comes back when it doesn't
 * fit. One helper builds a valid record; the tests change a key or two in a fresh copy and hand it
 * to `read_claim`, or hand its dumped text to `read_claim_text`. The error tests go through
 * `error_of`, whose empty string means that nothing was thrown. They compare whole messages, so
 * rewording an error breaks them.
 */
#include <gtest/gtest.h>

#include "attempt.hpp"
#include "error.hpp"
#include "fakes/error_text.hpp"
#include "values.hpp"

using namespace agent;
using fakes::error_of;
using executor::Claim;
using nlohmann::json;

namespace {

// Returns a new object on each call, so one test's edits can't reach another's. `graph` is JSON
// kept as a string, not a nested object, and `extra` is a key the reader has to ignore.
json attempt_claim_json() {
  return {{"attemptId", "a1b2c3d4e5f6g7h8i9j0"}, {"jobId", "j1"}, {"jobType", "h3"}, {"version", 3},
          {"graph", "{\"1\":{}}"}, {"media", json::array({{{"field", "image"}, {"objectKey", "k"},
                                                           {"filename", "in.png"}, {"url", "http://x/in.png"}}})},
          {"timeoutSec", 600}, {"extra", true}};
}

}  // namespace

TEST(Claim, ReadsTheRecordAndTreatsNullAndMissingLiveAlike) {
  auto c = executor::read_claim(attempt_claim_json());
  EXPECT_EQ(c.attempt_id, "a1b2c3d4e5f6g7h8i9j0");
  EXPECT_EQ(c.version, 3u);
  EXPECT_EQ(c.media.at(0).filename, "in.png");
  EXPECT_FALSE(c.live);
  auto with_null = attempt_claim_json();
  with_null["live"] = nullptr;
  // Compares whole claims, so a null `live` may not change another field either.
  EXPECT_EQ(executor::read_claim(with_null), c);
  auto with_live = attempt_claim_json();
  with_live["live"] = {{"url", "wss://live"}, {"token", "t"}, {"topic", "p"}};
  EXPECT_EQ(executor::read_claim(with_live).live, (executor::LiveAccess{"wss://live", "t", "p"}));
  auto no_media = attempt_claim_json();
  no_media["media"] = json::array();
  EXPECT_TRUE(executor::read_claim(no_media).media.empty());
  EXPECT_FALSE(c.is_stitch());
  auto stitch = attempt_claim_json();
  stitch["jobType"] = "H3-stitch";
  // The job type is matched with its case: `H3-stitch` is no stitch job, `h3-stitch` is.
  EXPECT_FALSE(executor::read_claim(stitch).is_stitch());
  stitch["jobType"] = "h3-stitch";
  EXPECT_TRUE(executor::read_claim(stitch).is_stitch());
}

TEST(Claim, RefusesWhatDoesNotFitNamingTheKey) {
  // `edit` spoils one thing in a valid record and `error` is the full message expected for it. The
  // bounds are exact: 4294967296 is 2^32, one more than a u32 holds, and -1 is one below its
  // range.
  struct Case {
    std::function<void(json&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {[](json& j) { j.erase("version"); }, "missing field `version`"},
      {[](json& j) { j["graph"] = json::object(); }, "invalid type: map, expected a string"},
      {[](json& j) { j["timeoutSec"] = "600"; }, "invalid type: string \"600\", expected u64"},
      {[](json& j) { j["version"] = -1; }, "invalid value: integer `-1`, expected u32"},
      {[](json& j) { j["version"] = 4294967296; }, "invalid value: integer `4294967296`, expected u32"},
      {[](json& j) { j["timeoutSec"] = 2.5; }, "invalid type: floating point `2.5`, expected u64"},
      {[](json& j) { j["media"][0].erase("url"); }, "missing field `url`"},
      {[](json& j) { j["live"] = {{"url", "u"}, {"token", "t"}}; }, "missing field `topic`"},
      // A record of named fields, never a list of values in their order.
      {[](json& j) {
         // The values are copied out of `j` first, because the assignment below replaces the
         // object they are read from.
         json values = json::array();
         for (auto key : {"attemptId", "jobId", "jobType", "version", "graph", "media", "timeoutSec"}) values.push_back(j[key]);
         j = values;
       },
       "invalid type: sequence, expected struct Claim"},
      {[](json& j) { j["media"][0] = json::array({"image", "k", "a.png", "http://h/a.png"}); },
       "invalid type: sequence, expected struct MediaInput"},
      {[](json& j) { j["live"] = json::array({"wss://live", "t", "p"}); }, "invalid type: sequence, expected struct LiveAccess"},
  };
  for (auto& c : cases) {
    auto j = attempt_claim_json();
    c.edit(j);
    EXPECT_EQ(error_of([&] { executor::read_claim(j); }), c.error) << j.dump();
  }
}

TEST(Claim, OnlyTheTextReaderSeesFloatsAndRepeatedKeys) {
  // From trevik a whole float arrives as an integer.
  auto from_backend = values::to_json(values::from_wire(json::parse(R"({"timeoutSec": 600.0})")));
  auto j = attempt_claim_json();
  j["timeoutSec"] = from_backend["timeoutSec"];
  EXPECT_EQ(executor::read_claim(j).timeout_sec, 600u);

  std::string text = attempt_claim_json().dump();
  // Both readers must agree on a record that is in order; the cases below cover only what a parsed
  // object can no longer show.
  EXPECT_EQ(executor::read_claim_text(text), executor::read_claim(attempt_claim_json()));
  // Swaps the first match in the compact dump. If `from` isn't found, `replace` gets `npos` and
  // throws, so a stale pattern fails the test instead of passing unchanged text.
  auto replace = [&](const std::string& from, const std::string& to) {
    auto t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  EXPECT_EQ(error_of([&] { executor::read_claim_text(replace("\"timeoutSec\":600", "\"timeoutSec\":600.0")); }),
            "invalid type: floating point `600.0`, expected u64");
  // A parsed object holds one value per key, so a repetition can be noticed only while the text is
  // being read.
  EXPECT_EQ(error_of([&] { executor::read_claim_text(replace("\"jobId\":\"j1\"", "\"jobId\":\"j1\",\"jobId\":\"j2\"")); }),
            "duplicate field `jobId`");
  EXPECT_EQ(error_of([&] { executor::read_claim_text(replace("\"field\":\"image\"", "\"url\":\"a\",\"field\":\"image\"")); }),
            "duplicate field `url`");
  // The same key in two different objects is no repetition.
  EXPECT_EQ(error_of([&] { executor::read_claim_text(replace("\"extra\":true", "\"extra\":{\"jobId\":1}")); }), "");
}

TEST(Claim, DeadlineIsAtLeastOneSecondAndSaturates) {
  auto j = attempt_claim_json();
  j["timeoutSec"] = 0;
  EXPECT_EQ(executor::read_claim(j).deadline(), std::chrono::seconds(1));
  j["timeoutSec"] = 600;
  EXPECT_EQ(executor::read_claim(j).deadline(), std::chrono::seconds(600));
  // A steady clock that counts nanoseconds in 64 signed bits ends after about 292 years, so this
  // many seconds must be capped. The cap has to leave room for the clock's present value too: at
  // the very maximum, `now() + far` would wrap into the past and the deadline would already be
  // over.
  j["timeoutSec"] = UINT64_MAX;
  auto far = executor::read_claim(j).deadline();
  EXPECT_GT(far, std::chrono::hours(24 * 365 * 50));
  EXPECT_GT(std::chrono::steady_clock::now() + far, std::chrono::steady_clock::now());
}
