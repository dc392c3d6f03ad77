/*
 * Checks how log filters choose a level, how nested errors become text and how a log event stays
 * on one line. The filter tests ask the parsed filter directly, without logging. The event test
 * captures real output through CapturedLogs, which must exist before the event is written.
 */
#include <gtest/gtest.h>

#include "error.hpp"
#include "fakes/captured_logs.hpp"
#include "logging.hpp"

using namespace agent;

TEST(LogFilter, GarbageOrBlankFallsBackToTheDefault) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("  "),
                                           std::optional<std::string>("=== not a filter"), std::optional<std::string>("info,x=loud")}) {
    // One bad directive, such as x=loud, discards the whole value, so the valid "info" beside it
    // has no effect either.
    auto f = log_filter(value);
    EXPECT_TRUE(f.enabled("trevik_agent::main", spdlog::level::info));
    EXPECT_FALSE(f.enabled("trevik_agent::main", spdlog::level::debug));
    EXPECT_FALSE(f.enabled("convex::other", spdlog::level::info));
    EXPECT_TRUE(f.enabled("convex::other", spdlog::level::warn));
  }
}

TEST(LogFilter, DirectivesPickTheMostSpecificTargetAndTheFixedOnesWin) {
  // The longest matching target decides, and a match ends at "::", so trevik_agentx gets the bare
  // warn. convex=trace can't loosen convex::ws or convex::client.
  auto f = log_filter(std::string("warn,trevik_agent=debug,trevik_agent::claim=error,convex=trace"));
  EXPECT_TRUE(f.enabled("trevik_agent::session", spdlog::level::debug));
  EXPECT_FALSE(f.enabled("trevik_agent::claim", spdlog::level::warn));
  EXPECT_FALSE(f.enabled("other", spdlog::level::info));
  EXPECT_FALSE(f.enabled("trevik_agentx", spdlog::level::info));
  EXPECT_TRUE(f.enabled("convex::ws", spdlog::level::info));
  EXPECT_FALSE(f.enabled("convex::ws", spdlog::level::debug));
  EXPECT_FALSE(f.enabled("convex::client", spdlog::level::info));
  EXPECT_TRUE(f.enabled("convex", spdlog::level::trace));
}

TEST(ErrorReport, PrintsTheCauseChain) {
  Error one("top");
  EXPECT_EQ(error_report(one), "Error: top\n");
  Error two("running x", Error("No such file or directory"));
  EXPECT_EQ(error_report(two), "Error: running x\n\nCaused by:\n    No such file or directory\n");
  // A single cause is printed bare; two or more are numbered from 0.
  Error three("a", Error("b", Error("c")));
  EXPECT_EQ(error_report(three), "Error: a\n\nCaused by:\n    0: b\n    1: c\n");
  EXPECT_EQ(chain_text(three), "a: b: c");
  EXPECT_EQ(quoted("a\"b\\\n"), "\"a\\\"b\\\\\\n\"");
}

TEST(LogEvent, ControlCharactersInTextsCannotStartALineOfTheirOwn) {
  fakes::CapturedLogs logs;
  Log("main").warn("odd\nmessage", {{"error", "a\nINFO trevik_agent::main: forged\r\t\x1b[2J\x7f end"}});
  ASSERT_EQ(logs.lines.size(), 1u);
  // Line breaks and control bytes are written as visible escapes.
  EXPECT_EQ(logs.lines[0],
            " WARN trevik_agent::main: odd\\nmessage error=a\\nINFO trevik_agent::main: forged\\r\\t\\x1b[2J\\x7f end");
}
