/*
 * Drives live_preview::follow against fakes: one HTTP server hands out preview files, another
 * takes the uploads, and a coroutine plays trevik by answering reports from a queue. A test sends
 * preview notices, then polls until the follower has fetched, uploaded or announced what it
 * should. All coroutines share one io_context that advances only while until() runs it, so a test
 * must keep polling for anything to happen. The tests pin the size limits, the skipping of
 * superseded notices and the two ways a follower ends: a drop answer and a closed feed.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fakes/captured_logs.hpp"
#include "fakes/fake_backend.hpp"
#include "live_preview.hpp"

using namespace agent;
using nlohmann::json;

namespace {

// The job server's /view, a storage service and trevik answering the two calls.
struct PreviewWorld {
  fakes::FakeBackend local, storage;
  asio::io_context io;
  std::optional<control::Reporter> reporter;
  std::unique_ptr<control::ReportReceiver> reports;
  std::vector<control::Report> seen;
  std::mutex lock;
  std::vector<std::string> fetched;
  // The default answers grant each upload request. "PUT" is a placeholder that trevik() swaps for
  // the storage server's real address, so a test's script needs no access to the servers.
  std::function<control::Answer(const control::Report&)> script = [](const control::Report& r) -> control::Answer {
    if (r.name == "trevik/agent:livePreviewUploadUrl") return json{{"url", "PUT"}, {"objectKey", "k1"}};
    return json(nullptr);
  };
  comfy::ProgressFeed::Previews::Sender notices{std::nullopt};

  PreviewWorld() {
    auto [r, receiver] = control::report_channel();
    reporter.emplace(r);
    reports = std::make_unique<control::ReportReceiver>(std::move(receiver));
    local.on_http([this](const std::string&, const std::string& target, const std::string&) -> fakes::HttpResponse {
      // The 9 is the length of "filename=", so what remains runs from the file name to the next
      // '&'.
      auto name = target.substr(target.find("filename=") + 9);
      name = name.substr(0, name.find('&'));
      {
        // The list is touched by this handler and by fetches() in the test's polling loop, hence
        // the mutex.
        std::lock_guard g(lock);
        fetched.push_back(name);
      }
      // The delay holds the first fetch open long enough for a test to queue further notices
      // behind it.
      if (name == "slow.mp4") std::this_thread::sleep_for(300ms);
      if (name == "zero.mp4") return {200, "", "video/mp4"};
      // 2097152 is 2 * 1024 * 1024, so this body is one byte over 2 MiB and the next is exactly 2
      // MiB.
      if (name == "big.mp4") return {200, std::string(2097153, 'b'), "video/mp4"};
      if (name == "max.mp4") return {200, std::string(2097152, 'm'), "video/mp4"};
      return {200, "MP4DATA", "video/mp4"};
    });
    storage.on_http([](auto&, auto&, auto&) { return fakes::HttpResponse{200, "ok", "text/plain"}; });
    asio::co_spawn(io, trevik(), asio::detached);
  }
  awaitable<void> trevik() {
    for (;;) {
      auto report = co_await reports->channel().receive();
      if (!report) co_return;
      auto answer = script(*report);
      // Any other answer, such as null or a drop object, goes out as the script gave it.
      if (auto* value = std::get_if<json>(&answer); value && value->is_object() && (*value)["url"] == "PUT")
        (*value)["url"] = storage.url() + "/put";
      if (report->reply) report->reply->send(answer);
      // The report is moved away here, so the reply above has to be sent first. A test that finds
      // a report in seen therefore knows it was already answered.
      seen.push_back(std::move(*report));
    }
  }
  std::unique_ptr<live_preview::LivePreview> follow() {
    auto client = comfy::ComfyClient::with_velmora(comfy::ComfyClient::make(local.url()), "/nonexistent");
    return live_preview::follow(io.get_executor(), "att", notices.subscribe_current(), client, *reporter);
  }
  void notice(const std::string& file, uint64_t step) {
    comfy::PreviewNotice n;
    n.file = {"", file, "run1", "output"};
    n.step = step;
    n.steps = 8;
    n.width = 64;
    n.height = 48;
    notices.send(n);
  }
  // Runs the io_context in slices of 5 ms and checks the condition between them. The last check
  // after the deadline gives the result, so a timeout shows up as a failed assertion instead of a
  // hang.
  bool until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) io.run_for(5ms);
    return pred();
  }
  std::vector<json> named(const std::string& name) {
    std::vector<json> out;
    for (auto& r : seen)
      if (r.name == name) out.push_back(r.args);
    return out;
  }
  size_t fetches() {
    std::lock_guard g(lock);
    return fetched.size();
  }
};

}  // namespace

TEST(LivePreview, SendsOnlyPreviewsOfOneByteTo2MiBAndAnnouncesTheirStep) {
  PreviewWorld w;
  fakes::CapturedLogs logs;
  auto follower = w.follow();
  // Each notice waits for the previous one to take effect, because a notice that arrives during a
  // fetch may be replaced by a newer one.
  w.notice("zero.mp4", 1);
  ASSERT_TRUE(w.until([&] { return w.fetches() == 1; }));
  w.notice("max.mp4", 2);
  ASSERT_TRUE(w.until([&] { return w.named("trevik/agent:attemptPreview").size() == 1; }));
  w.notice("big.mp4", 3);
  ASSERT_TRUE(w.until([&] { return w.fetches() == 3; }));
  // The oversized fetch must have come back before the world goes: its completion is posted to
  // this test's io_context.
  ASSERT_TRUE(w.until([&] { return logs.count("no live preview for this step attempt=att step=3") == 1; }));
  // One request for three notices shows that the size is checked before trevik is asked for an
  // upload address: neither the empty nor the oversized file got that far.
  ASSERT_EQ(w.named("trevik/agent:livePreviewUploadUrl").size(), 1u);
  EXPECT_EQ(w.named("trevik/agent:livePreviewUploadUrl")[0].dump(), R"({"attemptId":"att","bytes":2097152})");
  EXPECT_EQ(w.named("trevik/agent:attemptPreview")[0].dump(),
            R"({"attemptId":"att","height":48,"objectKey":"k1","step":2,"width":64})");
  auto puts = w.storage.http_requests();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_NE(puts[0].body.find("filename=\"preview.mp4\"\r\nContent-Type: video/mp4"), std::string::npos);
  EXPECT_FALSE(follower->done());
}

TEST(LivePreview, OnlyTheNewestNoticeAfterASendAndADropStops) {
  PreviewWorld w;
  fakes::CapturedLogs logs;
  auto follower = w.follow();
  w.notice("slow.mp4", 1);
  ASSERT_TRUE(w.until([&] { return w.fetches() == 1; }));
  // Both notices arrive while slow.mp4 is still being served. The third replaces the second, so
  // the fetches are slow.mp4 and then third.mp4.
  w.notice("second.mp4", 2);
  w.notice("third.mp4", 3);
  ASSERT_TRUE(w.until([&] { return w.named("trevik/agent:attemptPreview").size() == 2; }));
  EXPECT_EQ(w.fetched, (std::vector<std::string>{"slow.mp4", "third.mp4"}));

  // From here trevik answers the upload request with a drop, which must end the follower for good
  // rather than skip one step.
  w.script = [](const control::Report& r) -> control::Answer {
    if (r.name == "trevik/agent:livePreviewUploadUrl") return json{{"drop", true}};
    return json(nullptr);
  };
  w.notice("fourth.mp4", 4);
  ASSERT_TRUE(w.until([&] { return follower->done(); }));
  EXPECT_EQ(logs.count("no live previews for this attempt attempt=att reason=trevik dropped it: the attempt is no longer running"), 1u);
}

TEST(LivePreview, AClosedFeedSendsItsLastNoticeThenEnds) {
  PreviewWorld w;
  auto follower = w.follow();
  // The notice is queued before the sender is destroyed in the block below, so the follower finds
  // a closed feed that still holds one unread value.
  w.notice("last.mp4", 7);
  { auto gone = std::move(w.notices); }
  ASSERT_TRUE(w.until([&] { return follower->done(); }));
  ASSERT_EQ(w.named("trevik/agent:attemptPreview").size(), 1u);
  EXPECT_EQ(w.named("trevik/agent:attemptPreview")[0]["step"], 7);
}
