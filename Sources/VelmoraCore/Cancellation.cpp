#include "VelmoraCore/Cancellation.hpp"

#include <mutex>

namespace core {
namespace {

struct Flag {
  std::mutex lock;
  bool cancelled = false;
};

Flag& flag() {
  static Flag instance;
  return instance;
}

}  // namespace

void Cancellation::cancel() {
  std::lock_guard guard(flag().lock);
  flag().cancelled = true;
}

void Cancellation::reset() {
  std::lock_guard guard(flag().lock);
  flag().cancelled = false;
}

bool Cancellation::isCancelled() {
  std::lock_guard guard(flag().lock);
  return flag().cancelled;
}

void Cancellation::check() {
  if (isCancelled()) throw Cancelled();
}

}  // namespace core
