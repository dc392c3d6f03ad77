#pragma once
// The lines a child process writes to one of its pipes, read on the agent's event loop until the
// pipe ends: the model hub program's output, and what the local backend says on its way out.
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "async.hpp"

namespace agent {

class ChildLines {
 public:
  // Gets each line without its end (a carriage return before the line feed is dropped); false
  // ends the reading. A line longer than kLongest is handed on in pieces of that length.
  using Line = std::function<bool(std::string&)>;
  static constexpr size_t kLongest = 64 << 10;

  // Reads a duplicate of `fd`, so the caller may close its own.
  static std::shared_ptr<ChildLines> follow(asio::any_io_executor ex, int fd, Line line);
  ChildLines(const ChildLines&) = delete;
  ChildLines& operator=(const ChildLines&) = delete;

  bool done() const { return done_; }
  // Waits for the end of the pipe, but no longer than `limit`: a grandchild that keeps the pipe
  // open must not hold up its reader's owner. Then stops the reading.
  awaitable<void> finish(Duration limit);
  void stop();

 private:
  ChildLines(asio::any_io_executor ex, int fd, Line line);
  static awaitable<void> read(std::shared_ptr<ChildLines> self);

  asio::posix::stream_descriptor stream_;
  Line line_;
  bool done_ = false;
  Signal finished_;
};

}  // namespace agent
