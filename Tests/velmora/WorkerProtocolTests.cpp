/*
 * Checks the parts of the worker's message path inside the test process, without starting the
 * program. An input line is parsed and either posted to the inbox or answered with an error event;
 * readInput does this for a whole stream and closes the inbox at its end. The inbox settles
 * cancels as they are posted and hands other messages out in order through next(), which waits
 * until a message arrives or the inbox is closed. Events go to a capturing writer, so a test can
 * compare them, or their absence, exactly. The remaining tests cover reading message fields and
 * the parent's process number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "velmora/CapturedEvents.hpp"
#include "velmora/Worker/ParentWatch.hpp"
#include "velmora/Worker/WorkerInbox.hpp"
#include "velmora/Worker/WorkerInput.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using test::CapturedEvents;

// The blank inside the id stays while none is put between the tokens, and the line feed belongs to
// the line.
TEST(EventWriter, WritesOneCompactLineWithThePrefix) {
  EXPECT_EQ(EventWriter::line({{"event", "started"}, {"id", "a b"}}),
            "@velmora {\"event\":\"started\",\"id\":\"a b\"}\n");
}

// A plain dump() throws on the byte FF, which is not valid UTF-8, and the event would be lost. The
// byte becomes the replacement character U+FFFD, while NaN and infinity become null.
TEST(EventWriter, NeverDropsAnEventThatPlainJsonCannotHold) {
  json event = {{"event", "failed"},
                {"id", "j"},
                {"error", std::string("bad \xff byte")},
                {"seconds", std::numeric_limits<double>::quiet_NaN()},
                {"memory", {{"free_gb", std::numeric_limits<double>::infinity()}}}};
  std::string line = EventWriter::line(event);
  ASSERT_EQ(line.rfind("@velmora ", 0), 0u);
  json back = json::parse(line.substr(9));
  EXPECT_EQ(back["event"], "failed");
  EXPECT_EQ(back["error"], "bad \xEF\xBF\xBD byte");
  EXPECT_TRUE(back["seconds"].is_null());
  EXPECT_TRUE(back["memory"]["free_gb"].is_null());
}

struct LineCase {
  std::string line;
  std::string expected;  // the error text after "not a JSON object: "
};

TEST(WorkerInput, LinesThatAreNotObjectsReportTheirFirst200Characters) {
  // The 200th character is the e together with its accent. The cut must not separate them, so the
  // result has 201 code points in 202 bytes.
  std::string combining = std::string(199, 'a') + "e\xCC\x81" + "tail";  // é as e + U+0301
  std::vector<LineCase> cases = {
      {"[1,2]", "[1,2]"},
      {"hello", "hello"},
      {"", ""},
      {"\"text\"", "\"text\""},
      {std::string(250, 'x'), std::string(200, 'x')},
      {std::string(150, 'a') + std::string(60, '\xCE') , std::string(150, 'a') + [] {
         // Each stray byte turns into one replacement character. After 150 letters there is room
         // for 50 of the 60.
         std::string s;
         for (int i = 0; i < 50; ++i) s += "\xEF\xBF\xBD";
         return s;
       }()},
      {combining, std::string(199, 'a') + "e\xCC\x81"},
  };
  for (const auto& c : cases) {
    CapturedEvents captured;
    WorkerInbox inbox(captured.writer(), {[] {}, [] {}});
    handleInputLine(c.line, inbox, captured.writer());
    auto events = captured.events();
    ASSERT_EQ(events.size(), 1u) << c.line;
    EXPECT_EQ(events[0], json({{"event", "error"}, {"error", "not a JSON object: " + c.expected}}));
    // A line answered with an error must not reach the main thread as well.
    EXPECT_EQ(inbox.queued(), 0u);
  }
}

TEST(WorkerInput, ObjectsAreQueuedAndEndOfInputClosesTheInbox) {
  CapturedEvents captured;
  WorkerInbox inbox(captured.writer(), {[] {}, [] {}});
  // The first line ends with a carriage return and line feed, the last with nothing; both must
  // arrive as messages.
  std::string input = "{\"type\":\"job\",\"id\":\"a\",\"args\":[]}\r\n{\"type\":\"unload\"}";
  std::FILE* in = fmemopen(input.data(), input.size(), "r");
  readInput(in, inbox, captured.writer());
  std::fclose(in);
  EXPECT_EQ(messageText(*inbox.next(), "id"), "a");
  EXPECT_EQ(messageText(*inbox.next(), "type"), "unload");
  // An empty result instead of an endless wait shows that readInput closed the inbox.
  EXPECT_FALSE(inbox.next().has_value());
  EXPECT_TRUE(captured.events().empty());
}

struct FlagCounts {
  int cancels = 0;
  int resets = 0;
};

// The callbacks keep a reference, so the counts must outlive the inbox; the tests declare them
// before it. The first callback sets the flag, the second clears it.
WorkerInbox::CancelFlag countingFlag(FlagCounts& counts) {
  return {[&] { ++counts.cancels; }, [&] { ++counts.resets; }};
}

json job(const std::string& id) { return {{"type", "job"}, {"id", id}, {"args", json::array()}}; }

TEST(WorkerInbox, CancelOfTheRunningJobSetsTheFlagWithoutAnEvent) {
  CapturedEvents captured;
  FlagCounts counts;
  WorkerInbox inbox(captured.writer(), countingFlag(counts));
  inbox.post(job("a"));
  ASSERT_TRUE(inbox.next());
  // Taking a job clears the flag, so that a cancel meant for an earlier job can't stop this one.
  EXPECT_EQ(counts.resets, 1);
  EXPECT_EQ(inbox.running(), "a");
  inbox.post({{"type", "cancel"}, {"id", "a"}});
  // The inbox only sets the flag here. Reporting the end is left to the running job, or there
  // would be two events for one cancel.
  EXPECT_EQ(counts.cancels, 1);
  EXPECT_TRUE(captured.events().empty());
  EXPECT_EQ(inbox.queued(), 0u);
}

TEST(WorkerInbox, CancelOfAQueuedOrUnknownJobRemovesItAndReportsItQueued) {
  CapturedEvents captured;
  FlagCounts counts;
  WorkerInbox inbox(captured.writer(), countingFlag(counts));
  inbox.post(job("a"));
  inbox.next();
  // With a running, the queue holds job b, an unload that carries the id b, job c and job b again.
  // The cancel removes both jobs named b with a single event, but keeps the unload, as it is no
  // job.
  inbox.post(job("b"));
  inbox.post({{"type", "unload"}, {"id", "b"}});
  inbox.post(job("c"));
  inbox.post(job("b"));
  inbox.post({{"type", "cancel"}, {"id", "b"}});
  inbox.post({{"type", "cancel"}, {"id", "nobody"}});
  EXPECT_EQ(counts.cancels, 0);
  EXPECT_EQ(captured.events(),
            (std::vector<json>{{{"event", "cancelled"}, {"id", "b"}, {"queued", true}},
                               {{"event", "cancelled"}, {"id", "nobody"}, {"queued", true}}}));
  // Without closing, the last next() below would wait forever.
  inbox.close();
  EXPECT_EQ(messageText(*inbox.next(), "type"), "unload");
  EXPECT_EQ(messageText(*inbox.next(), "id"), "c");
  EXPECT_FALSE(inbox.next());
}

// Without a text id there is no job to look for, so the message waits in the queue, and the main
// thread has to answer it.
TEST(WorkerInbox, CancelWithoutATextIdIsQueuedLikeAnyMessage) {
  CapturedEvents captured;
  FlagCounts counts;
  WorkerInbox inbox(captured.writer(), countingFlag(counts));
  inbox.post({{"type", "cancel"}});
  inbox.post({{"type", "cancel"}, {"id", 7}});
  EXPECT_EQ(inbox.queued(), 2u);
  EXPECT_TRUE(captured.events().empty());
}

// A numeric id can't be matched by a cancel, so no job is marked as running and the flag is left
// alone.
TEST(WorkerInbox, TakingAJobWithoutATextIdMarksNothingRunning) {
  CapturedEvents captured;
  FlagCounts counts;
  WorkerInbox inbox(captured.writer(), countingFlag(counts));
  inbox.post({{"type", "job"}, {"id", 3}});
  inbox.next();
  EXPECT_FALSE(inbox.running());
  EXPECT_EQ(counts.resets, 0);
}

TEST(WorkerInbox, NextWaitsForAMessageFromAnotherThread) {
  CapturedEvents captured;
  WorkerInbox inbox(captured.writer(), {[] {}, [] {}});
  std::thread poster([&] {
    // The pause gives next() time to find the inbox empty and start waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    inbox.post(job("late"));
    inbox.close();
  });
  auto message = inbox.next();
  // Joined before the assertion, which may return early; destroying a thread that is still
  // joinable ends the program.
  poster.join();
  ASSERT_TRUE(message);
  EXPECT_EQ(messageText(*message, "id"), "late");
}

TEST(WorkerMessage, UnknownTypeTextNamesTheValueOrNone) {
  EXPECT_EQ(messageTypeText({{"id", "x"}}), "none");
  EXPECT_EQ(messageTypeText({{"type", "ping"}}), "ping");
  EXPECT_EQ(messageTypeText({{"type", 3}}), "3");
  EXPECT_EQ(messageTypeText({{"type", true}}), "true");
  EXPECT_EQ(messageTypeText({{"type", {1, 2}}}), "[...]");
  EXPECT_EQ(messageTypeText({{"type", {{"a", 1}}}}), "{...}");
  // As deep as a 200 KB line allows: shown without walking it.
  const std::string deep = "{\"type\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(messageTypeText(WorkerMessage::parse(deep)), "[...]");
  // One element that is no text, or a value that is no array, makes the whole argument list
  // invalid.
  EXPECT_FALSE(messageArgs({{"args", {"a", 1}}}));
  EXPECT_FALSE(messageArgs({{"args", "a"}}));
  EXPECT_EQ(messageArgs({{"args", {"a", "b"}}}), (std::vector<std::string>{"a", "b"}));
}

TEST(ParentWatch, OnlyPositive32BitNumbersNameAParent) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<pid_t> expected;
  };
  // Blanks and tabs around the number, a plus sign and leading zeros are accepted, and 0042 is
  // read as decimal 42. 2147483647 is the largest value allowed, and one more is refused.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},          {"0", std::nullopt},
      {" \t0 ", std::nullopt},      {"-5", std::nullopt},        {"x", std::nullopt},
      {"12x", std::nullopt},        {"2147483648", std::nullopt}, {"4294967296", std::nullopt},
      {"+", std::nullopt},          {"1 2", std::nullopt},       {"\t 42 \t", 42},
      {"+7", 7},                    {"2147483647", 2147483647},  {"0042", 42},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parentToWatch(c.value), c.expected) << (c.value ? std::string(*c.value) : "absent");
  }
}

}  // namespace
}  // namespace velmora
