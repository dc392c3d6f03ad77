/*
 * Watches the worker while it has a job, and ends the job when memory runs low or the process is
 * gone. startGuard spawns a coroutine that checks both at each interval until stopGuard cancels
 * it. The loop shares ownership of its Guard, so the state outlives guard_ being reset.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VelmoraServer/Runner.hpp"

namespace server {
namespace asio = boost::asio;

struct Runner::Guard {
  Guard(Executor executor, std::string id, std::optional<int64_t> floorKB)
      : id(std::move(id)), floorKB(floorKB), timer(executor) {}
  std::string id;
  std::optional<int64_t> floorKB;
  // When the process was first found gone; the grace period counts from here.
  std::optional<std::chrono::steady_clock::time_point> goneSince;
  asio::steady_timer timer;
  bool cancelled = false;
};

void Runner::startGuard(const std::string& id) {
  stopGuard();
  guard_ = std::make_shared<Guard>(executor_, id, memFloorKB_);
  asio::co_spawn(executor_, guardLoop(guard_, alive_), asio::detached);
}

void Runner::stopGuard() {
  if (!guard_) return;
  guard_->cancelled = true;
  // Cancelling wakes the loop from its wait. The flag is set before that, so the loop ends on its
  // next test.
  guard_->timer.cancel();
  guard_.reset();
}

Runner::Task<void> Runner::guardLoop(std::shared_ptr<Guard> guard, std::shared_ptr<bool> alive) {
  // alive is tested before any member is used, because the Runner may be gone when the wait ends.
  while (*alive && !guard->cancelled) {
    if (guard->floorKB) {
      // Available memory is in bytes and the floor in KB. With 7516192768 bytes free and a floor
      // of 8388608 KB, 7340032 is under the floor, and the figures passed on are 7 GB and 8 GB.
      if (auto system = probes_.system(); system && system->available / 1024 < *guard->floorKB) {
        co_await memoryKill(guard->id, system->available >> 30, *guard->floorKB >> 20);
        co_return;
      }
    }
    if (worker_ && workerGone()) {
      auto now = std::chrono::steady_clock::now();
      if (!guard->goneSince) guard->goneSince = now;
      if (now - *guard->goneSince > config_.vanishGrace) {
        workerVanished(guard->id);
        co_return;
      }
    }
    guard->timer.expires_after(config_.guardInterval);
    boost::system::error_code ignored;
    // With redirect_error a cancelled wait resumes here instead of throwing.
    co_await guard->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// The worker may report another pid than that of the child started here; either one being dead
// counts as gone.
bool Runner::workerGone() const {
  if (!worker_) return false;
  const pid_t child = worker_->pid();
  if (probes_.dead(child)) return true;
  auto it = workerInfo_.find("pid");
  if (it == workerInfo_.end()) return false;
  auto pid = it->second.asInt();
  // A reported pid outside the range of process ids counts as none.
  if (!pid || *pid <= 0 || *pid > INT32_MAX || *pid == child) return false;
  return probes_.dead(static_cast<pid_t>(*pid));
}

void Runner::workerVanished(const std::string& id) {
  if (!running_ || running_->id != id || !worker_) return;
  appendLog(id, "[velmora-server] the worker's process is gone; failing the job");
  worker_->reap();
  auto worker = worker_;
  workerExited(worker, -1);
}

Runner::Task<void> Runner::memoryKill(std::string id, int64_t availGB, int64_t floorGB) {
  if (!running_ || running_->id != id) co_return;
  const std::string figures = std::to_string(availGB) + " GB under the " + std::to_string(floorGB) + " GB floor";
  // Set before the kill: finishRun prefers an error already in the entry to the outcome's message,
  // so the job names memory as the cause.
  if (auto it = history_.find(id); it != history_.end()) {
    it->second.job.error = "[memguard] MemAvailable " + figures + ": killed the worker";
  }
  co_await killIfStillRunning(id, "MemAvailable " + figures);
}

}  // namespace server
