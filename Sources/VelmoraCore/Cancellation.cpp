#include "VelmoraCore/Cancellation.hpp"

#include <atomic>

namespace core {
namespace {

// A lock-free flag: every read and write is atomic, as under a lock, and a signal handler may set
// it (SIGINT and SIGTERM end a render as a cancel), where taking a lock could deadlock.
std::atomic<bool>& flag() {
  static std::atomic<bool> cancelled{false};
  static_assert(std::atomic<bool>::is_always_lock_free);
  return cancelled;
}

}  // namespace

void Cancellation::cancel() { flag().store(true); }

void Cancellation::reset() { flag().store(false); }

bool Cancellation::isCancelled() { return flag().load(); }

void Cancellation::check() {
  if (isCancelled()) throw Cancelled();
}

}  // namespace core
