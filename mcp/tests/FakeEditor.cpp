/*
 * Provides the editor side of the socket for tests, well-behaved or raw, and the folder its socket
 * lives in. The fake editor records each line before passing it to its handler, and tests wait on
 * that record through a condition variable. The raw peer hands each accepted connection to a
 * function on a single thread, so connections are served strictly in turn.
 */
#include "FakeEditor.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace mcp::testing {

TempDir::TempDir() {
  // A writable array, because mkdtemp replaces the six X characters in place.
  char pattern[] = "/tmp/mcpXXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code reports failures through it, since an exception leaving a
  // destructor would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::optional<std::string> editorReply(std::string_view line) {
  auto request = jsonrpc::parse(line);
  // No reply is produced for unparsable lines and notifications, so a caller gets nothing back for
  // them.
  if (!request || request->isNotification()) return std::nullopt;
  if (request->method != "tools/call")
    return jsonrpc::error(request->replyId(), -32601, "editor has no method " + request->method);
  std::string name = request->params.value("name", "");
  Json arguments = request->params.value("arguments", Json::object());
  return jsonrpc::toolResult(request->replyId(), "editor ran " + name + " " + arguments.dump(),
                             false);
}

FakeEditor::FakeEditor(const std::string& socketPath, Handler handler)
    : handler_(std::move(handler)) {
  // The lock ends before the handler runs, so a slow handler holds up neither other connections
  // nor waitForLines, which sees a line before it is answered.
  server_ = AgentSocketServer::start(socketPath, "fake-editor", [this](std::string_view line) {
    {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    }
    arrived_.notify_all();
    return handler_(line);
  });
  if (!server_) throw std::runtime_error("fake editor could not listen at " + socketPath);
}

// The server goes first, since its callback uses the mutex, the list and the handler.
FakeEditor::~FakeEditor() { server_.reset(); }

std::vector<std::string> FakeEditor::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool FakeEditor::waitForLines(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
}

RawPeer::RawPeer(const std::string& socketPath, std::function<void(int fd)> serve) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0)
    throw std::runtime_error("raw peer could not listen at " + socketPath);
  thread_ = std::thread([this, serve = std::move(serve)] {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      serve(fd);
      ::close(fd);
    }
  });
}

// Shutting the listener down makes the blocked accept fail, which ends the loop. The descriptor is
// closed only after the join, so the thread cannot use a reused number. A serve function that
// never returns would block the join.
RawPeer::~RawPeer() {
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::string readRequestLine(int fd) {
  std::string received;
  char chunk[4096];
  while (received.find('\n') == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    received.append(chunk, static_cast<size_t>(n));
  }
  // If the connection ended without a line feed, find gives npos and the whole text is returned;
  // otherwise bytes after the first line feed are dropped.
  return received.substr(0, received.find('\n'));
}

}  // namespace mcp::testing
