#pragma once
// Restartable worker tasks: a name, a factory that starts the task, and the task's handle.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>

#include "async.hpp"

namespace agent {

// A running task: whether it ended and how, and a way to abort it.
class Task {
 public:
  struct State {
    bool done = false;
    bool panicked = false;
    std::string failure;
    Signal ended;
    asio::cancellation_signal cancel;
  };
  static Task spawn(asio::any_io_executor ex, std::function<awaitable<void>()> body);
  bool done() const { return state_->done; }
  bool panicked() const { return state_->panicked; }
  const std::string& failure() const { return state_->failure; }
  awaitable<void> wait() const;
  void abort() const;

 private:
  std::shared_ptr<State> state_;
};

class Workers {
 public:
  struct Worker {
    std::string name;
    std::function<Task()> factory;
    Task task;
  };
  // Starts every worker, in order.
  explicit Workers(std::vector<std::pair<std::string, std::function<Task()>>> list);
  void restart_dead();
  // The first worker whose task has ended (waits until one does).
  awaitable<const Worker*> any_ended() const;
  // The first worker whose task has ended, or nullptr.
  const Worker* ended() const;
  void abort_all();
  const std::vector<Worker>& list() const { return workers_; }

 private:
  std::vector<Worker> workers_;
};

}  // namespace agent
