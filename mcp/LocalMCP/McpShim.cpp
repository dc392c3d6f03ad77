#include "mcp/LocalMCP/McpShim.hpp"

#include "mcp/LocalMCP/AgentSocketClient.hpp"
#include "mcp/LocalMCP/LineReader.hpp"
#include "Support/Utf8Text.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace mcp {
namespace {

// Counts running request threads so that the end of input can wait for them.
class WaitGroup {
 public:
  void enter() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  long running_ = 0;
};

void writeToStdout(std::string_view bytes) {
  const char* data = bytes.data();
  size_t size = bytes.size();
  while (size > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reply is lost, nothing else
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

McpShim::McpShim(std::string socketPath, Local local, Unreachable unreachable,
                 double relayTimeoutSeconds)
    : socketPath_(std::move(socketPath)), local_(std::move(local)),
      unreachable_(std::move(unreachable)), relayTimeout_(relayTimeoutSeconds) {}

void McpShim::run() const {
  LineReader reader(STDIN_FILENO);
  auto outputLock = std::make_shared<std::mutex>();
  run([&] { return reader.next(); },
      [outputLock](std::string_view line) {
        std::lock_guard lock(*outputLock);
        writeToStdout(line);
      });
}

void McpShim::run(const NextLine& nextLine, const Write& write) const {
  auto group = std::make_shared<WaitGroup>();
  while (auto raw = nextLine()) {
    std::string line = support::repairUtf8(*raw);
    if (line.empty()) continue;
    auto request = jsonrpc::parse(line);
    if (request && request->isNotification()) {
      forward(line);  // on this thread, so notifications keep their order
      continue;
    }
    auto work = [this, group, write, line = std::move(line), request = std::move(request)] {
      if (auto reply = answer(line, request)) write(*reply + "\n");
      group->leave();
    };
    group->enter();
    try {
      std::thread(work).detach();
    } catch (const std::system_error&) {
      work();  // no thread to be had: answer here rather than drop the request
    }
  }
  group->wait();
}

std::optional<std::string> McpShim::handle(std::string_view line) const {
  if (line.empty()) return std::nullopt;
  return answer(line, jsonrpc::parse(line));
}

std::optional<std::string> McpShim::answer(std::string_view line,
                                           const std::optional<JsonRpcRequest>& request) const {
  if (!request) return jsonrpc::error(nullptr, jsonrpc::kParseError, "parse error");
  if (request->isNotification()) {
    forward(line);
    return std::nullopt;
  }
  if (auto reply = local_(*request)) return reply;
  try {
    return AgentSocketClient(socketPath_, relayTimeout_).send(line);
  } catch (const TransportError& error) {
    return unreachable_(*request, error);
  }
}

void McpShim::forward(std::string_view line) const {
  try {
    AgentSocketClient(socketPath_, relayTimeout_).notify(line);
  } catch (const TransportError&) {
    // An undeliverable notification is dropped without a trace.
  }
}

}  // namespace mcp
