/*
 * Drives the bridge loop inside the test process, with functions in place of standard input and
 * output, against fake, raw, silent or absent editors, and then checks the line reader on real
 * pipes. Requests may be relayed side by side, so replies can arrive in any order and tests look
 * them up by id. The loop returns only when input has ended and pending replies are written, which
 * is why results are examined after it.
 */
#include "FakeEditor.hpp"
#include "mcp/LocalMCP/AgentSocketClient.hpp"
#include "mcp/LocalMCP/CommandLine.hpp"
#include "mcp/LocalMCP/LineReader.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <thread>

#include <atomic>
#include <deque>
#include <mutex>

namespace mcp {
namespace {

using testing::FakeEditor;
using testing::TempDir;
using namespace std::chrono_literals;

const std::string kNotRunning = TrevikTools::notRunningMessage;

// Feeds the loop a fixed list of lines and collects the reply lines it writes.
struct Session {
  std::vector<std::string> replies;
  // Guards replies while the loop writes, since reply callbacks may overlap. byId reads without it
  // and is therefore meant for use after run has returned.
  std::mutex lock;

  void run(const McpShim& shim, std::vector<std::string> lines) {
    std::deque<std::string> queue(lines.begin(), lines.end());
    shim.run(
        [&]() -> std::optional<std::string> {
          // An empty queue stands for the end of standard input.
          if (queue.empty()) return std::nullopt;
          std::string line = queue.front();
          queue.pop_front();
          return line;
        },
        [&](std::string_view line) {
          std::lock_guard guard(lock);
          replies.emplace_back(line);
        });
  }
  // The reply whose id equals `id`, parsed.
  Json byId(const Json& id) {
    for (const auto& line : replies) {
      // Parsing without exceptions lets the search pass over reply lines that are not JSON.
      Json reply = Json::parse(line, nullptr, false);
      if (reply.is_object() && reply.contains("id") && reply["id"] == id) return reply;
    }
    // Indexing a null Json gives null again, so a missing reply shows as a failed comparison
    // rather than an exception.
    return nullptr;
  }
};

TEST(McpShim, AnswersLocallyRelaysTheRestUnchangedAndRefusesUnparsableLines) {
  TempDir dir;
  FakeEditor editor(dir.file("agent.sock"));
  McpShim shim = makeBridge(dir.file("agent.sock"), "trevik-mac", {});
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"vantric_edit","arguments":{"ops":[],"label":"x"}}})";
  const std::string noMethod = R"({"jsonrpc":"2.0","id":3})";
  Session session;
  // Seven lines give six replies: the empty line is skipped, the blanks, "[1]" and the batch each
  // get a parse error, the ping is answered locally and the last two are relayed.
  session.run(shim, {"", "   ", "[1]", R"([{"jsonrpc":"2.0","id":9,"method":"ping"}])",
                     R"({"jsonrpc":"2.0","id":null,"method":"ping"})", call, noMethod});

  ASSERT_EQ(session.replies.size(), 6u);
  for (const auto& line : session.replies) EXPECT_EQ(line.back(), '\n');
  int parseErrors = 0;
  for (const auto& line : session.replies)
    if (Json::parse(line) == Json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"))
      ++parseErrors;
  EXPECT_EQ(parseErrors, 3);
  // A null id is still an id, so this ping is a request and gets a reply. The raw text is
  // compared, including the line feed.
  EXPECT_TRUE(std::count(session.replies.begin(), session.replies.end(),
                         std::string(R"({"id":null,"jsonrpc":"2.0","result":{}})") + "\n") == 1);
  // The editor saw exactly the relayed lines, byte for byte, and nothing the bridge answered.
  auto lines = editor.lines();
  // Relayed requests may reach the editor in either order, so both sides are compared sorted; the
  // call with id 2 sorts before id 3.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{call, noMethod}));
  // The arguments were sent with ops first. They appear sorted here because the fake editor parses
  // and prints them again, not because the bridge changed the line.
  EXPECT_EQ(session.byId(2)["result"]["content"][0]["text"],
            R"(editor ran vantric_edit {"label":"x","ops":[]})");
  EXPECT_EQ(session.byId(3)["error"]["code"], -32601);
}

TEST(McpShim, EditorReplyLineIsWrittenUnchangedEvenWhenEmptyOrWithAnotherId) {
  TempDir dir;
  // The handler reads this by reference. It is changed only between sessions, when the previous
  // run has already returned with its reply.
  std::string reply;
  FakeEditor editor(dir.file("s"), [&](std::string_view) { return reply; });
  McpShim shim = makeBridge(dir.file("s"), "trevik-mac", {});
  // The first reply has unusual spacing and id 99 for a request with id 1, so parsing and
  // rewriting it would show. The empty one must still be written, as a lone line feed.
  for (std::string r : {std::string(R"({"id" : 99, "result" : "odd spacing"})"), std::string()}) {
    reply = r;
    Session session;
    session.run(shim, {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t"}})"});
    EXPECT_EQ(session.replies, std::vector<std::string>{r + "\n"});
  }
}

TEST(McpShim, AbsentEditorGivesTheNotRunningReplyAndNotificationsStaySilent) {
  TempDir dir;
  McpShim shim = makeBridge(dir.file("nobody.sock"), "trevik-mac", {});
  Session session;
  // The form of the failure follows the method: a tools/call gets a normal result with isError
  // set, other requests get error -32000, and the notification gets nothing.
  session.run(shim, {R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"vantric_edit"}})",
                     R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})",
                     R"({"jsonrpc":"2.0","method":"notifications/initialized"})"});
  ASSERT_EQ(session.replies.size(), 2u);
  EXPECT_EQ(session.byId("c"),
            Json::parse(R"({"jsonrpc":"2.0","id":"c","result":{"content":[{"type":"text","text":")" +
                        kNotRunning + R"("}],"isError":true}})"));
  EXPECT_EQ(session.byId(5), Json::parse(R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":")" +
                                         kNotRunning + R"("}})"));
}

TEST(McpShim, NotificationsReachTheEditorInOrderAndBeforeLaterLines) {
  TempDir dir;
  std::vector<std::string> received;
  std::mutex lock;
  // Serves one connection at a time, so arrival order is connection order.
  testing::RawPeer peer(dir.file("s"), [&](int fd) {
    std::string line = testing::readRequestLine(fd);
    {
      std::lock_guard guard(lock);
      received.push_back(line);
    }
    // Only the request is answered. For a notification the connection simply closes when this
    // function returns.
    if (line.find("\"id\"") != std::string::npos) writeLine(fd, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  });
  McpShim shim = makeBridge(dir.file("s"), "trevik-mac", {});
  Session session;
  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i)
    lines.push_back(R"({"jsonrpc":"2.0","method":"notifications/n","params":{"i":)" +
                    std::to_string(i) + "}}");
  lines.push_back(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"}})");
  session.run(shim, lines);
  // Reading this without the lock works because the request comes last: its reply is sent after
  // its line was recorded, and run has waited for that reply.
  EXPECT_EQ(received, lines);
  EXPECT_EQ(session.replies.size(), 1u);
}

TEST(McpShim, SlowReplyDoesNotHoldUpALaterRequestAndEndOfInputWaitsForIt) {
  TempDir dir;
  FakeEditor editor(dir.file("s"), [](std::string_view line) {
    auto request = jsonrpc::parse(line);
    // Only the first request is delayed, so the second can overtake it if the two are relayed
    // independently.
    if (request->replyId() == 1) std::this_thread::sleep_for(400ms);
    return jsonrpc::result(request->replyId(), Json::object());
  });
  McpShim shim = makeBridge(dir.file("s"), "trevik-mac", {});
  Session session;
  auto start = std::chrono::steady_clock::now();
  session.run(shim, {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})",
                     R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"fast"}})"});
  // Passing 350 ms proves that run waited for the slow reply after its input had ended; the 50 ms
  // below the delay are slack for timers.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  ASSERT_EQ(session.replies.size(), 2u);
  EXPECT_EQ(Json::parse(session.replies[0])["id"], 2);
  EXPECT_EQ(Json::parse(session.replies[1])["id"], 1);
}

TEST(McpShim, EditorThatNeverAnswersTimesOutWithTheNotRunningReply) {
  TempDir dir;
  // Declared before the editor so that it outlives the handlers that poll it.
  std::atomic<bool> release{false};
  FakeEditor editor(dir.file("s"), [&](std::string_view) -> std::optional<std::string> {
    while (!release) std::this_thread::sleep_for(5ms);
    return std::nullopt;
  });
  // The last argument shortens the wait for a reply, so the test need not sit through the default.
  McpShim shim = makeBridge(dir.file("s"), "trevik-mac", {}, 0.3);
  Session session;
  session.run(shim, {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"library_wait"}})",
                     R"({"jsonrpc":"2.0","method":"notifications/cancelled"})"});
  // Both lines went unanswered by the editor, but only the request produces a line; a notification
  // that times out stays silent.
  ASSERT_EQ(session.replies.size(), 1u);
  EXPECT_EQ(session.byId(4)["result"]["content"][0]["text"], kNotRunning);
  EXPECT_EQ(session.byId(4)["result"]["isError"], true);
  // Handlers may still be polling at this point. They have to be let go before the editor is
  // destroyed at the end of the scope.
  release = true;
}

TEST(McpShim, InvalidUtf8IsRepairedBeforeItReachesTheEditor) {
  TempDir dir;
  FakeEditor editor(dir.file("s"));
  McpShim shim = makeBridge(dir.file("s"), "trevik-mac", {});
  Session session;
  // The two bytes of the accented letter are valid and must survive, while the lone FF turns into
  // the three bytes EF BF BD.
  session.run(shim, {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":"
                     "{\"name\":\"t\",\"arguments\":{\"s\":\"caf\xC3\xA9 \xFF\"}}}"});
  ASSERT_EQ(editor.lines().size(), 1u);
  EXPECT_NE(editor.lines()[0].find("caf\xC3\xA9 \xEF\xBF\xBD"), std::string::npos);
}

TEST(McpShim, IdOrParamsNestedAHundredThousandDeepGetTheParseErrorAndTheLoopGoesOn) {
  TempDir dir;
  FakeEditor editor(dir.file("s"));
  McpShim shim = makeBridge(dir.file("s"), "trevik-mac", {});
  const std::string open(100000, '['), close(100000, ']');
  Session session;
  // Nesting this deep is refused as unparsable, so even the notification gets the parse error with
  // a null id, and none of the three lines is relayed. The ping behind them shows that the loop is
  // still alive.
  session.run(shim, {R"({"jsonrpc":"2.0","id":)" + open + close + R"(,"method":"ping"})",
                     R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"a":)" + open + close + "}}",
                     R"({"jsonrpc":"2.0","method":"notifications/n","params":{"a":)" + open + close + "}}",
                     R"({"jsonrpc":"2.0","id":2,"method":"ping"})"});
  ASSERT_EQ(session.replies.size(), 4u);
  const Json parseError = Json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})");
  EXPECT_EQ(std::count_if(session.replies.begin(), session.replies.end(),
                          [&](const std::string& line) { return Json::parse(line) == parseError; }),
            3);
  EXPECT_EQ(session.byId(2)["result"], Json::object());
  EXPECT_TRUE(editor.lines().empty());
}

TEST(McpShim, ReadingGoesOnWhileANotificationCannotReachTheEditor) {
  TempDir dir;
  const std::string path = dir.file("s");
  // A listener that never accepts: with a backlog of 0, the second connection waits.
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed, so the copied path stays terminated; the temporary folder keeps it
  // short enough to fit.
  std::memcpy(address.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  McpShim shim = makeBridge(path, "trevik-mac", {});
  // This one mutex covers lines, more and replies, and the condition variable announces both a new
  // reply and the end of input.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> replies;
  bool more = true;
  std::deque<std::string> lines;
  for (int i = 0; i < 3; ++i) lines.push_back(R"({"jsonrpc":"2.0","method":"notifications/n"})");
  // The ping needs no editor, so its reply arrives only if the loop kept reading past the
  // notifications that are stuck.
  lines.push_back(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  std::thread loop([&] {
    shim.run(
        [&]() -> std::optional<std::string> {
          std::unique_lock hold(lock);
          // After the ping the input stays open without a line, so the reply has to come while the
          // loop is still running and not as part of its shutdown.
          changed.wait(hold, [&] { return !lines.empty() || !more; });
          if (lines.empty()) return std::nullopt;
          std::string line = lines.front();
          lines.pop_front();
          return line;
        },
        [&](std::string_view line) {
          std::lock_guard hold(lock);
          replies.emplace_back(line);
          changed.notify_all();
        });
  });
  {
    std::unique_lock hold(lock);
    // An EXPECT rather than an ASSERT, because returning here would skip the join below and leave
    // a running thread behind.
    EXPECT_TRUE(changed.wait_for(hold, 5s, [&] { return !replies.empty(); }));
    more = false;
    changed.notify_all();
  }
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  // The join has to follow the closing of the listener, which ends the connections waiting on it
  // and so lets run finish.
  loop.join();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(Json::parse(replies[0])["id"], 7);
}

TEST(LineReader, ALineOverTheLimitIsDroppedAndReportedAndReadingGoesOn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The input is larger than a pipe usually holds, so the write blocks until the reader drains it
  // and needs its own thread.
  std::thread writer([&] {
    // With a limit of 100, the 100 y characters are just allowed, while the 200000 x and the 101 z
    // are dropped. The z line has no line feed, so the limit also applies to an open last line,
    // and the count ends at two.
    const std::string input = "short\n" + std::string(200000, 'x') + "\r\nafter\n" +
                              std::string(100, 'y') + "\n" + std::string(101, 'z');
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
  });
  int overlong = 0;
  LineReader reader(fds[0], 100, [&] { ++overlong; });
  std::vector<std::string> lines;
  while (auto line = reader.next()) lines.push_back(*line);
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(lines, (std::vector<std::string>{"short", "after", std::string(100, 'y')}));
  EXPECT_EQ(overlong, 2);
}

TEST(LineReader, SplitsOnLineFeedsDropsCarriageReturnsAndKeepsALastOpenLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Only a carriage return directly before a line feed is removed, so "c\rd" keeps its own. The
  // two empty lines are returned as lines; skipping them is left to the caller.
  const std::string input = "a\r\nb\n\n\r\nc\rd\nlast";
  // This short input fits into the pipe, so no thread is needed. The write end must be closed
  // before reading, or the reader would wait for more after "last".
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  LineReader reader(fds[0]);
  std::vector<std::string> lines;
  while (auto line = reader.next()) lines.push_back(*line);
  ::close(fds[0]);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "", "c\rd", "last"}));
}

}  // namespace
}  // namespace mcp
