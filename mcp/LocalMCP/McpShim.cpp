/*
 * Serves a stream of JSON-RPC lines. run() reads on one thread and hands each notification to a
 * NotificationQueue and each other non-empty line, unreadable ones included, to a thread of its
 * own. There answer() tries local_, then the editor's socket, then unreachable_. Replies therefore
 * come out in the order they are ready, not the order asked, and a client has to match them by id.
 * At the end of input the request threads are waited for first, then the notifications are
 * drained.
 */
#include "mcp/LocalMCP/McpShim.hpp"

#include "mcp/LocalMCP/AgentSocketClient.hpp"
#include "mcp/LocalMCP/LineReader.hpp"
#include "Support/Utf8Text.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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

// Forwards notifications one at a time in the order posted, on a thread of its own (or on the
// poster's, when no thread can be had), and tells how many have been delivered.
class NotificationQueue {
 public:
  explicit NotificationQueue(std::function<void(const std::string&)> forward)
      : forward_(std::move(forward)) {
    try {
      // Started in the constructor's body, when the members declared after forward_ are ready for
      // serve() to use.
      thread_ = std::thread([this] { serve(); });
    } catch (const std::system_error&) {
      inline_ = true;
    }
  }
  ~NotificationQueue() { drain(); }

  void post(std::string line) {
    if (inline_) {
      // With no thread the poster delivers at once, so posted_ and delivered_ move together and
      // waitDelivered() has nothing to wait for.
      forward_(line);
      std::lock_guard lock(mutex_);
      ++posted_;
      ++delivered_;
      return;
    }
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(line));
    ++posted_;
    changed_.notify_all();
  }
  uint64_t posted() {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  void waitDelivered(uint64_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return delivered_ >= count; });
  }
  // Waits until every notification posted is delivered, then ends the thread.
  void drain() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    // drain() runs from run() and again from the destructor; the test skips the second join, which
    // would throw.
    if (thread_.joinable()) thread_.join();
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      // Stopping ends the loop only once the queue is empty, so lines posted before drain() still
      // go out.
      if (queue_.empty()) return;
      std::string line = std::move(queue_.front());
      queue_.pop_front();
      // Unlocked while forwarding, so that post() doesn't wait on the editor.
      lock.unlock();
      forward_(line);
      lock.lock();
      // Counted even when the line was undeliverable, since McpShim::forward() swallows the
      // TransportError; otherwise requests waiting for this count would hang.
      ++delivered_;
      changed_.notify_all();
    }
  }

  std::function<void(const std::string&)> forward_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  uint64_t posted_ = 0, delivered_ = 0;
  bool stopping_ = false, inline_ = false;
  std::thread thread_;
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
  auto outputLock = std::make_shared<std::mutex>();
  Write write = [outputLock](std::string_view line) {
    // One lock spans the whole line, which writeToStdout may send in several writes; without it
    // two replies could interleave.
    std::lock_guard lock(*outputLock);
    writeToStdout(line);
  };
  const std::string tooLong = jsonrpc::error(nullptr, jsonrpc::kParseError, "parse error") + "\n";
  LineReader reader(STDIN_FILENO, kMaxLineBytes, [&] { write(tooLong); });
  run([&] { return reader.next(); }, write);
}

void McpShim::run(const NextLine& nextLine, const Write& write) const {
  // Held by shared pointers because a detached thread can still be inside leave() when wait()
  // returns and run() ends.
  auto group = std::make_shared<WaitGroup>();
  auto notifications = std::make_shared<NotificationQueue>([this](const std::string& line) { forward(line); });
  while (auto raw = nextLine()) {
    // The repaired text is both parsed and relayed, so the bridge and the editor judge the same
    // message.
    std::string line = support::repairUtf8(*raw);
    if (line.empty()) continue;
    auto request = jsonrpc::parse(line);
    if (request && request->isNotification()) {
      notifications->post(std::move(line));
      continue;
    }
    // Taken on the reading thread: with three notifications read so far, the request waits for
    // delivered_ to reach 3, and a fourth read later doesn't hold it up.
    const uint64_t before = notifications->posted();
    auto work = [this, group, notifications, before, write, line = std::move(line),
                 request = std::move(request)] {
      if (auto reply = answer(line, request, [&] { notifications->waitDelivered(before); }))
        write(*reply + "\n");
      group->leave();
    };
    // Counted before the thread starts; counted inside it, wait() could see zero while a request
    // was still starting.
    group->enter();
    try {
      std::thread(work).detach();
    } catch (const std::system_error&) {
      work();  // no thread to be had: answer here rather than drop the request
    }
  }
  // The detached threads use `this`, so run() must not return before they have answered.
  group->wait();
  notifications->drain();
}

std::optional<std::string> McpShim::handle(std::string_view line) const {
  if (line.empty()) return std::nullopt;
  return answer(line, jsonrpc::parse(line));
}

std::optional<std::string> McpShim::answer(std::string_view line,
                                           const std::optional<JsonRpcRequest>& request,
                                           const std::function<void()>& beforeRelay) const {
  if (!request) return jsonrpc::error(nullptr, jsonrpc::kParseError, "parse error");
  if (request->isNotification()) {
    forward(line);
    return std::nullopt;
  }
  // A local answer comes first, so it waits neither for the editor nor for earlier notifications.
  if (auto reply = local_(*request)) return reply;
  if (beforeRelay) beforeRelay();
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
