/*
 * Checks the client and server ends of the editor's Unix socket against each other and against
 * hand-written peers. Client tests use a scripted peer or a fake editor to pin down how lines are
 * framed and which TransportError each failure gives. Server tests cover the order of replies, who
 * may own a socket path, and the limit on line length. Each test that opens a socket works in its
 * own temporary directory, and what a callback captures by reference is declared before the peer
 * or server that uses it, so it outlives that object.
 */
#include "FakeEditor.hpp"
#include "mcp/LocalMCP/AgentSocketClient.hpp"
#include "mcp/LocalMCP/AgentSocketPath.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>

namespace mcp {
namespace {

using testing::RawPeer;
using testing::TempDir;
using namespace std::chrono_literals;

// Turns the expected exception into a value that can be compared. If the send succeeds, the test
// is marked as failed but goes on, and the error returned then is only a filler to satisfy the
// return type.
TransportError sendError(const AgentSocketClient& client, std::string_view message) {
  try {
    client.send(message);
  } catch (const TransportError& error) {
    return error;
  }
  ADD_FAILURE() << "send succeeded";
  return TransportError::socketFailed();
}

// On macOS the address structure has 104 bytes for the path, including its terminating zero, so
// 103 is the longest that fits. Both sides of the limit are tested.
TEST(AgentSocketClient, PathOf104BytesIsTooLongAnd103Connects) {
  TempDir dir;
  std::string base = dir.path().string() + "/";
  // Pads to an exact total whatever the temporary directory's name is: a base of 40 bytes gets 64
  // letters.
  std::string tooLong = base + std::string(104 - base.size(), 'a');
  ASSERT_EQ(tooLong.size(), 104u);
  TransportError error = sendError(AgentSocketClient(tooLong), "{}");
  EXPECT_EQ(error, TransportError::pathTooLong(tooLong));
  EXPECT_EQ(error.description(), "socket path too long: " + tooLong);

  std::string longest = base + std::string(103 - base.size(), 'b');
  testing::FakeEditor editor(longest, [](std::string_view) { return std::string("ok"); });
  EXPECT_EQ(AgentSocketClient(longest).send(R"({"id":1})"), "ok");
}

TEST(AgentSocketClient, NothingListeningIsNotRunningWithThePath) {
  TempDir dir;
  std::string missing = dir.file("agent.sock");
  TransportError error = sendError(AgentSocketClient(missing), "{}");
  EXPECT_EQ(error, TransportError::notRunning(missing));
  EXPECT_EQ(error.description(), "nothing is listening at " + missing);
  // A path that exists but isn't a socket must give the same kind of error as one that is missing.
  std::ofstream(dir.file("plain")) << "not a socket";
  EXPECT_EQ(sendError(AgentSocketClient(dir.file("plain")), "{}").kind(),
            TransportError::Kind::notRunning);
  // A notification expects no reply, yet a failed connection still has to be reported to the
  // caller.
  EXPECT_THROW(AgentSocketClient(missing).notify("{}"), TransportError);
}

// The reply arrives as 70 pieces of 1000 bytes, with short pauses after some of them so that it
// can't come in one read. What follows the first line feed must be dropped, and a request that
// already ends in a line feed must not get another.
TEST(AgentSocketClient, ReplyIsJoinedAcrossReadsAndCutAtItsFirstLineFeed) {
  TempDir dir;
  const std::string big(70'000, 'x');
  std::string received;
  RawPeer peer(dir.file("s"), [&](int fd) {
    received = testing::readRequestLine(fd);
    for (size_t at = 0; at < big.size(); at += 1000) {
      ::send(fd, big.data() + at, std::min<size_t>(1000, big.size() - at), MSG_NOSIGNAL);
      if (at % 20000 == 0) std::this_thread::sleep_for(2ms);
    }
    ::send(fd, "\nextra bytes\nmore\n", 18, MSG_NOSIGNAL);
  });
  EXPECT_EQ(AgentSocketClient(dir.file("s")).send("hello\n"), big);
  EXPECT_EQ(received, "hello");  // one line feed, not two
}

TEST(AgentSocketClient, PeerClosingBeforeALineFeedIsClosedBeforeResponse) {
  struct Case {
    const char* name;
    std::string written;
  };
  // Text without a final line feed counts as no reply at all: the partial one must not be returned
  // as if it were complete.
  const Case cases[] = {{"closes at once", ""}, {"never ends the line", "partial reply"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RawPeer peer(dir.file("s"), [&](int fd) {
      testing::readRequestLine(fd);
      ::send(fd, c.written.data(), c.written.size(), MSG_NOSIGNAL);
    });
    EXPECT_EQ(sendError(AgentSocketClient(dir.file("s")), "{}"),
              TransportError::closedBeforeResponse());
  }
}

TEST(AgentSocketClient, TimeOutEndsAWaitForAReplyThatNeverComes) {
  TempDir dir;
  std::atomic<bool> release{false};
  // Keeps the connection open and silent until `release` is set, so the client's own time limit is
  // the only thing that can end its wait.
  RawPeer peer(dir.file("s"), [&](int fd) {
    testing::readRequestLine(fd);
    while (!release) std::this_thread::sleep_for(5ms);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sendError(AgentSocketClient(dir.file("s"), 0.2), "{}"),
            TransportError::closedBeforeResponse());
  // The limit is 200 ms; asking for 150 leaves room for timer inaccuracy while still proving that
  // the client waited rather than failed at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  release = true;
}

TEST(AgentSocketClient, CallBuildsTheRequestAndRefusesRepliesThatAreNotObjects) {
  TempDir dir;
  std::string reply;
  // The handler reads `reply` by reference, so assigning to it changes what the next call gets.
  testing::FakeEditor editor(dir.file("s"), [&](std::string_view) { return reply; });
  AgentSocketClient client(dir.file("s"));

  reply = R"({"jsonrpc":"2.0","id":3,"result":{"ok":true}})";
  EXPECT_EQ(client.call("ping", Json::object(), 3), Json::parse(reply));
  client.call("tools/call", Json{{"name", "x"}}, 4);
  auto lines = editor.lines();
  ASSERT_EQ(lines.size(), 2u);
  // An empty params object is left out of the request altogether, while the second call shows that
  // one with content is sent.
  EXPECT_EQ(Json::parse(lines[0]), Json::parse(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"));
  EXPECT_EQ(Json::parse(lines[1]),
            Json::parse(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"x"}})"));

  // The first is valid JSON but not an object, the second isn't JSON; both must end in the same
  // error.
  for (const char* bad : {"[1]", "hello"}) {
    reply = bad;
    EXPECT_THROW(
        {
          try {
            client.call("ping", Json::object(), 1);
          } catch (const TransportError& error) {
            EXPECT_EQ(error, TransportError::malformedResponse());
            // Rethrown so that EXPECT_THROW sees it; the inner catch is there to compare the
            // error's value as well as its type.
            throw;
          }
        },
        TransportError);
  }
}

TEST(AgentSocketPath, DefaultSocketLivesInTheBundlesApplicationSupportFolder) {
  const char* saved = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer getenv returned. HOME belongs to the
  // whole process, so the test puts it back at the end, or unsets it if it wasn't set.
  std::string previous = saved ? saved : "";
  setenv("HOME", "/home/pemo", 1);
  EXPECT_EQ(AgentSocketPath::path("app.trevik.mac"),
            "/home/pemo/Library/Application Support/app.trevik.mac/agent.sock");
  if (saved) setenv("HOME", previous.c_str(), 1); else unsetenv("HOME");
}

TEST(AgentSocketServer, AnswersEachLineOfAConnectionInOrderAndSkipsEmptyLines) {
  TempDir dir;
  std::vector<long> counts;
  std::mutex countsLock;
  auto server = AgentSocketServer::start(
      dir.file("s"), "editor",
      [](std::string_view line) -> std::optional<std::string> {
        if (line == "quiet") return std::nullopt;
        return "re:" + std::string(line);
      },
      [&](long n) {
        std::lock_guard lock(countsLock);
        counts.push_back(n);
      });
  ASSERT_TRUE(server);
  AgentSocketClient client(dir.file("s"));
  // Two lines in one write, an empty line and a notification between them.
  EXPECT_EQ(client.send("one\n\nquiet\ntwo"), "re:one");

  // A raw connection is needed to see the whole output, because the client stops at the first
  // reply line.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, dir.file("s").c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(writeLine(fd, "a\n\nquiet\nb\n"));
  ::shutdown(fd, SHUT_WR);
  std::string all;
  char chunk[256];
  // Reads until the server closes the connection, which it does once it has answered the lines
  // sent before the shutdown. Four lines go in and two replies come out, as the empty line and
  // "quiet" give none.
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) all.append(chunk, n);
  ::close(fd);
  EXPECT_EQ(all, "re:a\nre:b\n");
  // Stopping the server first makes sure the last report has been made before the counts are read.
  server.reset();
  std::lock_guard lock(countsLock);
  // Two connections that each open and close give at least four reports. The values in between
  // aren't checked, because the first connection may still be closing when the second opens.
  ASSERT_GE(counts.size(), 4u);
  EXPECT_EQ(counts.front(), 1);
  EXPECT_EQ(counts.back(), 0);
}

TEST(AgentSocketServer, RefusesAPathALiveServerHoldsAndTakesOverAStaleSocket) {
  TempDir dir;
  const std::string path = dir.file("agent.sock");
  auto live = AgentSocketServer::start(path, "live", [](std::string_view) {
    return std::optional<std::string>(R"({"jsonrpc":"2.0","id":1,"result":{}})");
  });
  ASSERT_TRUE(live);
  // The refused start must leave the first server's socket in place, which the send that follows
  // confirms.
  EXPECT_FALSE(AgentSocketServer::start(path, "second", testing::editorReply));
  EXPECT_EQ(AgentSocketClient(path).send("{}"), R"({"jsonrpc":"2.0","id":1,"result":{}})");

  {
    // A socket file left behind by a server that is gone.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, dir.file("stale.sock").c_str(), sizeof address.sun_path - 1);
    // Binding creates the file and closing the descriptor doesn't remove it, so the path remains
    // with nobody listening.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  auto taken = AgentSocketServer::start(dir.file("stale.sock"), "taken", [](std::string_view) {
    return std::optional<std::string>("fresh");
  });
  ASSERT_TRUE(taken);
  EXPECT_EQ(AgentSocketClient(dir.file("stale.sock")).send("{}"), "fresh");
}

// Taking over a path is only for sockets: an ordinary file there makes the start fail and stays
// where it is.
TEST(AgentSocketServer, LeavesAFileThatIsNotASocketAlone) {
  TempDir dir;
  std::ofstream(dir.file("agent.sock")) << "user data";
  EXPECT_FALSE(AgentSocketServer::start(dir.file("agent.sock"), "x", testing::editorReply));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("agent.sock")));
}

TEST(AgentSocketServer, StopRemovesOnlyItsOwnSocketFile) {
  TempDir dir;
  const std::string path = dir.file("agent.sock");
  auto first = AgentSocketServer::start(path, "first", testing::editorReply);
  ASSERT_TRUE(first);
  first->stop();
  EXPECT_FALSE(std::filesystem::exists(path));

  auto replaced = AgentSocketServer::start(path, "old", testing::editorReply);
  ASSERT_TRUE(replaced);
  // Clears the path under the running server so that a second one can bind there. Both now hold
  // the same path, and a stop that went by the path alone would delete the newer server's socket.
  std::filesystem::remove(path);
  auto newer = AgentSocketServer::start(path, "new", [](std::string_view) {
    return std::optional<std::string>("newer");
  });
  ASSERT_TRUE(newer);
  replaced->stop();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(AgentSocketClient(path).send("{}"), "newer");
}

TEST(AgentSocketServer, RefusesALineLongerThanTheLimitWithoutALineFeed) {
  TempDir dir;
  std::atomic<int> handled{0};
  auto server = AgentSocketServer::start(dir.file("s"), "big", [&](std::string_view) {
    ++handled;
    return std::optional<std::string>("x");
  });
  ASSERT_TRUE(server);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, dir.file("s").c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string chunk(1 << 20, 'z');
  std::string reply;
  // Collects the reply while the main thread is still writing, and ends when the connection
  // closes. Joining it before `reply` is parsed makes a lock unnecessary.
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
  });
  // The limit is 32 chunks of 1 MiB, and the <= sends one more, 33 in all, to pass it. The loop
  // stops early if the server has already closed its end.
  for (size_t sent = 0; sent <= kMaxEditorLineBytes; sent += chunk.size())
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
  reader.join();
  ::close(fd);
  // The id is null because the line was never parsed, and -32700 is JSON-RPC's code for a parse
  // error. The handler must not have seen any of it.
  EXPECT_EQ(Json::parse(reply),
            Json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"line exceeds 33554432 bytes without a newline"}})"));
  EXPECT_EQ(handled, 0);
}

}  // namespace
}  // namespace mcp
