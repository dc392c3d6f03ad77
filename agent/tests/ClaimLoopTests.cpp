/*
 * Runs the executor's claim loop against fakes and checks what it reports, in which order, and
 * what it leaves on disk. A test fills in the `Loop` fixture, sends views that tell the agent how
 * much it may claim or that it is paused, and calls `run`. That starts the executor and the
 * `trevik` coroutine on one io_context, where reports are answered and then recorded in `seen`.
 * After `run`, the loop moves on only while a test drives the io_context again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "Support/AtomicFile.hpp"
#include "delivery.hpp"
#include "error.hpp"
#include "executor.hpp"
#include "fakes/captured_logs.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/fake_claimd.hpp"
#include "fakes/temp_dir.hpp"

using namespace agent;
using nlohmann::json;

namespace {

const std::string kAttempt = "q2w3e4r5t6y7u8i9o0p1";

// The executor's whole loop against a fake job server, a fake storage and trevik played from
// the report channel.
struct Loop {
  fakes::TempDir data, models;
  // The agent whose outbox this is, and the models folder when it shares another agent's.
  std::string owner = "agent-a";
  std::optional<std::filesystem::path> models_at;
  // `local` plays the backend that renders the graph, `storage` the place where outputs are
  // uploaded.
  fakes::FakeBackend local, storage;
  // Outlives the io_context, whose coroutines refer to it.
  std::unique_ptr<executor::Executor> executor;
  asio::io_context io;
  view::Sender views{std::nullopt};
  std::optional<control::Reporter> reporter;
  std::unique_ptr<control::ReportReceiver> receiver;
  // In order of arrival, each added once its reply has been sent or set aside.
  std::vector<control::Report> seen;
  std::vector<json> claims;  // answered in turn, then null
  std::optional<claim::Lease> lease;
  // Calls of these names wait for their answer until `answer_withheld`.
  std::set<std::string> withhold;
  // The open replies themselves, moved out of their reports; the executor's calls stay pending for
  // as long as these are kept.
  std::vector<control::ReplySender> withheld;

  Loop() {
    auto [r, rx] = control::report_channel();
    reporter.emplace(r);
    receiver = std::make_unique<control::ReportReceiver>(std::move(rx));
    // The prompt id derives from the attempt id, so the fake can answer under the very id the
    // executor will ask for.
    auto prompt = comfy::ComfyClient::prompt_id_for(kAttempt);
    // The file the history below names as output. Its 4 bytes are the size the delivery test
    // expects in the result.
    data.write("output/run/out.png", "PNG!");
    local.on_http([prompt](const std::string&, const std::string& target, const std::string&) -> fakes::HttpResponse {
      if (target == "/prompt") return {200, json{{"prompt_id", prompt}}.dump()};
      if (target.rfind("/history/", 0) == 0)
        return {200, "{\"" + prompt + R"(":{"status":{"status_str":"success"},"outputs":{"9":{"images":[{"filename":"out.png","subfolder":"run","type":"output"}]}}}})"};
      return {200, R"({"queue_running":[],"queue_pending":[]})"};
    });
    storage.on_http([](const std::string&, const std::string&, const std::string&) { return fakes::HttpResponse{200, "ok"}; });
  }
  awaitable<void> trevik() {
    for (;;) {
      // An empty result means the channel has closed, which ends the coroutine.
      auto report = co_await receiver->channel().receive();
      if (!report) co_return;
      // Null is the answer to whatever isn't handled below, including a claim once the list is
      // empty.
      json value = nullptr;
      if (report->name == "trevik/agent:claim" && !claims.empty()) {
        value = claims.front();
        claims.erase(claims.begin());
      }
      if (report->name == "trevik/agent:outputUploadUrl") value = {{"url", storage.url() + "/put"}, {"objectKey", "o1"}};
      // Withheld reports are still recorded below, so a test can see the call while its answer is
      // open.
      if (report->reply && withhold.count(report->name)) withheld.push_back(std::move(*report->reply));
      else if (report->reply) report->reply->send(value);
      seen.push_back(std::move(*report));
    }
  }
  // Builds the config from the fixture, so `owner`, `models_at` and `lease` must be set before.
  // Call it once per `Loop`: a second call would destroy the first executor while its coroutines
  // still refer to it. It returns quietly after 10 s even if `until` never came true, so the
  // caller has to check the outcome itself.
  void run(std::function<bool()> until) {
    executor::ExecutorConfig config;
    config.input_dir = data.path / "input";
    config.output_dir = data.path / "output";
    config.outbox = outbox::Outbox(models_at.value_or(models.path), owner);
    // Short intervals, so that a test that waits some tens of milliseconds covers whole rounds of
    // the loop.
    config.poll_interval = 10ms;
    config.idle_wait = 50ms;
    config.report_interval = 10ms;
    // A folder the fixture doesn't create, which keeps the test apart from the machine's own
    // system files.
    config.system_root = (data.path / "no-system").string();
    config.lease = lease;
    auto client = comfy::ComfyClient::with_velmora(comfy::ComfyClient::make(local.url()), data.path / "VERSION");
    executor = std::make_unique<executor::Executor>(client, *reporter, config, std::make_shared<executor::SharedHeld>());
    asio::co_spawn(io, trevik(), asio::detached);
    asio::co_spawn(io, executor->run(views.subscribe()), asio::detached);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!until() && std::chrono::steady_clock::now() < end) io.run_for(10ms);
  }
  // Gives the null answer these calls would have had at once. `withhold` stays as it is, so later
  // calls of the same names are held back again.
  void answer_withheld() {
    for (auto& reply : withheld) reply.send(json(nullptr));
    withheld.clear();
  }
  // Goes on with a loop that `run` has started. With a condition that is never true it simply lets
  // the loop work for `limit`, which is how tests show that something does not happen.
  void spin(const std::function<bool()>& until, Duration limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!until() && std::chrono::steady_clock::now() < end) io.run_for(10ms);
  }
  // Leaves out progress reports, whose number depends on timing, so that the rest can be compared
  // as a sequence.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& r : seen)
      if (r.name != "trevik/agent:attemptProgress") out.push_back(r.name);
    return out;
  }
  // The pointer goes into `seen` and may dangle once another report is added, so use it before the
  // io_context runs again.
  const control::Report* first(const std::string& name) const {
    for (auto& r : seen)
      if (r.name == name) return &r;
    return nullptr;
  }
};

json claim_json() {
  return {{"attemptId", kAttempt}, {"jobId", "j"}, {"jobType", "music3"}, {"version", 1}, {"graph", "{}"},
          {"media", json::array()}, {"timeoutSec", 60}};
}

// A view with room for this many claims; with 0 the agent must not ask for work.
view::AgentView offering(uint32_t claimable) {
  view::AgentView v;
  v.claimable = claimable;
  return v;
}

}  // namespace

TEST(ClaimLoop, ClaimsRendersAndDeliversThroughTheOutbox) {
  Loop loop;
  loop.claims = {claim_json()};
  loop.views.send(offering(1));
  loop.run([&] { return loop.first("trevik/agent:attemptSucceeded") != nullptr; });
  // The next claim follows at once, beside the delivery: only the first one is counted here.
  auto names = loop.names();
  // Drops the later claims and keeps the first: claim, uploading, claim, upload URL, succeeded
  // becomes the four names expected below.
  names.erase(std::remove(names.begin() + 1, names.end(), "trevik/agent:claim"), names.end());
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"trevik/agent:claim", "trevik/agent:attemptUploading", "trevik/agent:outputUploadUrl",
                                      "trevik/agent:attemptSucceeded"}));
  auto* progress = loop.first("trevik/agent:attemptProgress");
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->args["detail"], "preparing inputs");
  auto outputs = loop.first("trevik/agent:attemptSucceeded")->args["outputs"];
  EXPECT_EQ(outputs.at(0)["objectKey"], "o1");
  EXPECT_EQ(outputs.at(0)["bytes"], 4);
  // The success is recorded before the executor has dealt with its answer. This gives it time to
  // remove the output file and the outbox entry.
  loop.io.run_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(loop.data.path / "output/run/out.png"));
  EXPECT_TRUE(std::filesystem::is_empty(loop.models.path / ".trevik/outbox"));
}

TEST(ClaimLoop, AResultReplayedFromTheOutboxIsHeldUntilTrevikTakesIt) {
  Loop loop;
  nlohmann::ordered_json result{{"attemptId", kAttempt}, {"outputs", json::array()}};
  // Saved under the same folder and owner that `run` will use, as if left over from an earlier
  // start.
  outbox::Outbox(loop.models.path, loop.owner).save(kAttempt, result);
  loop.withhold = {"trevik/agent:attemptSucceeded"};
  // trevik still lists the attempt as running here while it waits for the result.
  auto running = offering(0);
  // With no claim made in this run, the executor knows the attempt only from its outbox. It must
  // not take it for lost and fail it.
  running.running = {kAttempt};
  loop.views.send(running);
  loop.run([&] { return !loop.withheld.empty(); });
  ASSERT_EQ(loop.withheld.size(), 1u);
  // Each of the five rounds sends the view again and waits 60 ms, longer than the idle wait of 50
  // ms, so the loop gets to see it.
  for (int i = 0; i < 5; ++i) {
    loop.views.send(running);
    loop.spin([] { return false; }, 60ms);
  }
  EXPECT_EQ(loop.first("trevik/agent:attemptFailed"), nullptr);
  // Only this answer lets the entry go; until then the result has to stay on disk.
  loop.answer_withheld();
  loop.spin([&] { return std::filesystem::is_empty(loop.models.path / ".trevik/outbox"); });
  EXPECT_TRUE(std::filesystem::is_empty(loop.models.path / ".trevik/outbox"));
  // Once taken it counts among the finished, which are never failed either.
  for (int i = 0; i < 3; ++i) {
    loop.views.send(running);
    loop.spin([] { return false; }, 60ms);
  }
  EXPECT_EQ(loop.first("trevik/agent:attemptFailed"), nullptr);
}

TEST(ClaimLoop, TwoAgentsOnOneModelsFolderEachSendOnlyTheirOwnResults) {
  fakes::CapturedLogs logs;
  Loop a;
  nlohmann::ordered_json result{{"attemptId", kAttempt}, {"outputs", json::array()}};
  // A's success waits on disk, as when A stopped before trevik took it.
  outbox::Outbox(a.models.path, a.owner).save(kAttempt, result);
  auto entry = *outbox::Outbox(a.models.path, a.owner).path(kAttempt);
  // Two hours make the age in the log predictable; see the check on `age_s` below.
  std::filesystem::last_write_time(entry, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));

  // B has its own key, backend and data, and the same models folder.
  Loop b;
  b.owner = "agent-b";
  b.models_at = a.models.path;
  b.views.send(offering(0));
  b.run([&] { return logs.count("leaving an outbox entry to the agent that wrote it") > 0; });
  // Some more time after the log line, in case the entry would be sent after all.
  b.spin([] { return false; }, 100ms);
  EXPECT_EQ(b.first("trevik/agent:attemptSucceeded"), nullptr);
  EXPECT_TRUE(std::filesystem::exists(entry));
  ASSERT_EQ(logs.count("leaving an outbox entry to the agent that wrote it"), 1u);
  EXPECT_EQ(logs.count("owner=agent-a"), 1u);
  // The age is 7200 s and a little more. The text leaves out the last digit, so anything from 7200
  // to 7209 matches and a slow run doesn't fail.
  EXPECT_EQ(logs.count("age_s=720"), 1u);

  // A sends it itself when it starts again.
  a.views.send(offering(0));
  a.run([&] { return a.first("trevik/agent:attemptSucceeded") != nullptr; });
  ASSERT_TRUE(a.first("trevik/agent:attemptSucceeded"));
  // The saved result is an `ordered_json`, so it goes through text to be compared as a plain
  // `json`, where key order doesn't matter.
  EXPECT_EQ(a.first("trevik/agent:attemptSucceeded")->args, json::parse(result.dump()));
  a.spin([&] { return !std::filesystem::exists(entry); });
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST(ClaimLoop, AnUnreadableClaimIsFailedAndNoClaimWithoutWork) {
  fakes::CapturedLogs logs;
  Loop loop;
  auto bad = claim_json();
  // The attempt id stays in, so the claim still says which attempt it is about.
  bad.erase("jobId");
  loop.claims = {bad, bad};
  loop.views.send(offering(1));
  loop.run([&] { return loop.first("trevik/agent:attemptFailed") != nullptr; });
  EXPECT_EQ(loop.first("trevik/agent:attemptFailed")->args["error"], "the agent couldn't read the claim: missing field `jobId`");
  // At least one, because the second bad claim may already have been read by the time the run
  // stops.
  EXPECT_GE(logs.count("unreadable claim error=missing field `jobId`"), 1u);

  Loop idle;
  idle.views.send(offering(0));
  // 300 ms is about six idle waits of 50 ms, enough rounds for a wrong claim to show.
  auto stop = std::chrono::steady_clock::now() + 300ms;
  idle.run([&] { return std::chrono::steady_clock::now() > stop; });
  EXPECT_EQ(idle.first("trevik/agent:claim"), nullptr);
}

TEST(ClaimLoop, APauseFreesTheBackendsMemoryOncePerPause) {
  fakes::CapturedLogs logs;
  Loop loop;
  auto paused = offering(0);
  paused.paused = true;
  auto frees = [&] {
    size_t n = 0;
    // Adds one for each request to the free endpoint, so it counts calls over the whole test.
    for (auto& r : loop.local.http_requests()) n += r.target == "/api/worker/free";
    return n;
  };
  // One executor runs throughout; the views change under it.
  auto spin = [&](const std::function<bool()>& until, Duration limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!until() && std::chrono::steady_clock::now() < end) loop.io.run_for(10ms);
  };
  loop.views.send(paused);
  loop.run([&] { return frees() == 1; });
  // Another view in the same pause frees nothing more; a new pause frees again.
  loop.views.send(paused);
  spin([] { return false; }, 200ms);
  EXPECT_EQ(frees(), 1u);
  // A view without the pause ends it; without this one the next paused view would belong to the
  // same pause.
  loop.views.send(offering(0));
  spin([] { return false; }, 100ms);
  loop.views.send(paused);
  spin([&] { return frees() == 2; });
  EXPECT_EQ(frees(), 2u);
  EXPECT_EQ(logs.count("paused in trevik; freeing the backend's memory"), 2u);
}

TEST(ClaimLoop, APauseWithTheLeaseFreesTheMemoryBeforeTheLeaseGoes) {
  Loop loop;
  // One record of what both daemons saw, in order.
  std::mutex lock;
  // The mutex covers each write and the copy that `seen` returns, so the handlers may run on other
  // threads than the test.
  std::vector<std::string> events;
  auto note = [&](const std::string& e) {
    std::lock_guard g(lock);
    events.push_back(e);
  };
  auto seen = [&] {
    std::lock_guard g(lock);
    return events;
  };
  loop.local.on_http([&](const std::string&, const std::string& target, const std::string&) -> fakes::HttpResponse {
    if (target == "/api/worker/free") {
      note("free");
      // Holds the answer back between the two notes. If the lease were released without waiting
      // for the memory to be freed, `release` would land between `free` and `freed`.
      std::this_thread::sleep_for(200ms);
      note("freed");
    }
    return {200, "{}"};
  });
  fakes::FakeClaimd claimd(loop.data.path / "claimd.sock");
  claimd.on_request([&](const json& r) {
    auto op = r["op"].get<std::string>();
    // A take that won't wait is told the lease is busy and isn't noted. Only the waiting take is
    // granted, so each lease obtained counts as one `take`.
    if (op == "take" && r["wait"] == false) return fakes::ClaimdAnswer{{R"({"type":"busy"})"}};
    if (op == "take") note("take");
    if (op == "release") note("release");
    if (op == "take") return fakes::ClaimdAnswer{{R"({"type":"granted","lease":{"id":"L1"}})"}};
    return fakes::ClaimdAnswer{{R"({"type":"ok"})"}};
  });
  claim::ClaimConfig lease_config;
  lease_config.socket = claimd.socket();
  lease_config.owner_key = "0123456789abcdef0123456789abcdef";
  lease_config.heartbeat = 100ms;
  lease_config.retry = 50ms;
  // Created before `run`, which copies it into the config; later it would have no effect on the
  // executor.
  loop.lease = claim::Lease::spawn(loop.io.get_executor(), lease_config);
  auto spin = [&](const std::function<bool()>& until, Duration limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!until() && std::chrono::steady_clock::now() < end) loop.io.run_for(10ms);
  };
  auto count = [&](const std::string& e) {
    auto all = seen();
    return static_cast<size_t>(std::count(all.begin(), all.end(), e));
  };
  loop.views.send(offering(0));
  // The pause must come only after the lease is held, or there would be nothing to release.
  loop.run([&] { return loop.lease->held(); });
  ASSERT_TRUE(loop.lease->held());

  auto paused = offering(0);
  paused.paused = true;
  loop.views.send(paused);
  spin([&] { return count("release") == 1; });
  // A later view in the same pause neither frees nor releases again.
  loop.views.send(paused);
  spin([] { return false; }, 300ms);
  // The whole record must match: this rules out a wrong order as well as a second free or release
  // from the repeated view.
  EXPECT_EQ(seen(), (std::vector<std::string>{"take", "free", "freed", "release"}));
  EXPECT_FALSE(loop.lease->held());

  // The first view after the pause wants the lease back.
  loop.views.send(offering(0));
  spin([&] { return count("take") == 2; });
  EXPECT_EQ(count("take"), 2u);
  // Taking the lease back frees nothing; the one call belongs to the pause.
  EXPECT_EQ(count("free"), 1u);
}
