#pragma once
// The worker's inbox between the input thread (which posts messages and handles cancels) and
// the main thread (which takes messages one at a time).
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "velmora/Worker/EventWriter.hpp"
#include "velmora/Worker/WorkerMessage.hpp"

namespace velmora {

class WorkerInbox {
 public:
  // The process-wide cancel flag's two writes; the inbox calls them with its lock held.
  struct CancelFlag {
    std::function<void()> cancel;
    std::function<void()> reset;
  };

  WorkerInbox(EventWriter& events, CancelFlag flag) : events_(events), flag_(std::move(flag)) {}

  // Input thread: a cancel of the running job sets the flag; a cancel with a text id removes
  // that id's queued jobs and reports them; anything else is queued.
  void post(WorkerMessage message);
  // Input thread: standard input has ended.
  void close();
  // Signal thread: the program is asked to end. The running job is cancelled, queued messages are
  // dropped, and next() gives none from now on.
  void stop();
  // Main thread: the next message, waiting for one; none once the input has ended and nothing
  // is queued. Taking a job with a text id resets the cancel flag and marks it running.
  std::optional<WorkerMessage> next();
  // Main thread: the running job has ended.
  void clearRunning();

  std::optional<std::string> running() const;
  std::size_t queued() const;

 private:
  EventWriter& events_;
  CancelFlag flag_;
  mutable std::mutex lock_;
  std::condition_variable cond_;
  std::deque<WorkerMessage> messages_;
  bool closed_ = false;
  bool stopped_ = false;
  std::optional<std::string> running_;
};

}  // namespace velmora
