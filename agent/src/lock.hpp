#pragma once
// The storage download lock: one file in the models storage that names the one agent allowed to
// download into it, refreshed while that download runs and taken over once its holder is gone.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "async.hpp"
#include "error.hpp"
#include "workers.hpp"

namespace agent::lock {

// The process group of the hub program a holder runs, with its leader's start time (clock ticks
// since boot), so that a pid used again later is never taken for it.
struct ChildGroup {
  int32_t group = 0;
  uint64_t started = 0;
  bool operator==(const ChildGroup&) const = default;
};

struct LockInfo {
  uint32_t pid = 0;
  std::string family;
  uint64_t started_at = 0;
  std::string host;
  std::string boot_id;
  std::string pid_ns;
  uint64_t alive_at = 0;
  uint64_t grew_at = 0;
  // While the holder's hub program runs ("hfGroup", "hfStartedAt" after the others).
  std::optional<ChildGroup> child{};
  bool operator==(const LockInfo&) const = default;
  // Compact JSON with the members in their fixed order.
  std::string to_json() const;
  // None for text that is not one lock object (a required member missing, trailing text).
  static std::optional<LockInfo> read(const std::string& bytes);
};

struct Limits {
  std::chrono::seconds alive{300};
  std::chrono::seconds growth{21600};
};

// The timings of waiting for and keeping the lock; shortened only by tests.
struct Timing {
  Limits limits;
  Duration poll = 10s;
  // Least time between two refreshes by touch(), and the age of a dead take-over marker.
  Duration touch_every = 10s;
  Duration marker_age = 60s;
  Duration wait_log_every = 60s;
};

// The download lost its lock to another agent that judged this one abandoned.
class Lost : public Error {
 public:
  Lost() : Error("another agent took over the download lock") {}
};

// The system clock in whole seconds since 1970, 0 before it.
uint64_t unix_now();
// A running process's group as a ChildGroup; none when it is gone.
std::optional<ChildGroup> child_group(pid_t pid);
// Kills what is left of an abandoned holder's hub program: its group, when that is still the one
// recorded (its leader gone, or alive with the recorded start time).
void end_left_behind(const ChildGroup& child);
// "linux:<boot id>:<pid namespace inode>", or "host:<host name>" where those are unknown.
const std::string& pid_namespace();

class DownloadLock {
 public:
  DownloadLock(std::filesystem::path path, LockInfo info, Duration touch_every = 10s);
  const std::filesystem::path& path() const { return path_; }
  // Refreshes the file when the last refresh is at least touch_every old.
  void touch(bool grew);
  void touch_at(uint64_t now, bool grew);
  // Removes the file when it still names this agent run.
  void release();
  // Whether a refresh found the file naming another holder (or gone).
  bool lost() const { return lost_; }
  // Reads the file now; throws Lost when it no longer names this agent run.
  void ensure_held();
  // Names the hub program's group in the file (rewritten now), for the next holder should this
  // agent die; none clears it in the held image, written at the next refresh.
  void record_child(std::optional<ChildGroup> child);
  LockInfo info() const;

 private:
  bool names_me() const;
  std::filesystem::path path_;
  mutable std::mutex lock_;
  LockInfo info_;
  std::chrono::steady_clock::time_point last_touch_;
  Duration touch_every_;
  std::atomic<bool> lost_{false};
  bool released_ = false;
};

struct Busy {
  LockInfo holder;
};
using Acquire = std::variant<std::shared_ptr<DownloadLock>, Busy>;

LockInfo identity(const std::string& family, uint64_t now);
bool abandoned(const LockInfo& holder, const LockInfo& me, uint64_t now, const Limits& limits);
// True when the lock must still be taken as held, false when the abandoned file was removed.
bool steal(const std::filesystem::path& folder, const std::filesystem::path& lock_path, const std::string& expected,
           Duration marker_age = 60s);
std::filesystem::path write_temp(const std::filesystem::path& folder, const LockInfo& info);
// One attempt; throws the system error.
Acquire try_acquire_as(const std::filesystem::path& models, const LockInfo& me, const Timing& timing);
Acquire try_acquire(const std::filesystem::path& models, const std::string& family, const Timing& timing);
// Waits while a live holder has the lock; errors get the context "download lock in <models>".
awaitable<std::shared_ptr<DownloadLock>> acquire_waiting(std::filesystem::path models, std::string family, Timing timing);

// Touches the lock without the growth flag every `every` until stopped (destroyed).
class Keeper {
 public:
  Keeper(asio::any_io_executor ex, std::shared_ptr<DownloadLock> lock, Duration every);
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

 private:
  Task task_;
};

}  // namespace agent::lock
