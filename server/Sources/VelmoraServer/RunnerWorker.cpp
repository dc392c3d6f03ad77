/*
 * Starts the worker process on demand, watches for its end, and stops it when asked or after an
 * idle time. worker_ names the current process: whoever clears or replaces it first decides how
 * the exit is treated, since workerExited ignores a process that is no longer current. Handlers
 * that may run late hold alive_ and check it before touching the runner. An unexpected exit
 * reaches the waiting job through finish, while freeMemory detaches the worker first and so ends
 * it without an outcome.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

#include "VelmoraServer/Runner.hpp"

namespace server {
namespace asio = boost::asio;

// One idle countdown. The timer's handler shares ownership, so the timer outlives its replacement
// in idle_.
struct Runner::Idle {
  explicit Idle(Executor executor) : timer(executor) {}
  asio::steady_timer timer;
  bool cancelled = false;
};

namespace {

// The line reader's and the exit waiter's shared view of one worker's end.
struct WorkerEnd {
  explicit WorkerEnd(asio::any_io_executor executor) : limit(executor) {}
  // Both this and status must be set before the exit is reported, whichever comes first.
  bool linesEnded = false;
  std::optional<int> status;
  // Keeps the exit from being handled twice.
  bool reported = false;
  asio::steady_timer limit;
};

}  // namespace

// Returns the current worker or starts a new one. One found dead is killed as a tree first, which
// also takes any children it left, then reaped and replaced.
std::shared_ptr<WorkerProcess> Runner::ensureWorker() {
  if (worker_ && workerGone()) {
    worker_->killTree();
    worker_->reap();
    worker_.reset();
    workerInfo_ = {{"state", JSONValue("stopped")}, {"reason", JSONValue("the worker had exited")}};
  }
  if (worker_) return worker_;
  auto worker = WorkerProcess::start(executor_, config_.velmora, config_.workerArgs, config_.watchParent);
  worker_ = worker;
  workerInfo_ = {{"state", JSONValue("starting")}, {"pid", JSONValue(worker->pid())}};
  startReaders(worker);
  return worker;
}

// Joins two independent events, the end of the output and the exit. The callbacks hold the worker
// weakly, so they don't keep it alive once the runner lets go.
void Runner::startReaders(const std::shared_ptr<WorkerProcess>& worker) {
  auto end = std::make_shared<WorkerEnd>(executor_);
  auto alive = alive_;
  std::weak_ptr<WorkerProcess> weak = worker;
  // The exit is handled after the worker's last lines, unless they take too long to arrive.
  auto report = [this, alive, end, weak] {
    if (!*alive || end->reported || !end->linesEnded || !end->status) return;
    end->reported = true;
    end->limit.cancel();
    if (auto w = weak.lock()) workerExited(w, *end->status);
  };
  worker->readLines(
      [this, alive, weak](std::string line) {
        if (!*alive) return;
        if (auto w = weak.lock()) workerLine(line, w);
      },
      [end, report] {
        end->linesEnded = true;
        report();
      });
  worker->waitExit([this, alive, end, weak, report](int status) {
    if (!*alive) return;
    end->status = status;
    if (end->linesEnded) return report();
    // The exit came before the end of the output, for instance because a child still holds the
    // pipe. On expiry the handler only cancels the reading; the report still comes from the
    // reader's end callback.
    end->limit.expires_after(config_.exitLinesLimit);
    end->limit.async_wait([weak](const boost::system::error_code& error) {
      if (error) return;
      if (auto w = weak.lock()) w->cancelReading();
    });
  });
}

void Runner::workerExited(const std::shared_ptr<WorkerProcess>& worker, int status) {
  // A worker that freeMemory or ensureWorker already put aside must not clear its successor or
  // fail the successor's job.
  if (worker != worker_) return;
  // Cleared before the outcome is delivered, so code resumed by it doesn't pick up the dead
  // worker.
  worker_.reset();
  workerInfo_ = {{"state", JSONValue("stopped")}, {"last_exit", JSONValue(status)}};
  finish(Outcome::workerDied("the worker exited with status " + std::to_string(status)));
}

void Runner::finish(Outcome outcome) {
  // Taking the waiter out first gives it at most one outcome; a later call finds null and does
  // nothing.
  if (auto waiter = std::exchange(waiter_, nullptr)) waiter->deliver(std::move(outcome));
}

// Takes its strings by value because a coroutine can outlive the caller's arguments. The id is
// checked again so that a late call can't kill the worker under the next job. worker_ stays set,
// so the job ends through workerExited.
Runner::Task<void> Runner::killIfStillRunning(std::string id, std::string reason) {
  if (!running_ || running_->id != id || !worker_) co_return;
  worker_->killTree();
  std::string line = "[velmora-server] killed the worker: " + reason;
  appendLog(id, line);
  sendToJob(*running_, "velmora.log", {{"prompt_id", id}, {"line", line}});
  co_return;
}

void Runner::cancelIdle() {
  if (!idle_) return;
  // Cancelling the timer can't recall a handler already queued to run; the flag stops that one.
  idle_->cancelled = true;
  idle_->timer.cancel();
}

// Restarts the countdown from zero. Without a configured time it only cancels the old one.
void Runner::scheduleUnload() {
  cancelIdle();
  if (!config_.unloadAfter) return;
  auto idle = std::make_shared<Idle>(executor_);
  idle_ = idle;
  idle->timer.expires_after(*config_.unloadAfter);
  auto alive = alive_;
  idle->timer.async_wait([this, idle, alive](const boost::system::error_code&) {
    if (!*alive || idle->cancelled) return;
    asio::co_spawn(executor_, unloadIfIdle(alive), asio::detached);
  });
}

// Checks everything again, as a job may have started since the timer fired. Waiting jobs don't
// keep the worker loaded while the queue is paused.
Runner::Task<void> Runner::unloadIfIdle(std::shared_ptr<bool> alive) {
  if (!*alive) co_return;
  if (!running_ && (pending_.empty() || paused_) && worker_) co_await freeMemory("idle");
}

Runner::Task<Runner::Freed> Runner::freeMemory(std::string reason) {
  if (running_) co_return Freed{Freed::Kind::busy, 0};
  if (!worker_) co_return Freed{Freed::Kind::noWorker, 0};
  // Measured before the kill, since afterwards there is nothing to measure; stays 0 if the group
  // or its figures can't be had.
  int64_t bytes = 0;
  if (auto group = worker_->pgid()) {
    if (auto memory = probes_.group(*group)) bytes = memory->total + memory->gpu;
  }
  cancelIdle();
  // Detaching the worker before the kill makes its exit count as intended. The local pointer keeps
  // it alive for the weakly held exit callback, and a job that starts during the wait gets a new
  // worker.
  auto kept = std::exchange(worker_, nullptr);
  workerInfo_ = {{"state", JSONValue("stopped")}, {"reason", JSONValue(reason)}};
  kept->killTree();
  // The worker's own exit waiter reaps it; wait for that, within bounds.
  auto deadline = std::chrono::steady_clock::now() + config_.freeWait;
  asio::steady_timer poll(executor_);
  // Waiting in 10 ms steps leaves the event loop free for other work, and the deadline keeps a
  // stuck process from holding the caller.
  while (!kept->reaped() && std::chrono::steady_clock::now() < deadline) {
    poll.expires_after(std::chrono::milliseconds(10));
    boost::system::error_code ignored;
    co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  kept->reap();
  sendStatus();
  co_return Freed{Freed::Kind::stopped, std::round(static_cast<double>(bytes) / 1e8) / 10};
}

}  // namespace server
