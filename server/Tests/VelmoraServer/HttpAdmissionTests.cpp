/*
 * Tests what the server decides before it does any real work for a request: the token, the host
 * name, the body limit, the pace of failed logins and the supply of descriptors. Raw sockets are
 * used where a normal client would hide the effect, as with an answer that arrives during an
 * upload or connections that stay silent. Memory and processor use are read from /proc of the
 * server process, so those tests need Linux. The login test runs the router's coroutines on a
 * local io_context without any server.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <thread>

#include "ServerHarness.hpp"
#include "VelmoraServer/Auth.hpp"
#include "VelmoraServer/HostGuard.hpp"

using namespace harness;
using server::HostGuard;

namespace {

// Opens an IPv4 connection to the loopback address. The caller owns the descriptor and must close
// it; on failure the result is -1.
int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a head announcing `bytes` of body and then the body from one small buffer while
// another thread reads the answer; returns the answer's status line.
std::string streamUpload(uint16_t port, const std::string& target, size_t bytes, const std::string& extraHeaders = "") {
  int fd = connectTo(port);
  if (fd < 0) return "";
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: application/octet-stream\r\n" + extraHeaders +
                     "Content-Length: " + std::to_string(bytes) + "\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string answer;
  // Reading has to go on beside the sending, because a refusal can arrive long before the body is
  // finished. The thread stops at the first line end or when the connection ends.
  std::thread reader([&] {
    char chunk[4096];
    ssize_t got;
    while (answer.find("\r\n") == std::string::npos && (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, got);
  });
  // One block of 1 MiB is sent again and again, so an upload of hundreds of megabytes costs the
  // test itself little memory.
  const std::string block(1 << 20, '\0');
  for (size_t sent = 0; sent < bytes;) {
    // MSG_NOSIGNAL turns a closed connection into an error return; the SIGPIPE raised otherwise
    // would end the test process. Such an error just ends the sending, since a server that refuses
    // early may well close.
    ssize_t put = ::send(fd, block.data(), std::min(block.size(), bytes - sent), MSG_NOSIGNAL);
    if (put <= 0) break;
    sent += static_cast<size_t>(put);
  }
  ::shutdown(fd, SHUT_WR);
  // The answer belongs to the reader until this join, and the descriptor may not be closed while
  // it is still receiving.
  reader.join();
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// For a line such as "VmHWM:    5120 kB" the conversion skips the blanks and stops at the unit,
// giving 5120. A missing key or process gives -1.
long statusKilobytes(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// User and system time of a process, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The process name stands in brackets and may itself contain blanks or brackets, so counting
  // starts behind the last closing one. The first field read there is number 3, which is why the
  // loop begins at 3 to find 14 and 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long user = 0, system = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) user = std::stol(field);
    if (i == 15) system = std::stol(field);
  }
  return user + system;
}

// The body is taken by value so that the coroutine owns it while suspended; the router is a
// reference and must outlive the run.
server::Task<unsigned> postLogin(const server::Router& router, std::string body) {
  server::Request request(http::verb::post, "/login", 11);
  request.body() = std::move(body);
  auto context = server::Router::contextFor(request);
  auto response = co_await router.handle(request, context);
  co_return response.result_int();
}

}  // namespace

TEST(HttpAdmission, RefusedUploadsAreAnsweredFromTheirHeadWithoutTheirBody) {
  Server server({"--token", "s3cret"});
  pid_t pid = server.child().pid();
  // This is the peak figure, which does not sink again, so the difference later on catches even a
  // short-lived buffer.
  long idle = statusKilobytes(pid, "VmHWM");
  ASSERT_GT(idle, 0);
  std::vector<std::string> answers(3);
  std::vector<std::thread> uploads;
  for (auto& answer : answers) {
    // Each thread writes to its own element of a vector that no longer grows, so no lock is
    // needed.
    uploads.emplace_back([&] { answer = streamUpload(server.port(), "/api/files?name=a.png", 200u << 20); });
  }
  for (auto& upload : uploads) upload.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, "HTTP/1.1 401 Unauthorized");
  // Three bodies of 200 MiB are announced, 600 MiB together, while the peak may rise by less than
  // 16 MiB. Buffering even one of them would fail.
  EXPECT_LT(statusKilobytes(pid, "VmHWM") - idle, 16 * 1024) << "kB of peak resident memory over the idle figure";

  // An admitted request still meets the body limits; a refused one is refused first.
  EXPECT_EQ(streamUpload(server.port(), "/api/files?name=a.png", (256u << 20) + 1, "Authorization: Bearer s3cret\r\n"),
            "HTTP/1.1 413 Payload Too Large");
  // One byte over 32 MiB but without a token: the answer is 401 and not 413, so the token is
  // checked ahead of the size.
  EXPECT_EQ(streamUpload(server.port(), "/api/jobs", (32u << 20) + 1), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(get(server.port(), "/api/status", {{"Authorization", "Bearer s3cret"}}).status, 200);
}

TEST(HostGuard, AllowsAddressesLocalhostAndTheConfiguredHostOnly) {
  struct Case {
    const char* host;
    const char* configured;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8188", "127.0.0.1", true},     {"localhost:8188", "127.0.0.1", true},
      {"LocalHost", "127.0.0.1", true},          {"[::1]:8188", "127.0.0.1", true},
      {"192.168.1.20:8188", "0.0.0.0", true},    {"evil.test:8188", "127.0.0.1", false},
      {"evil.test", "0.0.0.0", false},           {"render.lan:8188", "render.lan", true},
      {"RENDER.lan", "render.lan", true},        {"render.lan.evil.test", "render.lan", false},
      {"localhost.evil.test:8188", "localhost", false}, {"", "127.0.0.1", false},
  };
  // The table shows that the port is ignored, that case does not matter and that names are
  // compared whole: render.lan.evil.test is refused although it starts with the configured name.
  // Numeric addresses pass whatever is configured, and an empty host does not.
  for (const auto& c : cases) EXPECT_EQ(HostGuard::allowed(c.host, c.configured), c.allowed) << c.host;
}

TEST(HttpAdmission, WithoutATokenOnlyTheServersOwnHostNamesAreServed) {
  Server open;
  auto port = std::to_string(open.port());
  for (const auto& host : {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port}) {
    EXPECT_EQ(get(open.port(), "/api/status", {{"Host", host}}).status, 200) << host;
  }
  auto refused = get(open.port(), "/api/status", {{"Host", "rebind.evil.test:" + port}, {"Origin", "http://rebind.evil.test:" + port}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(*refused.json().get("error")->asString(), "request for another host refused (Host rebind.evil.test:" + port + ")");
  // The token is the protection of a server that has one: any name reaches it.
  Server guarded({"--token", "s3cret"});
  EXPECT_EQ(get(guarded.port(), "/api/status", {{"Host", "render.example"}, {"Authorization", "Bearer s3cret"}}).status, 200);
}

TEST(Login, FailedLoginsAreAnsweredOneDelayApartWhoeverSendsThem) {
  server::Router router;
  const auto delay = std::chrono::milliseconds(50);
  server::Login::add(router, "right", server::Auth::newSessionKey(), delay);
  asio::io_context io;
  auto started = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> wrong;
  std::optional<std::chrono::steady_clock::duration> right;
  // The wrong attempts are started before the right one, so they are first in line. Everything
  // runs on the thread that calls io.run(), so the callbacks share their variables without a lock.
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(io, postLogin(router, "token=guess" + std::to_string(i)), [&](std::exception_ptr, unsigned status) {
      EXPECT_EQ(status, 401u);
      wrong.push_back(std::chrono::steady_clock::now() - started);
    });
  }
  asio::co_spawn(io, postLogin(router, "token=right"), [&](std::exception_ptr, unsigned status) {
    EXPECT_EQ(status, 303u);
    right = std::chrono::steady_clock::now() - started;
  });
  io.run();
  ASSERT_EQ(wrong.size(), 20u);
  ASSERT_TRUE(right);
  // The right token must not wait behind the failures: it is answered before even the first of
  // them.
  EXPECT_LT(*right, wrong.front());
  // Twenty failures at 50 ms each take at least 1000 ms when they are spaced one behind the other.
  // Delays running side by side would all end after about 50 ms.
  EXPECT_GE(wrong.back(), delay * 20);
}

TEST(HttpAdmission, OutOfDescriptorsTheListenerWaitsAndServesAgainLater) {
  // The server runs under prlimit with at most 64 open descriptors, fewer than the 120 connections
  // opened below.
  Server server({}, {}, {"prlimit", "--nofile=64"});
  pid_t pid = server.child().pid();
  std::vector<int> idle;
  for (int i = 0; i < 120; ++i) {
    // The kernel completes connections into the listen backlog before the server accepts them, so
    // connecting can succeed even when the server has no descriptor left.
    int fd = connectTo(server.port());
    if (fd >= 0) idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long before = cpuTicks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long spent = cpuTicks(pid) - before;
  // A listener that retries at once burns a whole core: about 100 ticks a second.
  EXPECT_LT(spent, 25) << "clock ticks in one second";
  // Closing the idle connections lets the server release its descriptors, after which the listener
  // has to recover by itself.
  for (int fd : idle) ::close(fd);
  Answer again;
  // Up to 50 attempts with 100 ms after each failed one, because the first connections may still
  // break while the server catches up.
  for (int attempt = 0; attempt < 50 && again.status != 200; ++attempt) {
    try {
      again = get(server.port(), "/prompt");
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_EQ(again.status, 200);
  std::string err;
  // The server is stopped first so that its end of the pipe closes; the loop below reads until end
  // of file.
  server.stop();
  char chunk[4096];
  for (ssize_t got; (got = ::read(server.child().stderrFd(), chunk, sizeof chunk)) > 0;) err.append(chunk, got);
  EXPECT_NE(err.find("velmora-server: cannot accept connections (Too many open files); retrying\n"), std::string::npos) << err;
}
