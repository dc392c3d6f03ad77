/*
 * Drives the claim client and the background lease task against a scripted daemon that listens on
 * a socket in a temporary directory. A test installs a callback that turns each request into
 * answer lines, runs the coroutine under test on an io_context, then checks the result, the
 * request lines the daemon recorded and the captured logs. Client tests run one call to its end
 * through fakes::run. Lease tests instead turn the loop in short slices, because the spawned task
 * moves only while the io_context runs. The last test covers the owner key file on its own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fakes/captured_logs.hpp"
#include "Support/AtomicFile.hpp"
#include "claim.hpp"
#include "error.hpp"
#include "fakes/async_run.hpp"
#include "fakes/fake_claimd.hpp"
#include "fakes/temp_dir.hpp"
#include "logging.hpp"

using namespace agent;
using fakes::ClaimdAnswer;
using nlohmann::json;

namespace {

using Logs = fakes::CapturedLogs;

// The directory is declared before the daemon because the socket path is built from it; members
// are destroyed in reverse, so the daemon goes first. The times in config() are short so that
// heartbeats, retries and missing answers show within a test. Fields it leaves alone keep the
// defaults of ClaimConfig.
struct Daemon {
  fakes::TempDir dir;
  fakes::FakeClaimd claimd{dir.path / "claimd.sock"};
  claim::ClaimConfig config() {
    claim::ClaimConfig c;
    c.socket = claimd.socket();
    c.owner_key = "0123456789abcdef0123456789abcdef";
    c.heartbeat = 200ms;
    c.retry = 50ms;
    c.answer_limit = 300ms;
    return c;
  }
};

// Folds the three outcomes of a take into one string, so a table can compare them all alike: an id
// gives "lease L1", an empty optional gives "no lease", and an exception gives its whole chain of
// messages.
std::string error_of(asio::io_context& io, awaitable<std::optional<std::string>> task) {
  try {
    auto r = fakes::run(io, std::move(task));
    return r ? "lease " + *r : "no lease";
  } catch (const std::exception& e) {
    return chain_text(e);
  }
}

}  // namespace

TEST(ClaimClient, TakeLineCarriesTheKeysInOrder) {
  Daemon d;
  d.claimd.on_request([](const json&) { return ClaimdAnswer{{R"({"type":"granted","lease":{"id":"L1"}})"}}; });
  asio::io_context io;
  auto config = d.config();
  config.token = "tok";
  claim::Client client(config);
  EXPECT_EQ(error_of(io, client.take(false)), "lease L1");
  // The raw line is compared as text, so the order of the keys counts as well as their values. The
  // token comes last and is there because this test sets one; a client without a token sends no
  // such field, as the release line in HeartbeatAndReleaseAnswers shows.
  EXPECT_EQ(d.claimd.lines().at(0),
            R"({"op":"take","resource":"spark","reason":"trevik machine serving jobs","kind":"explicit","ttl_s":120,)"
            R"("owner_key":"0123456789abcdef0123456789abcdef","wait":false,"display":"trevik-agent","token":"tok"})");
}

TEST(ClaimClient, TakeAnswersMeanWhatTheWaitFlagSays) {
  Daemon d;
  std::string answer;
  // The callback holds the string by reference, so each turn of the loop changes the reply without
  // installing a new handler.
  d.claimd.on_request([&](const json&) { return ClaimdAnswer{{answer}}; });
  asio::io_context io;
  auto config = d.config();
  claim::Client client(config);
  struct Case {
    std::string answer;
    std::string look, wait;
  };
  // "look" is the result with wait=false and "wait" the result with wait=true. Busy and blocked
  // are ordinary results for a look, which may come back without a lease, but errors for a take
  // that asked to wait. The quoted answer is the parsed JSON written out again with sorted keys,
  // so "code" comes before "type" although the daemon sent them the other way round.
  const Case cases[] = {
      {R"({"type":"busy"})", "no lease", R"(claimd refused the take: {"type":"busy"})"},
      {R"({"type":"error","code":"blocked"})", "no lease", R"(claimd refused the take: {"code":"blocked","type":"error"})"},
      {R"({"type":"error","code":"nope"})", R"(claimd refused the take: {"code":"nope","type":"error"})",
       R"(claimd refused the take: {"code":"nope","type":"error"})"},
      {R"({"type":"ok"})", R"(claimd refused the take: {"type":"ok"})", R"(claimd refused the take: {"type":"ok"})"},
      {R"({"type":"granted","lease":{}})", "grant without an id", "grant without an id"},
  };
  for (auto& c : cases) {
    answer = c.answer;
    EXPECT_EQ(error_of(io, client.take(false)), c.look) << c.answer;
    EXPECT_EQ(error_of(io, client.take(true)), c.wait) << c.answer;
  }
}

TEST(ClaimClient, QueuedAnswersAreLoggedOnceThenGranted) {
  Daemon d;
  Logs logs;
  d.claimd.on_request([](const json&) {
    return ClaimdAnswer{{R"({"type":"queued","holder":{"display":"studio","reason":"editing"}})", R"({"type":"queued"})",
                         R"({"type":"queued"})", R"({"type":"granted","lease":{"id":"L2"}})"},
                        10ms};
  });
  asio::io_context io;
  auto config = d.config();
  EXPECT_EQ(error_of(io, claim::Client(config).take(true)), "lease L2");
  // Three queued answers arrive but only the first is logged, with the holder it names. The second
  // count uses a shorter text, so it would also catch a repeat logged without the holder fields.
  EXPECT_EQ(logs.count("waiting for the lease before claiming jobs resource=spark holder=studio reason=editing"), 1u);
  EXPECT_EQ(logs.count("waiting for the lease"), 1u);
}

TEST(ClaimClient, AWaitingTakeHasNoTimeLimit) {
  Daemon d;
  d.claimd.on_request([](const json&) {
    // The 400ms pause is longer than the 300ms answer_limit from config(), so this take would fail
    // if the limit applied to waiting takes.
    return ClaimdAnswer{{R"({"type":"queued"})", R"({"type":"granted","lease":{"id":"L3"}})"}, 400ms};
  });
  asio::io_context io;
  auto config = d.config();
  EXPECT_EQ(error_of(io, claim::Client(config).take(true)), "lease L3");
}

TEST(ClaimClient, HeartbeatAndReleaseAnswers) {
  Daemon d;
  std::string answer;
  // An empty string stands for silence: no line is sent and the call has to run into its time
  // limit.
  d.claimd.on_request([&](const json&) { return answer.empty() ? ClaimdAnswer{{}, {}, true} : ClaimdAnswer{{answer}}; });
  asio::io_context io;
  auto config = d.config();
  claim::Client client(config);
  answer = R"({"type":"ok"})";
  EXPECT_TRUE(fakes::run(io, client.call("heartbeat", "L")).confirmed);
  // A lease the daemon doesn't know is a normal result, not an exception: confirmed is false and
  // why stays empty because the answer has no message. The refusal below fills why from its
  // message field. An answer of an unexpected type does throw.
  answer = R"({"type":"error","code":"not_found"})";
  auto gone = fakes::run(io, client.call("heartbeat", "L"));
  EXPECT_FALSE(gone.confirmed);
  EXPECT_EQ(gone.why, "");
  answer = R"({"type":"error","code":"forbidden","message":"not yours"})";
  EXPECT_EQ(fakes::run(io, client.call("release", "L")).why, "not yours");
  EXPECT_EQ(d.claimd.lines().back(), R"({"op":"release","lease":"L","display":"trevik-agent"})");
  answer = R"({"type":"granted"})";
  try {
    fakes::run(io, client.call("heartbeat", "L"));
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), R"(claimd answered {"type":"granted"})");
  }
  answer = "";
  auto start = std::chrono::steady_clock::now();
  try {
    fakes::run(io, client.call("heartbeat", "L"));
    FAIL();
  } catch (const std::exception& e) {
    // The 300ms limit is printed in whole seconds, hence "0s". The elapsed time checked below
    // shows that the call still waited the full limit.
    EXPECT_EQ(std::string(e.what()), "claimd didn't answer heartbeat within 0s");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(ClaimClient, MissingSocketNamesThePath) {
  asio::io_context io;
  claim::ClaimConfig config;
  config.socket = "/nonexistent/claimd.sock";
  auto text = error_of(io, claim::Client(config).take(false));
  // rfind with position 0 is a prefix test. What follows the colon is left open because the
  // system's error text differs between platforms.
  EXPECT_EQ(text.rfind("connecting to claimd at /nonexistent/claimd.sock: ", 0), 0u) << text;
}

TEST(Lease, TakesWhenWantedAndReleasesWhenNot) {
  Daemon d;
  Logs logs;
  d.claimd.on_request([](const json& r) {
    // A look is always told busy, so the lease can be obtained only by a waiting take, which the
    // task sends once the lease is wanted.
    if (r["op"] == "take" && r["wait"] == false) return ClaimdAnswer{{R"({"type":"busy"})"}};
    if (r["op"] == "take") return ClaimdAnswer{{R"({"type":"granted","lease":{"id":"L7"}})"}, 30ms};
    return ClaimdAnswer{{R"({"type":"ok"})"}};
  });
  asio::io_context io;
  auto lease = claim::Lease::spawn(io.get_executor(), d.config());
  io.run_for(100ms);
  EXPECT_FALSE(lease.held());
  lease.want(true);
  // Polls in 10ms slices for at most a second and stops as soon as the state changes, so a slow
  // machine gets more time without slowing the usual run.
  for (int i = 0; i < 100 && !lease.held(); ++i) io.run_for(10ms);
  EXPECT_TRUE(lease.held());
  auto heartbeats = [&] {
    auto ops = d.claimd.ops();
    return std::count(ops.begin(), ops.end(), std::string("heartbeat"));
  };
  for (int i = 0; i < 500 && heartbeats() < 2; ++i) io.run_for(10ms);
  lease.want(false);
  // The io_context hasn't run since want(false), so the task can't have acted on it yet and the
  // lease still counts as held. It is given up in the slices below.
  EXPECT_TRUE(lease.held());
  for (int i = 0; i < 100 && d.claimd.ops().back() != "release"; ++i) io.run_for(10ms);
  EXPECT_FALSE(lease.held());
  auto ops = d.claimd.ops();
  EXPECT_EQ(ops.front(), "take");
  EXPECT_GE(std::count(ops.begin(), ops.end(), std::string("heartbeat")), 2);
  EXPECT_EQ(ops.back(), "release");
  EXPECT_EQ(logs.count("holding the lease lease=L7 resource=spark"), 1u);
  EXPECT_EQ(logs.count("released the lease lease=L7"), 1u);
}

TEST(Lease, GivingUpTheWantWhileQueuedClosesTheTakeAndSendsNoRelease) {
  Daemon d;
  d.claimd.on_request([](const json& r) {
    if (r["wait"] == false) return ClaimdAnswer{{R"({"type":"busy"})"}};
    // The take is left queued with its connection open, so the only way for it to end is the
    // client closing the connection.
    return ClaimdAnswer{{R"({"type":"queued","holder":{"display":"x","reason":"y"}})"}, {}, true};
  });
  asio::io_context io;
  auto lease = claim::Lease::spawn(io.get_executor(), d.config());
  lease.want(true);
  io.run_for(150ms);
  lease.want(false);
  for (int i = 0; i < 100 && d.claimd.closed_by_client() == 0; ++i) io.run_for(10ms);
  EXPECT_EQ(d.claimd.closed_by_client(), 1);
  // This is twice the 50ms retry, which gives a stray release or a further take time to arrive
  // before the list is compared.
  io.run_for(100ms);
  EXPECT_EQ(d.claimd.ops(), (std::vector<std::string>{"take", "take"}));
}

TEST(Lease, LostLeaseIsTakenAgainAndFailedHeartbeatsDropHeld) {
  Daemon d;
  Logs logs;
  int heartbeats = 0;
  // Everything that isn't a take counts as a heartbeat, which holds because the want is never
  // dropped and no release is due. The first beat loses the lease, the second gets no answer, and
  // later ones succeed.
  d.claimd.on_request([&](const json& r) {
    if (r["op"] == "take") return ClaimdAnswer{{R"({"type":"granted","lease":{"id":"L"})" "}"}};
    ++heartbeats;
    if (heartbeats == 1) return ClaimdAnswer{{R"({"type":"error","code":"not_found"})"}};
    if (heartbeats == 2) return ClaimdAnswer{{}, {}, true};
    return ClaimdAnswer{{R"({"type":"ok"})"}};
  });
  asio::io_context io;
  auto lease = claim::Lease::spawn(io.get_executor(), d.config());
  lease.want(true);
  // Waits for the last message of the sequence. Three beats 200ms apart and one 300ms timeout need
  // roughly 900ms, well inside the five seconds allowed.
  for (int i = 0; i < 500 && logs.count("lease confirmed; claiming jobs") == 0; ++i) io.run_for(10ms);
  EXPECT_EQ(logs.count("the lease is gone; taking it again lease=L why="), 1u);
  EXPECT_EQ(logs.count("heartbeat failed; claiming no jobs until it works"), 1u);
  EXPECT_EQ(logs.count("lease confirmed; claiming jobs"), 1u);
  EXPECT_TRUE(lease.held());
}

TEST(Lease, DroppingEveryHandleEndsTheTaskWithoutARelease) {
  Daemon d;
  d.claimd.on_request([](const json&) { return ClaimdAnswer{{R"({"type":"granted","lease":{"id":"L"}})"}}; });
  asio::io_context io;
  {
    auto lease = claim::Lease::spawn(io.get_executor(), d.config());
    io.run_for(100ms);
  }
  io.run_for(300ms);
  // run_for leaves the context stopped only when no work remains. A task that was still alive
  // would keep it busy with its next heartbeat timer, so this shows that the task has ended.
  EXPECT_TRUE(io.stopped());
  auto ops = d.claimd.ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), std::string("release")), 0);
}

TEST(OwnerKey, ReadsTrimmedKeyOrWritesAPrivateNewOne) {
  fakes::TempDir dir;
  dir.write(".trevik/claim-owner-key", "  abc \n");
  EXPECT_EQ(claim::owner_key(dir.path), "abc");
  fakes::TempDir fresh;
  // A file with nothing but whitespace counts as having no key, so a new one is made. The file
  // must then hold exactly the returned text, without a newline.
  fresh.write(".trevik/claim-owner-key", " \n");
  auto key = claim::owner_key(fresh.path);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(support::readFile(fresh.path / ".trevik/claim-owner-key"), key);
  struct stat st {};
  stat((fresh.path / ".trevik/claim-owner-key").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Written through a temporary file that is renamed into place: nothing else is left behind.
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(fresh.path / ".trevik")) entries += e.exists();
  EXPECT_EQ(entries, 1u);
}
