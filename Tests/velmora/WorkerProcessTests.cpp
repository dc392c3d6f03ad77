/*
 * Runs the worker program as a child process and checks it from outside, through its input lines,
 * its output lines and its exit code. A test sends one JSON message per line, closes the input and
 * collects events until the output ends. Closing the input lets the worker finish its queue and
 * exit by itself, so the wait comes after it. Two threads of the worker write events, so tests
 * compare order only within one thread's stream or where a job's progress fixes it. The last test
 * builds a process chain to see the parent watch end a whole group.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "velmora/WorkerProcess.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using test::WorkerProcess;
namespace fs = std::filesystem;

// A temporary folder that is also the whole PATH of the worker, so that nvidia-smi is whatever
// script the test writes there, or absent.
struct ScratchDir {
  // The process id and the object's own address keep folders apart between test programs running
  // together and between objects alive at once.
  fs::path dir = fs::temp_directory_path() /
                 ("velmora-worker-" + std::to_string(::getpid()) + "-" +
                  std::to_string(reinterpret_cast<uintptr_t>(this)));
  ScratchDir() { fs::create_directories(dir); }
  // Tests declare the folder before the worker they start, so the worker object is destroyed first
  // and its PATH exists as long as it does.
  ~ScratchDir() { fs::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  void fakeNvidiaSmi(const std::string& body) const {
    // The unnamed stream closes at the end of this statement. A script still open for writing
    // could not be executed. The interpreter is given by absolute path because PATH holds only
    // this folder.
    std::ofstream(path("nvidia-smi")) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path("nvidia-smi"), fs::perms::owner_all);
  }
  std::map<std::string, std::string> environment() const { return {{"PATH", dir.string()}}; }
};

// Collects the events that end a job which has started. A cancelled event with "queued" answers a
// cancel request and is left out. All matches are returned, not just the first, so that tests can
// detect a second final event. Events without an id, such as ready, count as having an empty one.
std::vector<json> finalEvents(const std::vector<json>& events, const std::string& id) {
  std::vector<json> finals;
  for (const auto& event : events) {
    std::string name = event["event"];
    if (event.value("id", "") == id && !event.contains("queued") &&
        (name == "finished" || name == "failed" || name == "cancelled")) {
      finals.push_back(event);
    }
  }
  return finals;
}

// Built as a value so that dump() writes it without line breaks, which keeps one message on one
// line.
json jobLine(const std::string& id, const std::vector<std::string>& args) {
  return {{"type", "job"}, {"id", id}, {"args", args}};
}

TEST(WorkerProcess, ReadyComesFirstWithTheDeviceMemory) {
  struct Case {
    std::optional<std::string> nvidiaSmi;
    bool unified;
  };
  // Only a number from a script that succeeds means separate device memory. An absent program, a
  // text that is no number, and a number followed by a failing exit code all give unified memory.
  std::vector<Case> cases = {
      {std::nullopt, true},
      {"echo 81559", false},
      {"echo '[N/A]'", true},
      {"echo 81559; exit 3", true},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    // The script has to be in place before the worker starts, because the ready event already
    // depends on its answer.
    if (c.nvidiaSmi) scratch.fakeNvidiaSmi(*c.nvidiaSmi);
    WorkerProcess worker({test::velmoraBin(), "worker"}, scratch.environment());
    auto ready = worker.nextEvent();
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["event"], "ready");
    EXPECT_EQ((*ready)["pid"], worker.pid());
    EXPECT_EQ((*ready)["version"], "dev");
    EXPECT_EQ((*ready)["unified"], c.unified) << c.nvidiaSmi.value_or("absent");
    EXPECT_EQ((*ready)["memory"]["loaded"], json::array());
    if (!c.unified) {
      // 81559 MiB are 85.520809984 GB of 10^9 bytes, and the expected budget is 2 GB below that.
      EXPECT_DOUBLE_EQ((*ready)["memory"]["budget_gb"].get<double>(), 83.520809984);
    }
    worker.closeInput();
    EXPECT_TRUE(worker.wait().success());
  }
}

TEST(WorkerProcess, MalformedLinesAndMessagesGiveErrorEventsAndTheWorkerGoesOn) {
  ScratchDir scratch;
  WorkerProcess worker({test::velmoraBin(), "worker", "--memory-gb", "24"}, scratch.environment());
  for (const char* line : {"[1,2]", "bare", "", "{\"id\":\"a\"}", "{\"type\":\"ping\"}",
                           "{\"type\":\"job\",\"id\":\"a\"}", "{\"type\":\"cancel\"}",
                           "{\"type\":\"cancel\",\"id\":\"nobody\"}",
                           "{\"type\":\"job\",\"id\":\"z\",\"args\":[\"pan2\",\"--prompt\",\"p\"]}",
                           "{\"type\":\"unload\"}"}) {
    worker.send(line);
  }
  worker.closeInput();
  auto events = worker.remainingEvents();
  EXPECT_TRUE(worker.wait().success());
  // One ready event, four from the input thread (three lines that are no objects, one cancel of an
  // unknown id) and seven from the main thread. The job z accounts for two of those, started and
  // failed.
  ASSERT_EQ(events.size(), 12u);
  EXPECT_EQ(events[0]["event"], "ready");
  EXPECT_DOUBLE_EQ(events[0]["memory"]["budget_gb"].get<double>(), 24.0);
  // The input thread answers lines that are no objects and queued cancels itself; the main
  // thread answers the queued messages in order. Each stream keeps its own order.
  std::vector<json> input, main;
  for (std::size_t i = 1; i < events.size(); ++i) {
    // Errors of the main thread never begin with this text here, so the two marks are enough to
    // split the streams.
    bool fromInput = events[i].contains("queued") ||
                     events[i].value("error", "").rfind("not a JSON object: ", 0) == 0;
    (fromInput ? input : main).push_back(events[i]);
  }
  auto error = [](const std::string& text) { return json{{"event", "error"}, {"error", text}}; };
  EXPECT_EQ(input, (std::vector<json>{error("not a JSON object: [1,2]"), error("not a JSON object: bare"),
                                      error("not a JSON object: "),
                                      {{"event", "cancelled"}, {"id", "nobody"}, {"queued", true}}}));
  ASSERT_EQ(main.size(), 7u);
  EXPECT_EQ(main[0], error("unknown message type none"));
  EXPECT_EQ(main[1], error("unknown message type ping"));
  EXPECT_EQ(main[2], error("job needs id and args"));
  // This is the cancel without an id: it names no job, so it went through the queue like any other
  // message.
  EXPECT_EQ(main[3], error("unknown message type cancel"));
  EXPECT_EQ(main[4], json({{"event", "started"}, {"id", "z"}}));
  EXPECT_EQ(main[5]["event"], "failed");
  EXPECT_EQ(main[5]["error"].get<std::string>().rfind("--out is required\nusage: velmora pan2", 0), 0u);
  EXPECT_EQ(main[6]["event"], "unloaded");
}

// Writing the type out in full would make the JSON library recurse once per level, 100000 deep.
// The event shows the outer brackets only, and the ping after it proves that the worker still
// answers.
TEST(WorkerProcess, ATypeNestedAHundredThousandDeepGetsItsErrorAndTheWorkerGoesOn) {
  ScratchDir scratch;
  WorkerProcess worker({test::velmoraBin(), "worker", "--memory-gb", "24"}, scratch.environment());
  worker.send("{\"type\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
  worker.send("{\"type\":\"ping\"}");
  worker.closeInput();
  auto events = worker.remainingEvents();
  EXPECT_TRUE(worker.wait().success());
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], json({{"event", "error"}, {"error", "unknown message type [...]"}}));
  EXPECT_EQ(events[2], json({{"event", "error"}, {"error", "unknown message type ping"}}));
}

TEST(WorkerProcess, EveryEventLineIsWholeWhileLogLinesAndInputThreadEventsInterleave) {
  ScratchDir scratch;
  WorkerProcess worker({test::velmoraBin(), "worker", "--memory-gb", "24"}, scratch.environment());
  constexpr int kRounds = 20000;
  // Each failing job logs its error line on the main thread while the input thread answers the
  // bad lines and the cancels of unknown ids. A short queue keeps both busy to the end.
  std::atomic<int> finished{0};
  // Sending needs its own thread: if one thread sent everything before reading, both pipes could
  // fill and both sides would block. Round 17 waits until the first job has failed, so at most 17
  // jobs are unanswered at a time.
  std::thread input([&] {
    for (int i = 0; i < kRounds; ++i) {
      while (i - finished.load() > 16) std::this_thread::yield();
      const std::string id = std::to_string(i);
      worker.send(jobLine(id, {"zimage", "--no-such-option"}).dump());
      worker.send("bad " + id);
      worker.send(json({{"type", "cancel"}, {"id", "gone" + id}}).dump());
    }
    worker.closeInput();
  });
  std::map<std::string, int> counts;
  int glued = 0, unparsed = 0;
  while (auto line = worker.nextLine(std::chrono::seconds(60))) {
    auto at = line->find("@velmora ");
    if (at == std::string::npos) continue;
    // An event that starts in the middle of a line was written behind an unfinished log line.
    if (at != 0) ++glued;
    // Skips the nine characters of the prefix. With exceptions off, a torn event comes back as
    // discarded and is counted instead of ending the test.
    auto event = json::parse(line->substr(at + 9), nullptr, false);
    if (event.is_discarded()) {
      ++unparsed;
      continue;
    }
    ++counts[event.value("event", "") + (event.contains("queued") ? " queued" : "")];
    // Lets the sending thread go on to a further round.
    if (event.value("event", "") == "failed") ++finished;
  }
  input.join();
  EXPECT_TRUE(worker.wait().success());
  EXPECT_EQ(glued, 0);
  EXPECT_EQ(unparsed, 0);
  EXPECT_EQ(counts, (std::map<std::string, int>{{"ready", 1}, {"started", kRounds}, {"failed", kRounds},
                                                {"error", kRounds}, {"cancelled queued", kRounds}}));
}

// Covers a missing value, a value that is no number, an unknown option and a hexadecimal number,
// which strtod would read as 16. The usage must be the first line, so no ready event precedes it.
TEST(WorkerProcess, BadOptionsEndTheWorkerWithTheUsageBeforeReady) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--floor-gb"},
                                        {"--floor-gb", "lots"}, {"--memory", "8"},
                                        {"--floor-gb", "0x10"}}) {
    args.insert(args.begin(), {test::velmoraBin(), "worker"});
    WorkerProcess worker(args);
    auto line = worker.nextLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "error: usage: velmora worker [--memory-gb N] [--floor-gb 8]");
    EXPECT_EQ(worker.wait().code, 1);
  }
}

TEST(WorkerProcess, CancelStopsTheRunningJobAndRemovesQueuedOnes) {
  ScratchDir scratch;
  WorkerProcess worker({test::fixtureBin(), "worker"}, scratch.environment());
  ASSERT_EQ((*worker.nextEvent())["event"], "ready");
  // 400 steps of 25 ms take at least 10 seconds, which leaves ample time to cancel the job while
  // it runs.
  worker.send(jobLine("a", {"test-steps", "--steps", "400", "--sleep-ms", "25"}).dump());
  worker.send(jobLine("b", {"test-steps", "--steps", "1"}).dump());
  worker.send(jobLine("c", {"test-steps", "--steps", "2"}).dump());
  std::vector<json> events;
  // The first step proves that a is running. A cancel sent earlier could find it still queued and
  // would get the other kind of answer.
  while (auto event = worker.nextEvent()) {
    events.push_back(*event);
    if ((*event)["event"] == "step") break;
  }
  // b is cancelled first. With a cancelled first, the worker could start b before its own cancel
  // arrived.
  worker.send(R"({"type":"cancel","id":"b"})");
  worker.send(R"({"type":"cancel","id":"a"})");
  worker.closeInput();
  auto rest = worker.remainingEvents();
  events.insert(events.end(), rest.begin(), rest.end());
  EXPECT_TRUE(worker.wait().success());

  auto queued = std::find(events.begin(), events.end(),
                          json({{"event", "cancelled"}, {"id", "b"}, {"queued", true}}));
  ASSERT_NE(queued, events.end());
  auto aFinal = finalEvents(events, "a");
  ASSERT_EQ(aFinal.size(), 1u);
  EXPECT_EQ(aFinal[0]["event"], "cancelled");
  EXPECT_TRUE(aFinal[0].contains("memory"));
  EXPECT_TRUE(finalEvents(events, "b").empty());
  auto cFinal = finalEvents(events, "c");
  ASSERT_EQ(cFinal.size(), 1u);
  EXPECT_EQ(cFinal[0]["event"], "finished");
  std::vector<std::string> started;
  for (const auto& event : events) {
    if (event["event"] == "started") started.push_back(event["id"]);
  }
  EXPECT_EQ(started, (std::vector<std::string>{"a", "c"}));
}

TEST(WorkerProcess, QueuedJobsRunAfterEndOfInputEachWithOneFinalEvent) {
  ScratchDir scratch;
  WorkerProcess worker({test::fixtureBin(), "worker"}, scratch.environment());
  // Three pauses of 100 ms keep a busy while the input closes behind it, so b and c are still
  // waiting at that moment.
  worker.send(jobLine("a", {"test-steps", "--steps", "3", "--sleep-ms", "100"}).dump());
  worker.send(jobLine("b", {"test-steps", "--steps", "1", "--fail", "boom"}).dump());
  worker.send(jobLine("c", {"test-steps", "--steps", "2"}).dump());
  worker.closeInput();
  auto events = worker.remainingEvents();
  EXPECT_TRUE(worker.wait().success());
  // at(0) throws if the job has no final event, which fails the test instead of reading past the
  // end.
  EXPECT_EQ(finalEvents(events, "a").at(0)["event"], "finished");
  auto b = finalEvents(events, "b");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["event"], "failed");
  EXPECT_EQ(b[0]["error"], "boom");
  EXPECT_EQ(finalEvents(events, "c").at(0)["event"], "finished");
  auto& lines = worker.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "error: boom"), lines.end());
  std::vector<json> aSteps;
  for (const auto& event : events) {
    if (event["event"] == "step" && event["id"] == "a") aSteps.push_back(event);
  }
  ASSERT_EQ(aSteps.size(), 3u);
  // The exact 0.1 relies on rounded seconds, since a pause of 100 ms lasts slightly longer in
  // practice.
  EXPECT_EQ(aSteps[2], json({{"event", "step"}, {"id", "a"}, {"phase", "base"}, {"step", 3},
                             {"steps", 3}, {"seconds", 0.1}}));
}

TEST(WorkerProcess, TheMemoryLimitGuidesAnAllocationPastItWithoutFailingTheJob) {
  ScratchDir scratch;
  // A floor beyond the machine's memory leaves the 1 GB minimum limit.
  WorkerProcess worker({test::fixtureBin(), "worker", "--floor-gb", "1000000"},
                       scratch.environment());
  // 1.5 GB against a limit of 1 GB: the job must still finish, and the small one after it shows
  // that the worker remains usable.
  worker.send(jobLine("big", {"test-alloc", "--bytes", "1500000000"}).dump());
  worker.send(jobLine("small", {"test-alloc", "--bytes", "1000"}).dump());
  worker.closeInput();
  auto events = worker.remainingEvents();
  EXPECT_TRUE(worker.wait().success());
  EXPECT_EQ(finalEvents(events, "big").at(0)["event"], "finished");
  EXPECT_EQ(finalEvents(events, "small").at(0)["event"], "finished");
  auto& lines = worker.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("limiting memory to 1.0 GB") != std::string::npos;
  }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("allocated 1500000000 bytes") != std::string::npos;
  }));
}

TEST(WorkerProcess, ParentWatchValuesThatNameNoProcessStartNoWatch) {
  // The last value is 2^32, which would turn into 0 if it were cut to 32 bits.
  for (const char* value : {" \t0 ", "-3", "x", "4294967296"}) {
    ScratchDir scratch;
    auto environment = scratch.environment();
    environment["VELMORA_WORKER_PARENT_WATCH"] = value;
    WorkerProcess worker({test::velmoraBin(), "worker"}, environment, {});
    auto ready = worker.nextEvent();
    ASSERT_TRUE(ready) << value;
    EXPECT_EQ((*ready)["event"], "ready");
    worker.closeInput();
    EXPECT_TRUE(worker.wait().success()) << value;
  }
}

// Process number 1 is a valid value, but the worker was started by this test program. The worker
// must leave with code 1 before it writes any event.
TEST(WorkerProcess, WatchingAProcessThatIsNotTheParentEndsTheWorkerAtOnce) {
  ScratchDir scratch;
  auto environment = scratch.environment();
  environment["VELMORA_WORKER_PARENT_WATCH"] = "1";
  WorkerProcess worker({test::velmoraBin(), "worker"}, environment, {});
  EXPECT_FALSE(worker.nextEvent());
  EXPECT_EQ(worker.wait().code, 1);
}

// Reads the state letter from /proc. A killed process stays listed as a zombie until its parent
// collects it, so Z and X count as gone, as does a file that can't be read. An unclear line counts
// as alive.
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  auto close = text.rfind(')');
  // The program name stands in parentheses and may itself contain some, so the last one is
  // searched. In "42 (a) b) Z 1" it is at index 7 and the state at index 9.
  char state = close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
  return state == 'Z' || state == 'X';
}

// Polls because the file may not exist yet, or may exist before the number is written into it.
// Returns 0 when the time runs out.
pid_t readPid(const std::string& file, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

TEST(WorkerProcess, TheParentsExitKillsTheWorkersProcessGroup) {
  ScratchDir scratch;
  // The test holds the writing end of this pipe, so the parent's exit doesn't end the worker's
  // input. Only the watch can then stop the worker.
  std::string fifo = scratch.path("input");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The parent: starts the worker in a session of its own watching itself, then waits for a line.
  support::SpawnOptions options;
  // $$ is the shell's own number, also inside the background command. There setsid replaces itself
  // with the worker without forking, so $! is the worker's number. Opening the fifo blocks only
  // the background command, and the final read keeps the shell alive until the test writes a line.
  options.argv = {"/bin/bash", "-c",
                  "VELMORA_WORKER_PARENT_WATCH=$$ setsid \"$0\" worker < \"$1\" > \"$2\" 2>&1 &"
                  " echo $! > \"$3\"; read -r _",
                  test::fixtureBin(), fifo, scratch.path("out"), scratch.path("worker.pid")};
  options.stdinMode = support::StreamMode::pipe;
  // The shell has to find setsid, so the system folders are added here.
  options.setEnvironment = {{"PATH", scratch.dir.string() + ":/usr/bin:/bin"}};
  auto parent = support::Subprocess::spawn(options);
  // Blocks until the worker's side opens the fifo for reading, so the parent must be started
  // first.
  int input = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(input, 0);
  pid_t workerPid = readPid(scratch.path("worker.pid"), std::chrono::seconds(10));
  ASSERT_GT(workerPid, 0);
  std::string job = jobLine("c", {"test-child", "--pid-file", scratch.path("child.pid")}).dump() + "\n";
  ASSERT_EQ(::write(input, job.data(), job.size()), static_cast<ssize_t>(job.size()));
  pid_t childPid = readPid(scratch.path("child.pid"), std::chrono::seconds(20));
  ASSERT_GT(childPid, 0);
  EXPECT_FALSE(processGone(workerPid));

  // The line ends the shell's read, and with it the parent that the worker watches.
  ASSERT_EQ(::write(parent.stdinFd(), "go\n", 3), 3);
  EXPECT_TRUE(parent.wait().success());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  while (std::chrono::steady_clock::now() < deadline && !(processGone(workerPid) && processGone(childPid))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // These checks don't return early, so the clean-up below still runs after a failure and leaves
  // no processes behind.
  EXPECT_TRUE(processGone(workerPid));
  EXPECT_TRUE(processGone(childPid));
  ::close(input);
  if (!processGone(childPid)) ::kill(childPid, SIGKILL);
  if (!processGone(workerPid)) ::kill(workerPid, SIGKILL);
}

}  // namespace
}  // namespace velmora
