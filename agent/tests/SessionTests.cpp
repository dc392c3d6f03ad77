/*
 * Runs the agent's session and its reconnect loop inside the test process, against one fake
 * control server and one fake local backend. SessionWorld puts the agent, its report channel and
 * one worker on a single io_context, and the agent's coroutines advance only while a test pumps
 * that context. A test adjusts handlers and timings first, then starts either one session, whose
 * end is kept in done and ended, or the run loop, which opens a new session after each failure.
 * Results are read from the calls the servers recorded and from captured log lines.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "fakes/captured_logs.hpp"
#include "error.hpp"
#include "fakes/async_run.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/temp_dir.hpp"
#include "logging.hpp"
#include "session.hpp"

using namespace agent;
using fakes::Reply;
using nlohmann::json;

namespace {

using Logs = fakes::CapturedLogs;

// knownFiles names one of the two model files on disk, so a file report has something for both of
// its lists. claimable is a double because the count may arrive in JSON as 2.0 and must still be
// read as the whole number 2.
json view_json(const std::string& name, double claimable = 1) {
  return {{"machineId", "m1"}, {"name", name}, {"knownFiles", json::array({"loras/a.safetensors"})},
          {"claimable", claimable}, {"cancel", json::array()}, {"downloads", json::array()}};
}

// Coroutines and handlers capture this, so the object has to stay where it is while io runs.
// Members are destroyed in reverse order, so agent goes before the io_context its work runs on.
struct SessionWorld {
  fakes::TempDir models;
  fakes::FakeBackend convex;
  fakes::FakeBackend local;
  asio::io_context io;
  Agent agent;
  std::exception_ptr ended;
  // Needed beside ended, which is also null while the session is still running.
  bool done = false;
  // Raised in the fake server's handler and read by the test, hence atomic.
  std::atomic<int> object_info_calls{0};

  explicit SessionWorld(config::Backend backend = config::Backend::Velmora) {
    // The sizes differ, 1 and 2 bytes, so the byte count in the file report can be told apart.
    models.write("loras/a.safetensors", "x");
    models.write("loras/other.safetensors", "yy");
    // The version is reported as "velmora 1.4.2", without the line break the file ends in.
    auto version = models.write("VERSION", "1.4.2\n");
    local.on_http([this](const std::string&, const std::string& target, const std::string&) -> fakes::HttpResponse {
      if (target == "/object_info") {
        ++object_info_calls;
        // The option list and the default are here so that the test can see them stripped from the
        // node info that is sent.
        return {200, R"({"ReferenceImage":{"input":{"required":{"image":[["a.png"],{"default":"a.png"}]}}},"Zeta":{}})"};
      }
      if (target == "/system_stats") return {200, R"({"system":{"comfyui_version":"0.3.1"}})"};
      return {404, ""};
    });
    convex.on_function([](const fakes::Call& c) {
      if (c.path == "trevik/agent:register") return Reply::of({{"machineId", "m1"}, {"teamId", "t1"}});
      return Reply::of(nullptr);
    });
    convex.set_query("trevik/agent:view", view_json("box"));
    agent.config.machine_key = "mk-secret";
    agent.config.convex_url = convex.url();
    agent.config.models_dir = models.path;
    agent.config.backend = backend;
    agent.backend = comfy::ComfyClient::make(local.url() + "/");
    // The velmora client wraps the plain one, so both kinds of world talk to the same local
    // server.
    if (backend == config::Backend::Velmora) agent.backend = comfy::ComfyClient::with_velmora(agent.backend, version);
    // Short intervals let the periodic work repeat several times within one test.
    agent.timing.heartbeat = 200ms;
    agent.timing.node_info = 300ms;
    agent.timing.call_limit = 2s;
    agent.timing.retry_delay = 10ms;
    agent.timing.backend_poll = 20ms;
    // The agent owns the receiving end, and the test keeps the sending end to queue reports as a
    // worker would.
    auto [reporter, receiver] = control::report_channel();
    agent.reports = std::make_unique<control::ReportReceiver>(std::move(receiver));
    // The binding above hides the member of the same name, so the member is reached through this.
    this->reporter.emplace(reporter);
    // The worker idles until a test sets fail_executor, then throws. It checks the flag every
    // 10ms, so the failure comes shortly after the flag is set.
    agent.workers = std::make_unique<Workers>(std::vector<std::pair<std::string, std::function<Task()>>>{
        {"executor", [this] { return Task::spawn(io.get_executor(), [this]() -> awaitable<void> {
           while (!fail_executor) co_await sleep_for(10ms);
           throw std::runtime_error("executor broke");
         }); }}});
  }
  std::optional<control::Reporter> reporter;
  bool fail_executor = false;

  void start() {
    // Spawning only queues the session; its first step runs at the next pump.
    asio::co_spawn(io, session(agent), [this](std::exception_ptr e) {
      ended = e;
      done = true;
    });
  }
  // Runs the io_context in slices of 10ms and tests the condition between them. The condition is
  // tried once more after the deadline, so a change made by the last slice still counts, and false
  // means the time ran out.
  bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      io.run_for(10ms);
    }
    return pred();
  }
  // An exception_ptr can be read only by rethrowing it. The text holds the whole chain of causes,
  // and is empty when the session is still running or ended without an error.
  std::string error() const {
    try {
      if (ended) std::rethrow_exception(ended);
    } catch (const std::exception& e) {
      return chain_text(e);
    }
    return "";
  }
};

}  // namespace

TEST(Session, RegistersFollowsTheViewAndDeliversReports) {
  Logs logs;
  SessionWorld w;
  // Queued before the session: delivered after registration, in order.
  fakes::run(w.io, w.reporter->tell(control::Report::mutation("trevik/agent:attemptProgress", json{{"n", 1}})));
  // Added after the report above went into the channel, yet sent before it: what is in pending
  // goes out ahead of the channel.
  w.agent.pending.push_back(control::Report::mutation("trevik/agent:downloadDone", json{{"n", 0}}));
  w.start();
  ASSERT_TRUE(w.pump_until([&] { return logs.count("following view name=box") == 1; })) << w.error();
  auto reg = w.convex.calls_to("trevik/agent:register").at(0).args;
  EXPECT_EQ(reg["key"], "mk-secret");
  EXPECT_EQ(reg["agentVersion"], "0.1.0");
  EXPECT_EQ(reg["backend"], "velmora");
  EXPECT_EQ(reg["comfyuiVersion"], "velmora 1.4.2");
  EXPECT_EQ(reg["gpuMemoryMb"], 0);
  EXPECT_EQ(reg["storage"]["kind"], "container");
  // The uid is not known beforehand, so its length is what can be compared.
  EXPECT_EQ(reg["storage"]["uid"].get<std::string>().size(), 36u);
  auto classes = reg["nodeClasses"];
  EXPECT_EQ(classes.front(), "ReferenceImage");
  EXPECT_EQ(logs.count("registered machine_id=m1"), 1u);

  ASSERT_TRUE(w.pump_until([&] { return w.convex.calls_to("trevik/agent:attemptProgress").size() == 1; }));
  auto files = w.convex.calls_to("trevik/agent:reportFiles").at(0).args;
  // A known file found on disk is listed by name, another model file with its size. VERSION lies
  // in the same directory but appears in neither list.
  EXPECT_EQ(files["presentFiles"], json::array({"loras/a.safetensors"}));
  EXPECT_EQ(files["otherFiles"], json::array({{{"bytes", 2}, {"path", "loras/other.safetensors"}}}));
  std::vector<std::string> order;
  for (auto& c : w.convex.calls())
    if (c.type == "Mutation") order.push_back(c.path);
  // The file report goes out before any queued report, and the first node info falls between the
  // pending report and the one from the channel.
  EXPECT_EQ(order, (std::vector<std::string>{"trevik/agent:register", "trevik/agent:reportFiles",
                                             "trevik/agent:downloadDone", "trevik/agent:reportNodeInfo",
                                             "trevik/agent:attemptProgress"}));
  // The node info travels as JSON text inside a JSON field, so it is parsed a second time. The
  // options and the default have been emptied, leaving [[],{}].
  auto node_info = w.convex.calls_to("trevik/agent:reportNodeInfo").at(0).args;
  EXPECT_EQ(json::parse(node_info["json"].get<std::string>())["ReferenceImage"]["input"]["required"]["image"],
            json::parse(R"([[],{}])"));

  // Two heartbeats show that the beat repeats and is not just sent at the start.
  ASSERT_TRUE(w.pump_until([&] { return w.convex.calls_to("trevik/agent:heartbeat").size() >= 2; }));
  EXPECT_EQ(w.convex.calls_to("trevik/agent:heartbeat").at(0).args["bootId"].get<std::string>().size(), 36u);
  // The catalogue did not change: node info is fetched again but not sent again.
  ASSERT_TRUE(w.pump_until([&] { return w.object_info_calls >= 3; }));
  EXPECT_EQ(w.convex.calls_to("trevik/agent:reportNodeInfo").size(), 1u);

  // borrow_and_update marks the current view as seen, so has_changed turns true only for a later
  // one.
  auto receiver = w.agent.views.subscribe();
  EXPECT_EQ(receiver.borrow_and_update()->claimable, 1u);
  w.convex.set_query("trevik/agent:view", view_json("box", 2.0));
  ASSERT_TRUE(w.pump_until([&] { return receiver.has_changed(); }));
  EXPECT_EQ(receiver.borrow_and_update()->claimable, 2u);
  // A view without its required fields is logged and dropped. The last good view stays in place
  // and the session goes on.
  w.convex.set_query("trevik/agent:view", json{{"name", "broken"}});
  ASSERT_TRUE(w.pump_until([&] { return logs.count("unusable view update") == 1; }));
  EXPECT_EQ(w.agent.views.borrow()->claimable, 2u);
  EXPECT_FALSE(w.done);

  // Losing the connection ends the session with an error of its own instead of leaving it waiting
  // for views.
  w.convex.drop_connections();
  ASSERT_TRUE(w.pump_until([&] { return w.done; }));
  EXPECT_EQ(w.error(), "view subscription closed");
  // The machine key is sent at registration but must not reach the log.
  for (auto& l : logs.lines) EXPECT_EQ(l.find("mk-secret"), std::string::npos) << l;
}

TEST(Session, ComfyUiSessionsSendNoNodeInfoAndHeartbeatFailuresAreSorted) {
  Logs logs;
  SessionWorld w(config::Backend::ComfyUI);
  int beats = 0;
  w.convex.on_function([&](const fakes::Call& c) {
    if (c.path == "trevik/agent:register") return Reply::of({{"machineId", "m1"}, {"teamId", "t1"}});
    // The two failures are treated differently. An error answer proves the server is there, so the
    // first beat is only logged, while the silent second beat counts as a transport failure and
    // ends the session.
    if (c.path == "trevik/agent:heartbeat") return ++beats == 1 ? Reply::error("busy") : Reply::silence();
    return Reply::of(nullptr);
  });
  // Shortened so that the silent beat times out soon; the limit also shows up in the expected
  // error text.
  w.agent.timing.call_limit = 500ms;
  w.start();
  ASSERT_TRUE(w.pump_until([&] { return w.done; })) << "session should end on a silent heartbeat";
  EXPECT_EQ(logs.count("heartbeat failed in convex error=busy"), 1u);
  EXPECT_EQ(w.error(), "convex transport error: trevik/agent:heartbeat timed out after 500ms");
  // This backend sends no node info, and its version is the plain number from /system_stats.
  EXPECT_TRUE(w.convex.calls_to("trevik/agent:reportNodeInfo").empty());
  EXPECT_EQ(w.convex.calls_to("trevik/agent:register").at(0).args["comfyuiVersion"], "0.3.1");
}

TEST(Session, EndsWhenAWorkerStops) {
  Logs logs;
  SessionWorld w;
  w.start();
  // The worker is made to fail only once the session is settled, so the error can't come from the
  // start-up.
  ASSERT_TRUE(w.pump_until([&] { return logs.count("following view") == 1; }));
  w.fail_executor = true;
  ASSERT_TRUE(w.pump_until([&] { return w.done; }));
  // The session's error names the worker, and the worker's own failure is logged apart from it.
  EXPECT_EQ(w.error(), "the executor worker stopped");
  EXPECT_EQ(logs.count("worker panicked worker=executor"), 1u);
}

TEST(Session, RegisterAnswerWithoutTeamIdIsRejected) {
  SessionWorld w;
  w.convex.on_function([](const fakes::Call& c) {
    // The reply is a success, but without teamId it can't be used, so it is treated like a
    // rejected call.
    if (c.path == "trevik/agent:register") return Reply::of({{"machineId", "m1"}});
    return Reply::of(nullptr);
  });
  w.start();
  ASSERT_TRUE(w.pump_until([&] { return w.done; }));
  // rfind with position 0 tests for a prefix. The parser's own wording follows it and is left
  // open.
  EXPECT_EQ(w.error().rfind("convex rejected the call: unexpected register response {\"machineId\":\"m1\"}: ", 0), 0u)
      << w.error();
}

TEST(Session, NoFirstViewWithinTheLimitEndsTheSession) {
  SessionWorld w;
  // Registration still works here, so the missing first view alone has to end the session, under
  // the same limit as a call.
  w.convex.hold_queries(true);
  w.agent.timing.call_limit = 300ms;
  w.start();
  ASSERT_TRUE(w.pump_until([&] { return w.done; }));
  EXPECT_EQ(w.error(), "no view within 300ms");
}

TEST(Session, TransportFailureLeavesTheReportAtTheFrontForTheNextSession) {
  SessionWorld w;
  w.agent.timing.call_limit = 300ms;
  w.convex.on_function([](const fakes::Call& c) {
    if (c.path == "trevik/agent:register") return Reply::of({{"machineId", "m1"}, {"teamId", "t1"}});
    if (c.path == "trevik/agent:claim") return Reply::silence();
    return Reply::of(nullptr);
  });
  // The claim gets no answer, so the report behind it must not overtake it.
  w.agent.pending.push_back(control::Report::mutation("trevik/agent:claim", nullptr));
  w.agent.pending.push_back(control::Report::mutation("trevik/agent:later", nullptr));
  w.start();
  ASSERT_TRUE(w.pump_until([&] { return w.done; }));
  EXPECT_EQ(w.error(), "delivering trevik/agent:claim: convex transport error: trevik/agent:claim timed out after 300ms");
  // The failed report was not removed before its delivery succeeded, so both are still queued in
  // their old order for the next session.
  ASSERT_EQ(w.agent.pending.size(), 2u);
  EXPECT_EQ(w.agent.pending.front().name, "trevik/agent:claim");
  EXPECT_TRUE(w.convex.calls_to("trevik/agent:later").empty());
}

TEST(Session, WaitsForTheLocalBackendNotingOnlyEveryThirtySeconds) {
  Logs logs;
  asio::io_context io;
  auto client = comfy::ComfyClient::make("http://127.0.0.1:1");
  // The wait ends through cancellation, so no blocking call is still out when the loop goes.
  auto waiting = [&]() -> awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, 400ms);
    // The backend is polled every 10ms and a note is due every 150ms. When the timer finishes
    // first, the || operator cancels the wait, and io.run can return.
    co_await (client.wait_info(10ms, 150ms) || limit.async_wait(asio::use_awaitable));
  };
  asio::co_spawn(io, waiting(), asio::detached);
  io.run();
  auto notes = logs.count("waiting for the backend url=http://127.0.0.1:1");
  // Within 400ms notes fit at about 0, 150 and 300ms, which makes 3; the bounds leave one either
  // way for timing.
  EXPECT_GE(notes, 2u);
  EXPECT_LE(notes, 4u);
  // Equal counts mean that each note also names the kind of backend.
  EXPECT_EQ(logs.count("backend=comfyui"), notes);
}

TEST(Session, AVolumeChangeReportsFilesAgainButASpellingOfTheSamePathDoesNot) {
  Logs logs;
  SessionWorld w;
  auto with_volume = [](const std::string& path) {
    auto v = view_json("box");
    v["volume"] = {{"path", path}, {"bytes", 1e12}};
    return v;
  };
  w.convex.set_query("trevik/agent:view", with_volume("/vol/a"));
  w.start();
  ASSERT_TRUE(w.pump_until([&] { return w.convex.calls_to("trevik/agent:reportFiles").size() == 1; }));
  // The trailing slash makes a different text but the same path, so only the change to /vol/b may
  // cause a second report.
  w.convex.set_query("trevik/agent:view", with_volume("/vol/a/"));
  w.convex.set_query("trevik/agent:view", with_volume("/vol/b"));
  ASSERT_TRUE(w.pump_until([&] { return w.convex.calls_to("trevik/agent:reportFiles").size() == 2; }));
  // Leaves time for an unwanted third report to turn up before the count is taken.
  w.io.run_for(100ms);
  EXPECT_EQ(w.convex.calls_to("trevik/agent:reportFiles").size(), 2u);
  EXPECT_EQ(logs.count("volume changed"), 1u);
  EXPECT_EQ(w.agent.volume->get()->path, "/vol/b");
}

TEST(Session, StitchingNeedsBothMediaTools) {
  fakes::TempDir bin;
  auto tool = bin.write("ffmpeg", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  // Copied into a string because the pointer from getenv may no longer be valid after setenv.
  std::string old_path = getenv("PATH");
  asio::io_context io;
  // With only this directory on PATH, tools installed on the machine can't be found.
  setenv("PATH", bin.path.c_str(), 1);
  bool only_ffmpeg = fakes::run(io, media_tools_present());
  std::filesystem::copy_file(tool, bin.path / "ffprobe");
  bool both = fakes::run(io, media_tools_present());
  // A tool that never answers counts as missing once the probe's limit has passed.
  bin.write("ffprobe", "#!/bin/sh\nexec sleep 30\n");
  auto started = std::chrono::steady_clock::now();
  bool hung = fakes::run(io, media_tools_present(200ms));
  auto took = std::chrono::steady_clock::now() - started;
  // PATH is shared by the whole process, so it is put back before the results are compared.
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(only_ffmpeg);
  EXPECT_TRUE(both);
  EXPECT_FALSE(hung);
  EXPECT_LT(took, 5s);
}

TEST(RunLoop, BackOffDoublesFromTwoSecondsToAMinute) {
  Timing t;
  std::vector<Duration> got;
  for (uint32_t f = 0; f < 8; ++f) got.push_back(backoff(t, f));
  // The delay is 2s doubled once per earlier failure: 4 failures give 32s, and 5 would give 64s
  // but stop at the cap of 60s.
  EXPECT_EQ(got, (std::vector<Duration>{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
  // The largest possible count must still give the cap, not an overflowed delay.
  EXPECT_EQ(backoff(t, UINT32_MAX), 60s);
}

TEST(RunLoop, QuickFailuresWaitLongerUpToTheCap) {
  Logs logs;
  SessionWorld w;
  w.agent.timing.backoff_base = 20ms;
  w.agent.timing.backoff_cap = 600ms;
  w.agent.timing.call_limit = 100ms;
  // Nothing answers at this address, so each session fails before it registers and the delay keeps
  // growing.
  w.agent.config.convex_url = "http://127.0.0.1:1";
  asio::co_spawn(w.io, run(w.agent), asio::detached);
  w.pump_until([&] { return logs.count("session ended; reconnecting in") >= 7; }, std::chrono::seconds(20));
  std::vector<std::string> delays;
  // "reconnecting in " is 16 characters long, and the delay runs from there to the next space.
  for (auto& l : logs.lines)
    if (auto p = l.find("reconnecting in "); p != std::string::npos) delays.push_back(l.substr(p + 16, l.find(' ', p + 16) - p - 16));
  ASSERT_GE(delays.size(), 7u);
  // From 20ms the sixth delay would be 640ms, so it is cut to the cap of 600ms and stays there.
  EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 7),
            (std::vector<std::string>{"20ms", "40ms", "80ms", "160ms", "320ms", "600ms", "600ms"}));
  EXPECT_EQ(logs.count("pending=0"), delays.size());
}

TEST(ShutdownSignal, EndsWhenTheParentIsGoneButNotForAProcessWeMayNotSignal) {
  asio::io_context io;
  pid_t child = fork();
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // process.
  if (child == 0) _exit(0);
  // The child has to be reaped, because an unreaped process keeps its pid and would still look
  // alive.
  waitpid(child, nullptr, 0);
  bool ended = false;
  asio::co_spawn(io, shutdown_signal(child, 20ms), [&](std::exception_ptr) { ended = true; });
  io.run_for(200ms);
  EXPECT_TRUE(ended);
  asio::io_context io2;
  bool ended2 = false;
  // Process 1 exists, but an ordinary user may not signal it. That refusal must be read as alive,
  // not as gone.
  asio::co_spawn(io2, shutdown_signal(1, 20ms), [&](std::exception_ptr) { ended2 = true; });
  io2.run_for(100ms);
  EXPECT_FALSE(ended2);
}

TEST(Session, ViewsAndReportsArrivingTogetherAreAllTaken) {
  Logs logs;
  SessionWorld w;
  w.convex.on_function([](const fakes::Call& c) {
    if (c.path == "trevik/agent:register") return Reply::of({{"machineId", "m1"}, {"teamId", "t1"}});
    // The answer takes 300ms, which keeps the session busy delivering while the loop below fills
    // both channels.
    if (c.path == "trevik/agent:slow") return Reply{Reply::Kind::Value, nullptr, "", 300ms};
    return Reply::of(nullptr);
  });
  w.start();
  ASSERT_TRUE(w.pump_until([&] { return logs.count("following view") == 1; })) << w.error();
  // While one report is delivered, views and reports pile up on both channels at once.
  fakes::run(w.io, w.reporter->tell(control::Report::mutation("trevik/agent:slow", nullptr)));
  ASSERT_TRUE(w.pump_until([&] { return w.convex.calls_to("trevik/agent:slow").size() == 1; }));
  for (int n = 2; n <= 6; ++n) {
    w.convex.set_query("trevik/agent:view", view_json("box", n));
    // This also runs the io_context, so the session can take a step between two rounds.
    fakes::run(w.io, w.reporter->tell(control::Report::mutation("trevik/agent:n", json{{"n", n}})));
  }
  ASSERT_TRUE(w.pump_until([&] { return w.convex.calls_to("trevik/agent:n").size() == 5 && logs.count("claimable=6") == 1; }))
      << w.convex.calls_to("trevik/agent:n").size();
  // Each view is logged exactly once, so none was skipped or merged with a later one. The space
  // after the number keeps it from matching the start of a longer one.
  for (int n = 2; n <= 6; ++n) EXPECT_EQ(logs.count("view changed claimable=" + std::to_string(n) + " "), 1u) << n;
  int n = 2;
  // n goes up with each call, so the reports must arrive as 2, 3, 4, 5, 6.
  for (auto& c : w.convex.calls_to("trevik/agent:n")) EXPECT_EQ(c.args["n"], n++);
  EXPECT_FALSE(w.done) << w.error();
}

TEST(RunLoop, AMessageNestedTooDeepEndsTheSessionWithItsReasonAndReconnects) {
  Logs logs;
  SessionWorld w;
  w.agent.timing.backoff_base = 20ms;
  asio::co_spawn(w.io, run(w.agent), asio::detached);
  ASSERT_TRUE(w.pump_until([&] { return logs.count("following view") == 1; }));
  // 200000 levels are far past the limit of 512, and deep enough to exhaust the stack of a parser
  // that recurses without one.
  std::string value = std::string(200000, '[') + std::string(200000, ']');
  w.convex.send_raw(R"({"type":"Transition","modifications":[{"type":"QueryUpdated","queryId":0,"value":)" + value + "}]}");
  // A second "following view" shows that the loop connected again and got a view.
  ASSERT_TRUE(w.pump_until([&] { return logs.count("following view") == 2; }));
  EXPECT_EQ(logs.count("convex connection closed reason=the connection to convex closed: unreadable message from convex: "
                       "JSON nested deeper than 512 levels"),
            1u);
  // The view's end or a call in flight at that moment ends the session; either way once.
  EXPECT_EQ(logs.count("session ended; reconnecting in 20ms error="), 1u);
  // One connection for each of the two sessions.
  EXPECT_EQ(w.convex.connects().size(), 2u);
}
