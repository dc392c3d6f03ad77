/*
 * Checks how a server's history entry becomes a pending, done or failed outcome, and how a refused
 * graph becomes one message. The inputs are literal JSON and nothing is sent over a network. The
 * status decides the kind of outcome first; then either the output files are collected or the
 * failure text and log are put together. Ordered JSON is used throughout, because some messages
 * quote the input and must keep its key order.
 */
#include <gtest/gtest.h>

#include "fakes/captured_logs.hpp"
#include "outcome.hpp"

using namespace agent::comfy;
using J = nlohmann::ordered_json;

namespace {
J parse(const char* text) { return J::parse(text); }
// The server's name as it appears at the start of failure texts; the parser takes it as an
// argument, so ComfyUI can be named the same way.
const std::string kB = "velmora-server";
}  // namespace

TEST(Outcome, StatusDecidesPendingDoneOrFailed) {
  EXPECT_EQ(outcome_of(parse("{}"), kB), agent::comfy::Outcome(Pending{}));
  // An entry without a status is pending too. "success" is enough even when completed is false,
  // and completed is enough when the status word is unknown.
  EXPECT_EQ(outcome_of(parse(R"({"status":{"status_str":"running","completed":false}})"), kB), agent::comfy::Outcome(Pending{}));
  EXPECT_EQ(outcome_of(parse(R"({"status":{"status_str":"success","completed":false}})"), kB), agent::comfy::Outcome(Done{}));
  EXPECT_EQ(outcome_of(parse(R"({"status":{"status_str":"other","completed":true}})"), kB), agent::comfy::Outcome(Done{}));
  struct Case {
    const char* entry;
    Failure failure;
  };
  // In the first case the message is trimmed, and the log is the exception type followed by the
  // traceback: "a\n\n" loses its line breaks and the number 3 is skipped. Missing node details are
  // shown as "?", and a missing message as "error". When no usable error message exists, the
  // status itself is quoted.
  const Case cases[] = {
      {R"({"status":{"status_str":"error","messages":[["execution_start",{}],
          ["execution_error",{"node_id":"7","node_type":"KSampler","exception_message":"  out of memory\n",
           "exception_type":"RuntimeError","traceback":["a\n\n","b",3]}]]}})",
       {"velmora-server failed in node 7 (KSampler): out of memory", "exception_type: RuntimeError\na\nb"}},
      {R"({"status":{"status_str":"interrupted","messages":[["execution_interrupted",{}]]}})",
       {"velmora-server interrupted the job", std::nullopt}},
      // A bare type without data counts for neither the message nor the log.
      {R"({"status":{"status_str":"error","messages":[["execution_error"]]}})",
       {R"(velmora-server failed: {"status_str":"error","messages":[["execution_error"]]})", std::nullopt}},
      // The job server's own log wins over a traceback; a log of no strings falls back to it.
      {R"({"status":{"status_str":"error","messages":[["execution_error",{"traceback":["t"]}]]},
          "velmora":{"log":["one\n","two"]}})",
       {"velmora-server failed in node ? (?): error", "one\ntwo"}},
      {R"({"status":{"status_str":"error","messages":[["execution_error",{"traceback":["t"]}]]},"velmora":{"log":[1]}})",
       {"velmora-server failed in node ? (?): error", "t"}},
  };
  for (auto& c : cases) EXPECT_EQ(outcome_of(parse(c.entry), kB), agent::comfy::Outcome(c.failure)) << c.entry;
}

TEST(Outcome, OutputsInNodeOrderOnlyOutputTypeAndSafePaths) {
  fakes::CapturedLogs logs;
  auto entry = parse(R"({"status":{"status_str":"success"},"outputs":{
    "10":{"images":[{"filename":"ten.png","subfolder":"run","type":"output"}]},
    "abc":{"images":[{"filename":"abc.png","type":"output"}]},
    "9":{"images":[{"filename":"nine.png","subfolder":"","type":"output"},{"filename":"t.png","type":"temp"}]},
    "Save":{"gifs":[{"filename":"../up.mp4","subfolder":"run","type":"output"}],
            "audio":[{"filename":"s.wav","subfolder":"/etc","type":"output"},{"filename":"ok.wav","type":"output"}]},
    "+3":{"images":[{"filename":"three.png","subfolder":"a/b","type":"output"}], "text":"x"}}})");
  // std::get throws if the outcome isn't Done, so a wrong kind fails the test here.
  auto done = std::get<Done>(outcome_of(entry, kB));
  std::vector<std::string> names;
  for (auto& f : done.files) names.push_back(f.node + ":" + f.subfolder + "/" + f.filename);
  // Numeric nodes come first by value, so 9 precedes 10 and "+3" counts as 3. The others follow in
  // byte order, which puts "Save" before "abc". The temp file is left out without a warning.
  EXPECT_EQ(names, (std::vector<std::string>{"+3:a/b/three.png", "9:/nine.png", "10:run/ten.png", "Save:/ok.wav",
                                             "abc:/abc.png"}));
  // One for the file name that climbs with "..", one for the absolute subfolder; ok.wav from the
  // same node is still kept.
  EXPECT_EQ(logs.count("skipping an output with an unsafe path"), 2u);
  EXPECT_EQ(logs.count("node=Save filename=../up.mp4 subfolder=run"), 1u);
}

TEST(Outcome, NodeErrorsBecomeOneMessageInAnswerOrder) {
  EXPECT_FALSE(node_errors_text(parse(R"({"node_errors":{}})"), kB));
  EXPECT_FALSE(node_errors_text(parse(R"({"prompt_id":"x"})"), kB));
  EXPECT_EQ(node_errors_text(parse(R"({"node_errors":{"4":{"class_type":"LoadImage","errors":[{"message":"missing","details":"image"}]}}})"), kB),
            "velmora-server refused the graph: node 4 (LoadImage): missing: image");
  // Nodes keep the order of the answer, 9 before 2, unlike the sorted outputs. An empty details
  // adds nothing, so the first error reads "error"; a node without an errors list is quoted whole.
  EXPECT_EQ(node_errors_text(parse(R"({"node_errors":{"9":{"errors":[{"details":""},{"message":"m"}]},"2":{"x":1}}})"), "ComfyUI"),
            R"(ComfyUI refused the graph: node 9 (?): error; node 9 (?): m; node 2 (?): {"x":1})");
}
