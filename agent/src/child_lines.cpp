/*
 * Cuts the bytes of a pipe into lines for a callback. follow() starts the detached coroutine
 * read(), which holds a shared pointer and so keeps the object alive until reading ends. Pipe end,
 * a read error, stop() or a false from the callback lead to done_ and a wake-up of finish().
 */
#include "child_lines.hpp"

#include <fcntl.h>

#include <boost/asio/redirect_error.hpp>

namespace agent {
using namespace asio::experimental::awaitable_operators;

ChildLines::ChildLines(asio::any_io_executor ex, int fd, Line line)
    : stream_(ex, ::fcntl(fd, F_DUPFD_CLOEXEC, 0)), line_(std::move(line)) {}

std::shared_ptr<ChildLines> ChildLines::follow(asio::any_io_executor ex, int fd, Line line) {
  std::shared_ptr<ChildLines> lines(new ChildLines(ex, fd, std::move(line)));
  asio::co_spawn(ex, read(lines), asio::detached);
  return lines;
}

awaitable<void> ChildLines::read(std::shared_ptr<ChildLines> self) {
  std::string pending;
  char buf[8192];
  bool going = true;
  auto hand_on = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    going = self->line_(line);
  };
  while (going) {
    boost::system::error_code ec;
    size_t n = co_await self->stream_.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    pending.append(buf, n);
    size_t start = 0;
    for (size_t nl; going && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      hand_on(pending.substr(start, nl - start));
    pending.erase(0, start);
    // No line feed is left here, so this bounds the memory held for an endless line.
    while (going && pending.size() >= kLongest) {
      hand_on(pending.substr(0, kLongest));
      pending.erase(0, kLongest);
    }
  }
  if (going && !pending.empty()) hand_on(std::move(pending));
  self->done_ = true;
  self->finished_.notify_all();
}

awaitable<void> ChildLines::finish(Duration limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // Looks at done_ again after 50 ms at the latest, even without a signal.
  while (!done_ && std::chrono::steady_clock::now() < until)
    co_await (finished_.wait() || sleep_for(std::min<Duration>(50ms, until - std::chrono::steady_clock::now())));
  stop();
}

// The cancelled read fails with an error, so read() may still hand on an unfinished line before it
// sets done_.
void ChildLines::stop() {
  boost::system::error_code ec;
  stream_.cancel(ec);
}

}  // namespace agent
