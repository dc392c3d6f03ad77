#pragma once
// The last answer of a costly probe, reused while it is younger than its age limit: views that
// clients poll many times a second must not each read /proc or start a program.
#include <chrono>
#include <optional>
#include <utility>

namespace server {

template <class Key, class Value>
class ProbeCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProbeCache(Clock::duration maxAge) : maxAge_(maxAge) {}

  // The cached answer for `key`, or a fresh one from `probe(key)` once the old one is too old.
  template <class Probe>
  const Value& get(const Key& key, Probe&& probe) {
    auto now = Clock::now();
    if (!entry_ || entry_->key != key || now - entry_->taken >= maxAge_) {
      entry_.emplace(Entry{key, std::forward<Probe>(probe)(key), now});
    }
    return entry_->value;
  }
  void clear() { entry_.reset(); }

 private:
  struct Entry {
    Key key;
    Value value;
    Clock::time_point taken;
  };
  Clock::duration maxAge_;
  std::optional<Entry> entry_;
};

}  // namespace server
