/*
 * Checks how calls to the Convex backend are made and sorted into results, and how reports travel
 * from a Reporter through a channel to flush_pending, which delivers them. The call tests go over
 * a socket to a fake backend; the queue tests replace the network with a ScriptedCaller or answer
 * reports by hand from the channel. A report made with a reply carries its answer back to the
 * asker, either as JSON or as a Refused with an ErrorKind. Each test owns an io_context, and
 * coroutines advance only while the test runs it, so the order of spawning, running and checking
 * matters.
 */
#include <gtest/gtest.h>

#include "fakes/captured_logs.hpp"
#include "control.hpp"
#include "error.hpp"
#include "fakes/async_run.hpp"
#include "fakes/fake_backend.hpp"
#include "logging.hpp"

using namespace agent;
using namespace agent::control;
using fakes::Reply;

namespace {

using Logs = fakes::CapturedLogs;

// A backend whose answers are scripted per call, in order.
struct ScriptedCaller : Caller {
  // Used up by position: the nth call gets answers[n - 1], whichever function is called. A test
  // that shifts the order of its reports has to shift this list too.
  std::vector<CallResult> answers;
  std::vector<std::string> called;
  awaitable<CallResult> call(const std::string& name, json, CallKind) override {
    called.push_back(name);
    // The name is recorded first, so called.size() is the 1-based number of this call. With 8
    // answers the 9th call lands here and looks like a lost connection, which makes flush_pending
    // throw and ends a test's run.
    if (called.size() > answers.size()) co_return CallError(ErrorKind::Transport, "no more answers");
    co_return answers[called.size() - 1];
  }
};

// Members are destroyed in reverse order, so control goes before the backend and the io_context it
// was connected with. Keep io first when adding members.
struct Connected {
  asio::io_context io;
  fakes::FakeBackend backend;
  std::unique_ptr<ConvexControl> control;
  explicit Connected(Duration limit = 30s) {
    control = fakes::run(io, ConvexControl::connect_to(backend.url(), "machine-key", limit));
  }
  CallResult call(const std::string& name, json args, CallKind kind = CallKind::Mutation) {
    return fakes::run(io, control->call_json(name, std::move(args), kind));
  }
};

// Flattens both outcomes to text, so a test can compare one string. An unexpected success then
// shows its JSON in the failure message instead of throwing bad_variant_access.
std::string text_of(const CallResult& r) { return std::holds_alternative<CallError>(r) ? std::get<CallError>(r).what() : std::get<json>(r).dump(); }

}  // namespace

// Null counts as an empty object, so a call without arguments still carries the key. A key already
// in the arguments is overwritten, which keeps a caller from sending a different one. An array or
// a string has nowhere to put the key and throws, quoting the value it got.
TEST(ConvexControl, WithKeyAddsTheMachineKeyToAnObjectOrNull) {
  ConvexControl control("k1", nullptr);
  EXPECT_EQ(values::to_json(control.with_key(nullptr)), json({{"key", "k1"}}));
  EXPECT_EQ(values::to_json(control.with_key({{"a", 1}})), json({{"a", 1}, {"key", "k1"}}));
  EXPECT_EQ(values::to_json(control.with_key({{"key", "old"}})), json({{"key", "k1"}}));
  for (json bad : {json::array({1}), json("x")}) {
    try {
      control.with_key(bad);
      FAIL();
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "arguments must be a JSON object, got " + bad.dump());
    }
  }
}

TEST(ConvexControl, SortsEveryOutcomeOfACall) {
  // The short limit is what ends the t:slow call below, whose backend never answers; the same
  // 300ms shows up in its error text.
  Connected c(300ms);
  c.backend.on_function([](const fakes::Call& call) {
    if (call.path == "t:value") return Reply::of({{"n", 3.0}, {"echo", call.args}});
    if (call.path == "t:error") return Reply::error("boom");
    if (call.path == "t:app") return Reply::app_error("not yours", {{"code", "x"}});
    if (call.path == "t:slow") return Reply::silence();
    return Reply::drop();
  });
  // 3.0 goes out from the backend and comes back as the integer 3, because whole doubles are
  // turned into integers on the way in. The echo shows that the key was merged into the arguments
  // actually sent.
  auto value = c.call("t:value", {{"a", 1}}, CallKind::Action);
  ASSERT_TRUE(std::holds_alternative<json>(value));
  EXPECT_EQ(std::get<json>(value)["n"], 3);
  EXPECT_TRUE(std::get<json>(value)["n"].is_number_integer());
  EXPECT_EQ(std::get<json>(value)["echo"], json({{"a", 1}, {"key", "machine-key"}}));
  EXPECT_EQ(c.backend.calls_to("t:value").at(0).type, "Action");
  EXPECT_EQ(text_of(c.call("t:error", nullptr)), "convex function failed: boom");
  EXPECT_EQ(text_of(c.call("t:app", nullptr)), "convex rejected the call: not yours");
  EXPECT_EQ(text_of(c.call("t:slow", nullptr)), "convex transport error: t:slow timed out after 300ms");
  // Bad arguments come back as a Rejected result, not as the exception with_key throws. The
  // backend would have dropped this call, so the text also shows that the refusal doesn't depend
  // on it.
  EXPECT_EQ(text_of(c.call("t:bad", json::array({1}))),
            "convex rejected the call: bad arguments for t:bad: arguments must be a JSON object, got [1]");
  auto dropped = c.call("t:drop", nullptr);
  ASSERT_TRUE(std::holds_alternative<CallError>(dropped));
  EXPECT_EQ(std::get<CallError>(dropped).kind(), ErrorKind::Transport);
  // Error texts end up in logs, so the machine key must not appear in them even when the
  // connection breaks mid-call.
  EXPECT_EQ(text_of(dropped).find("machine-key"), std::string::npos);
}

TEST(ConvexControl, ConnectingToNothingFails) {
  asio::io_context io;
  // A failed connection must surface as an exception from connect_to; a caller never gets a
  // control that isn't connected.
  EXPECT_THROW(fakes::run(io, ConvexControl::connect_to("http://127.0.0.1:1", "k")), std::exception);
}

TEST(Reporter, TryTellLeavesTheLastSixteenPlacesFree) {
  asio::io_context io;
  auto [reporter, receiver] = report_channel();
  // These 47 leave 17 places free. The next try_tell still fits and leaves 16, and the one after
  // it is refused although the channel isn't full.
  for (int i = 0; i < 47; ++i) ASSERT_TRUE(reporter.try_tell(Report::mutation("p", nullptr)));
  EXPECT_TRUE(reporter.try_tell(Report::mutation("p", nullptr)));  // 17 free before this one
  EXPECT_FALSE(reporter.try_tell(Report::mutation("p", nullptr)));
  // tell may use the reserved places, so the count goes from 48 to 49. Reports that must arrive
  // still have room when droppable ones have filled the rest.
  fakes::run(io, reporter.tell(Report::mutation("told", nullptr)));
  EXPECT_EQ(receiver.channel().size(), 49u);
}

TEST(Reporter, AskingDuringShutdownIsATransportRefusal) {
  asio::io_context io;
  Logs logs;
  auto [reporter, receiver] = report_channel();
  // A closed channel is how the Reporter sees the shutdown. ask_why turns it into a Transport
  // refusal instead of waiting for an answer that can't come, and tell, having nobody to answer,
  // logs the loss.
  receiver.channel().close();
  auto answer = fakes::run(io, reporter.ask_why(Report::mutation("trevik/agent:claim", nullptr)));
  auto& refused = std::get<Refused>(answer);
  EXPECT_EQ(refused.kind, ErrorKind::Transport);
  EXPECT_EQ(refused.message, "trevik/agent:claim: the agent is shutting down");
  fakes::run(io, reporter.tell(Report::mutation("x", nullptr)));
  EXPECT_EQ(logs.count("report not sent: the agent is shutting down name=x"), 1u);
}

TEST(Reporter, AskGetsTheSessionsAnswer) {
  asio::io_context io;
  auto [reporter, receiver] = report_channel();
  auto& channel = receiver.channel();
  ScriptedCaller caller;
  caller.answers = {json(7)};
  // Plays the session: takes one report off the channel and hands it to flush_pending, which calls
  // the backend and sends the result through the report's reply. ask then returns the bare JSON.
  auto session = [&]() -> awaitable<void> {
    std::deque<Report> pending;
    pending.push_back(std::move(*co_await channel.receive()));
    co_await flush_pending(caller, pending, 1ms);
  };
  asio::co_spawn(io, session, asio::detached);
  EXPECT_EQ(fakes::run(io, reporter.ask(Report::mutation("f", nullptr))), 7);
}

TEST(Reporter, AskPatientlyRetriesServerErrorsUntilItsLimit) {
  asio::io_context io;
  Logs logs;
  // Asks every 50ms for at most 170ms. The asks fall at about 0, 50, 100 and 150ms, and a fifth at
  // 200ms would be past the limit, hence at most 4 below; 3 allows for a slow machine.
  auto [reporter, receiver] = report_channel(Patience{50ms, 170ms});
  auto& channel = receiver.channel();
  int asked = 0;
  auto session = [&]() -> awaitable<void> {
    for (;;) {
      auto r = co_await channel.receive();
      if (!r) co_return;
      ++asked;
      // The switch to Rejected at the 100th ask keeps a broken limit from looping forever: the
      // test then fails on the count instead of hanging.
      r->reply->send(Refused{asked < 100 ? ErrorKind::ServerError : ErrorKind::Rejected, "down"});
    }
  };
  asio::co_spawn(io, session, asio::detached);
  // ask_patiently takes a function, not a report, because a report is moved into the channel and
  // each new ask needs a fresh one.
  EXPECT_THROW(fakes::run(io, reporter.ask_patiently([] { return Report::mutation("f", nullptr); })), Error);
  EXPECT_GE(asked, 3);
  EXPECT_LE(asked, 4);
  // One line per wait, so the last ask, which is followed by giving up, adds none.
  EXPECT_EQ(logs.count("convex keeps failing; asking again in 50ms"), size_t(asked - 1));
}

TEST(Reporter, TellPatientlyLogsOnlyTheGivingUpAfterARejection) {
  asio::io_context io;
  Logs logs;
  auto [reporter, receiver] = report_channel(Patience{5ms, 50ms});
  auto& channel = receiver.channel();
  // Returns before the report is answered; the waiting for an answer goes on in the background on
  // io. That is why the test can still pick the report off the channel and refuse it afterwards.
  fakes::run(io, reporter.tell_patiently([] { return Report::mutation("trevik/agent:attemptFailed", nullptr); }));
  auto r = fakes::run(io, channel.receive());
  r->reply->send(Refused{ErrorKind::Rejected, "no such attempt"});
  // An io_context that has stopped returns from run_for at once until it is restarted. Without
  // this the background part wouldn't get to read the refusal.
  io.restart();
  io.run_for(50ms);
  EXPECT_EQ(logs.count("trevik didn't take the report; giving up on it name=trevik/agent:attemptFailed error=no such attempt"), 1u);
  EXPECT_EQ(logs.count("keeps failing"), 0u);
}

TEST(FlushPending, RetriesDropsAndStopsAsTheOutcomeSays) {
  asio::io_context io;
  Logs logs;
  ScriptedCaller caller;
  // By position: a fails twice and then succeeds, b uses up its three attempts, c gets its single
  // one, and d is rejected. That is 8 answers for 9 calls, so e meets the scripted transport
  // error.
  caller.answers = {CallError(ErrorKind::ServerError, "e1"), CallError(ErrorKind::ServerError, "e2"), json(1),
                    CallError(ErrorKind::ServerError, "x"), CallError(ErrorKind::ServerError, "x"),
                    CallError(ErrorKind::ServerError, "x"), CallError(ErrorKind::ServerError, "once"),
                    CallError(ErrorKind::Rejected, "no")};
  std::deque<Report> pending;
  auto [a, a_reply] = Report::with_reply(Report::mutation("a", nullptr));
  auto [b, b_reply] = Report::with_reply(Report::mutation("b", nullptr));
  auto c = Report::mutation("c", nullptr);
  c.single_attempt = true;
  auto [d, d_reply] = Report::with_reply(Report::mutation("d", nullptr));
  pending.push_back(std::move(a));
  pending.push_back(std::move(b));
  pending.push_back(std::move(c));
  pending.push_back(std::move(d));
  {
    // The receiving end dies with this block, which is how an asker withdraws. The report stays
    // queued, but flush_pending must skip it without a call, so its name is missing from the
    // expected calls.
    auto [gone, gone_reply] = Report::with_reply(Report::mutation("gone", nullptr));
    pending.push_back(std::move(gone));
  }
  pending.push_back(Report::mutation("e", nullptr));
  try {
    fakes::run(io, flush_pending(caller, pending, 1ms));
    FAIL();
  } catch (const std::exception& e) {
    // A transport failure throws out of flush_pending, unlike a server error or a rejection, since
    // the connection and not the report is at fault.
    EXPECT_EQ(chain_text(e), "delivering e: convex transport error: no more answers");
  }
  EXPECT_EQ(std::get<json>(*fakes::run(io, a_reply.receive())), 1);
  auto b_answer = std::get<Refused>(*fakes::run(io, b_reply.receive()));
  EXPECT_EQ(b_answer.kind, ErrorKind::ServerError);
  auto d_answer = std::get<Refused>(*fakes::run(io, d_reply.receive()));
  EXPECT_EQ(d_answer.kind, ErrorKind::Rejected);
  EXPECT_EQ(d_answer.message, "no");
  EXPECT_EQ(logs.count("convex function failed; retrying the report name=a error=e1 attempt=1"), 1u);
  EXPECT_EQ(logs.count("convex function failed; retrying the report name=a error=e2 attempt=2"), 1u);
  EXPECT_EQ(logs.count("convex function kept failing; dropping the report name=b error=x attempts=3"), 1u);
  EXPECT_EQ(logs.count("convex function kept failing; dropping the report name=c error=once attempts=1"), 1u);
  EXPECT_EQ(logs.count("convex rejected a report; dropping it name=d error=no"), 1u);
  EXPECT_EQ(logs.count("report withdrawn; skipping name=gone"), 1u);
  // The report that met the transport failure stays at the front with its attempts uncounted, so
  // the next connection can deliver it with all its tries left.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending.front().name, "e");
  EXPECT_EQ(pending.front().tries, 0u);
  std::vector<std::string> expected = {"a", "a", "a", "b", "b", "b", "c", "d", "e"};
  EXPECT_EQ(caller.called, expected);
}

TEST(FlushPending, AbandonsASingleAttemptCallWhenItsAskerStopsWaiting) {
  asio::io_context io;
  Logs logs;
  // A call that never finishes. flush_pending can return here only by giving up on the call
  // itself.
  struct Hanging : Caller {
    awaitable<CallResult> call(const std::string&, json, CallKind) override {
      co_await never();
      co_return json();
    }
  } caller;
  std::deque<Report> pending;
  auto r = Report::mutation("trevik/agent:attemptPreview", nullptr);
  r.single_attempt = true;
  auto [report, reply] = Report::with_reply(std::move(r));
  pending.push_back(std::move(report));
  // Held through a pointer so the timer can destroy it while flush_pending is waiting; destroying
  // the receiver is the signal that nobody wants the answer.
  auto receiver = std::make_shared<ReplyReceiver>(std::move(reply));
  asio::steady_timer t(io, 20ms);
  t.async_wait([&](auto) { receiver.reset(); });
  fakes::run(io, flush_pending(caller, pending));
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(logs.count("report withdrawn mid-call; moving on"), 1u);
}

TEST(FlushPending, EmptyQueueMakesNoCall) {
  asio::io_context io;
  ScriptedCaller caller;
  std::deque<Report> pending;
  // The caller has no answers scripted, so a stray call would also throw a transport error here.
  fakes::run(io, flush_pending(caller, pending));
  EXPECT_TRUE(caller.called.empty());
}

// The ids are read either by key, ignoring extra keys, or by place with machine first and team
// second. A missing or non-string id throws, so the agent can't go on with half an identity.
TEST(RegisterResult, ReadsObjectOrPairAndRefusesMissingKeys) {
  EXPECT_EQ(RegisterResult::read({{"machineId", "m"}, {"teamId", "t"}, {"x", 1}}).team_id, "t");
  EXPECT_EQ(RegisterResult::read(json::array({"m", "t"})).machine_id, "m");
  EXPECT_THROW(RegisterResult::read({{"machineId", "m"}}), Error);
  EXPECT_THROW(RegisterResult::read(json::array({"m"})), Error);
  EXPECT_THROW(RegisterResult::read({{"machineId", 1}, {"teamId", "t"}}), Error);
}
