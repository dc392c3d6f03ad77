/*
 * Checks the link that pushes progress to the live service over a WebSocket, from its pure parts
 * up to whole sessions against a fake service. The first test works on the state and the backoff
 * alone. The following ones add tokens and values through the link and compare the exact frames
 * that arrive, per connection where reconnects matter. The last one covers the throttle that
 * decides whether a progress report also goes to trevik. Nothing moves on a link unless the test
 * runs its io_context, so the waiting helpers are what drive it.
 */
#include <gtest/gtest.h>

#include "fakes/captured_logs.hpp"
#include "fakes/fake_live.hpp"
#include "live.hpp"
#include "throttle.hpp"

using namespace agent;
using nlohmann::ordered_json;

namespace {

// Shortens the intervals so that reconnects and silence show within a test's patience. The ping
// interval stays well below the silence limit, so a service that responds gets several pings
// before it could count as silent.
live::Timing quick() {
  live::Timing t;
  t.ping = 100ms;
  t.check = 20ms;
  t.silence = 400ms;
  t.backoff_unit = 20ms;
  t.backoff_cap = 200ms;
  return t;
}

struct Link {
  asio::io_context io;
  live::LiveLink link;
  // The link is declared after the io_context it runs on, so it is built later and destroyed
  // earlier.
  explicit Link(live::Timing t = quick()) : link(live::LiveLink::spawn(io.get_executor(), t)) {}
  bool until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) io.run_for(5ms);
    return pred();
  }
  // Unlike until(), this does not stop early. It gives something unwanted, such as an extra frame
  // or a reconnect, the time to happen.
  void run_for(Duration d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) io.run_for(5ms);
  }
};

// A negative connection selects the frames of every connection; otherwise numbering starts at 0 in
// the order of connecting.
std::vector<std::string> texts(const fakes::FakeLive& live, int connection = -1) {
  std::vector<std::string> out;
  for (auto& f : live.frames())
    if (connection < 0 || f.connection == connection) out.push_back(f.text);
  return out;
}

}  // namespace

TEST(LiveLink, StateCoalescesAndOrdersFrames) {
  live::State s;
  s.tokens["t1"] = {"tok", live::Clock::time_point::max(), false};
  s.values[{"t1", "progress"}] = {ordered_json(1), false};
  // The second write lands on the same topic and key, so only the value 2 is left to send.
  s.values[{"t1", "progress"}] = {ordered_json(2), false};
  s.forgotten.emplace_back("t0", "progress");
  using V = std::vector<std::string>;
  EXPECT_EQ(s.take_unsent(), (V{R"({"op":"auth","token":"tok"})", R"({"op":"pub","topic":"t1","key":"progress","value":2})",
                                R"({"op":"del","topic":"t0","key":"progress"})"}));
  EXPECT_TRUE(s.take_unsent().empty());
  // This is the state a new connection needs: the token and the value go out again, which makes
  // two frames. The deletion was used up by the first call and does not come back.
  s.mark_all_unsent();
  EXPECT_EQ(s.take_unsent().size(), 2u);
  // This token expires at a moment no later than the one passed to drop_expired, so it goes, while
  // t1 with the maximum time stays.
  s.tokens["old"] = {"x", live::Clock::now(), false};
  s.drop_expired(live::Clock::now());
  EXPECT_EQ(s.tokens.size(), 1u);

  std::vector<Duration> waits;
  // The wait doubles from 1 s and is capped at 10 s before the 7 ms of jitter is added: n = 3
  // gives 8007 ms, while n = 4 would give 16 s and becomes 10007 ms.
  for (uint32_t n = 0; n < 6; ++n) waits.push_back(live::backoff(n, false, 7ms));
  EXPECT_EQ(waits, (std::vector<Duration>{1007ms, 2007ms, 4007ms, 8007ms, 10007ms, 10007ms}));
  // With the flag set, the attempt count is ignored and only the jitter is waited.
  EXPECT_EQ(live::backoff(3, true, 7ms), Duration(7ms));
  // The largest count must still give the cap, so the doubling may not overflow.
  EXPECT_EQ(live::backoff(UINT32_MAX, false, 0ms), Duration(10s));
  EXPECT_LT(live::jitter(), Duration(1s));
}

TEST(LiveLink, ConnectsOnlyWithATokenThenAuthsBeforePublishingAndKeepsTheLastToken) {
  fakes::FakeLive service;
  Link l;
  // There is no address to connect to until a token brings one, so this value has to be kept until
  // then.
  l.link.publish("t1", "progress", {{"attemptId", "a1"}, {"progress", 1.0}});
  l.run_for(150ms);
  EXPECT_EQ(service.connections(), 0);
  EXPECT_FALSE(l.link.is_up());

  l.link.add_token(service.url(), "t1", "tok1", 1h);
  ASSERT_TRUE(l.until([&] { return texts(service).size() >= 2; }));
  EXPECT_TRUE(l.link.is_up());
  using V = std::vector<std::string>;
  EXPECT_EQ(texts(service), (V{R"({"op":"auth","token":"tok1"})",
                               R"({"op":"pub","topic":"t1","key":"progress","value":{"attemptId":"a1","progress":1.0}})"}));
  // Many publishes of one key between two flushes cost one frame.
  for (int i = 0; i < 1000; ++i) l.link.publish("t1", "progress", ordered_json(i));
  // A lifetime past the clock's range (a huge timeoutSec) saturates rather than expiring at once.
  l.link.add_token(service.url(), "t2", "tok2", Duration::max());
  ASSERT_TRUE(l.until([&] { return texts(service).size() >= 4; }));
  // Leaves time for surplus frames to arrive before the count is checked. The thousand publishes
  // must have become the single frame with 999, the last value.
  l.run_for(50ms);
  auto frames = texts(service);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[2], R"({"op":"auth","token":"tok2"})");
  EXPECT_EQ(frames[3], R"({"op":"pub","topic":"t1","key":"progress","value":999})");

  l.link.forget("t1", "progress");
  l.link.publish("t2", "progress", ordered_json("x"));
  l.link.forget("t2", "progress");
  l.link.publish("t2", "progress", ordered_json("y"));
  ASSERT_TRUE(l.until([&] { return texts(service).size() >= 7; }));
  frames = texts(service);
  EXPECT_EQ(frames[4], R"({"op":"pub","topic":"t2","key":"progress","value":"y"})");
  EXPECT_EQ(frames[5], R"({"op":"del","topic":"t1","key":"progress"})");
  EXPECT_EQ(frames[6], R"({"op":"del","topic":"t2","key":"progress"})");
  // The only token left is kept, so the connection stays.
  l.run_for(200ms);
  EXPECT_TRUE(l.link.is_up());
  EXPECT_EQ(service.connections(), 1);
}

TEST(LiveLink, ReconnectsAfterAnErrFrameACloseSilenceOrARefusal) {
  fakes::FakeLive service;
  fakes::CapturedLogs logs;
  // Connections 0, 1 and 2 each fail in another way: an err frame in answer to the auth, a close
  // with code 1012, and no response at all. Connection 3 is the first that works, which is why its
  // frames are the ones compared.
  service.on_frame([](int connection, const std::string& text) {
    if (connection == 0 && text.find("auth") != std::string::npos) return fakes::LiveAction::err();
    return fakes::LiveAction::none();
  });
  service.on_connect([](int connection) {
    if (connection == 1) return fakes::LiveAction::close(1012);
    if (connection == 2) return fakes::LiveAction::deaf();
    return fakes::LiveAction::none();
  });
  Link l;
  l.link.publish("t", "progress", ordered_json(5));
  l.link.add_token(service.url(), "t", "tok", 1h);
  ASSERT_TRUE(l.until([&] { return service.connections() >= 4 && texts(service, 3).size() >= 2; }, 20s));
  EXPECT_EQ(logs.count("the live service refused something; reconnecting frame={\"op\":\"err\",\"message\":\"bad token\"}"), 1u);
  EXPECT_EQ(logs.count("the live service went silent; reconnecting"), 1u);
  // Everything unsent is sent again on the new connection.
  EXPECT_EQ(texts(service, 3),
            (std::vector<std::string>{R"({"op":"auth","token":"tok"})", R"({"op":"pub","topic":"t","key":"progress","value":5})"}));

  service.refuse(true);
  // Two more attempts than now are needed, so at least one comes after a handshake that was
  // refused.
  auto before = service.attempts().size();
  l.link.add_token(service.url() + "?again", "t", "tok", 1h);
  // The open session keeps going; a refused handshake after it is retried.
  service.on_frame([](int, const std::string&) { return fakes::LiveAction::close(1000); });
  // The publish makes the open session send a frame, which the service now answers with a close.
  // The reconnect that follows meets the refusal.
  l.link.publish("t", "progress", ordered_json(6));
  ASSERT_TRUE(l.until([&] { return service.attempts().size() >= before + 2; }, 20s));
  EXPECT_FALSE(l.link.is_up());
}

TEST(LiveLink, TheSessionEndsQuietlyWhenTheLastTokenExpires) {
  fakes::FakeLive service;
  fakes::CapturedLogs logs;
  Link l;
  // The lifetime is long enough to connect and short enough to run out during the test.
  l.link.add_token(service.url(), "t", "tok", 300ms);
  ASSERT_TRUE(l.until([&] { return l.link.is_up(); }));
  ASSERT_TRUE(l.until([&] { return !l.link.is_up(); }, 3s));
  // Waits on so that a reconnect without a valid token would show in the connection count.
  l.run_for(300ms);
  EXPECT_EQ(service.connections(), 1);
  EXPECT_EQ(logs.count("live"), 0u);
}

TEST(LiveLink, ThrottleRoutesProgressToTheLinkAndToTrevikOnlyWhileItIsDown) {
  asio::io_context io;
  // This io_context is never run, so the link stays down for the whole test and the choice depends
  // only on the times passed in.
  auto link = live::LiveLink::spawn(io.get_executor(), quick());
  auto [reporter, receiver] = control::report_channel();
  executor::SharedThrottle throttle(2s);
  throttle.throttle.live = executor::LiveRoute{"t", std::nullopt, link};
  auto t0 = executor::Clock::now();
  // Counting empties the queue, so each call returns only the reports made since the last one.
  auto reported = [&, &receiver = receiver] {
    size_t n = 0;
    while (receiver.channel().try_receive()) ++n;
    return n;
  };
  // Down: the first report reaches trevik, then one at most every 15 s.
  for (int i = 0; i < 8; ++i)
    executor::report_progress(reporter, throttle, "a", std::pair{double(i), "step"}, t0 + std::chrono::seconds(2 * i));
  // The loop covers t0 to t0 + 14 s. The report at t0 passes and the other seven fall inside its
  // 15 s window.
  EXPECT_EQ(reported(), 1u + 0u);
  // 16 s is past the window, so this passes and opens a new one that lasts until t0 + 31 s.
  executor::report_progress(reporter, throttle, "a", std::pair{9.0, "step"}, t0 + 16s);
  EXPECT_EQ(reported(), 1u);
  {
    std::lock_guard g(throttle.lock);
    // 20 s lies within the window opened at 16 s, and 31 s is exactly 15 s after it, so the limit
    // is inclusive.
    EXPECT_FALSE(throttle.throttle.via_convex("a", "waiting to upload", t0 + 20s, 100));
    EXPECT_TRUE(throttle.throttle.via_convex("a", "waiting to upload", t0 + 31s, 100));
    // Ending the route twice must be harmless. Afterwards the 15 s window no longer applies, and a
    // report 1 s after the last one passes.
    throttle.throttle.end_live();
    throttle.throttle.end_live();
    EXPECT_FALSE(throttle.throttle.live);
    EXPECT_TRUE(throttle.throttle.via_convex("a", "x", t0 + 32s, 100));
  }
  executor::report_progress(reporter, throttle, "a", std::pair{10.0, "step"}, t0 + 40s);
  EXPECT_EQ(reported(), 1u);
}
