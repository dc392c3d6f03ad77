/*
 * Checks the parsers that turn the backend's JSON messages into progress, preview and stage
 * values, and the wording of a stage for display. Each parser takes the raw text and the prompt
 * being followed, and returns an empty optional for a message to skip, so bad input does not
 * throw.
 */
#include <gtest/gtest.h>

#include "progress.hpp"

using namespace agent::comfy;

TEST(ProgressFeed, ProgressNeedsTheFollowedPromptOnlyWhenItNamesOne) {
  std::optional<std::string> none, p1 = std::string("p1");
  // A message that names no prompt is accepted even when none is followed.
  EXPECT_EQ(parse_progress(R"({"type":"progress","data":{"value":3,"max":10}})", none), (Progress{3, 10}));
  // A value beyond max is passed on as it came, 12 of 10, not clamped.
  EXPECT_EQ(parse_progress(R"({"type":"progress","data":{"value":12,"max":10,"prompt_id":"p1"}})", p1), (Progress{12, 10}));
  struct Ignored {
    const char* text;
    std::optional<std::string> followed;
  };
  // A named prompt must equal the followed one, so following none rejects it. The count must be a
  // non-negative JSON integer, which rules out 3.0 and "3", and max must not be 0.
  const Ignored ignored[] = {
      {R"({"type":"progress","data":{"value":3,"max":10,"prompt_id":"p2"}})", p1},
      {R"({"type":"progress","data":{"value":3,"max":10,"prompt_id":"p1"}})", none},
      {R"({"type":"progress","data":{"value":3,"max":0}})", p1},
      {R"({"type":"progress","data":{"value":3.0,"max":4}})", p1},
      {R"({"type":"progress","data":{"value":-1,"max":4}})", p1},
      {R"({"type":"progress","data":{"value":"3","max":4}})", p1},
      {R"({"type":"executing","data":{"value":3,"max":4}})", p1},
      {"not json", p1},
  };
  for (auto& c : ignored) EXPECT_FALSE(parse_progress(c.text, c.followed)) << c.text;
}

TEST(ProgressFeed, PreviewsAndStagesOnlyForTheFollowedPrompt) {
  std::optional<std::string> p1 = std::string("p1");
  const char* preview = R"({"type":"velmora.preview","data":{"prompt_id":"p1","step":2,"steps":8,"width":64,"height":48,"filename":"p.mp4"}})";
  EXPECT_FALSE(parse_preview(preview, std::nullopt));
  auto notice = parse_preview(preview, p1);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->file, (OutputFile{"", "p.mp4", "", "output"}));
  EXPECT_EQ(notice->width, 64u);
  // The same message with width 0 is dropped as a whole.
  EXPECT_FALSE(parse_preview(R"({"type":"velmora.preview","data":{"prompt_id":"p1","step":2,"steps":8,"width":0,"height":48,"filename":"p.mp4"}})", p1));

  // The current stage has to appear in the message's own list of stages.
  EXPECT_FALSE(parse_stage(R"({"type":"velmora.stage","data":{"prompt_id":"p1","stage":"vae","stages":["prepare"]}})", p1));
  // The number in the list is skipped and "upload" is added at the end, giving prepare, draft,
  // upload. The missing step counts become 0.
  auto stage = parse_stage(R"({"type":"velmora.stage","data":{"prompt_id":"p1","stage":"draft","stages":["prepare",1,"draft"]}})", p1);
  ASSERT_TRUE(stage);
  EXPECT_EQ(*stage, (Stage{"draft", {"prepare", "draft", "upload"}, 0, 0}));
  EXPECT_EQ(stage->json().dump(), R"({"key":"draft","done":0,"steps":0,"stages":["prepare","draft","upload"]})");
  // The count is shown when there are steps. Some keys have their own wording, and an unknown key
  // such as "vae" is shown as it is.
  EXPECT_EQ((Stage{"draft", {}, 3, 8}).detail(), "rough draft 3/8");
  EXPECT_EQ((Stage{"upscale", {}, 1, 2}).detail(), "upscale 1/2");
  EXPECT_EQ((Stage{"decode", {}, 0, 0}).detail(), "decoding");
  EXPECT_EQ((Stage{"vae", {}, 0, 0}).detail(), "vae");
}
