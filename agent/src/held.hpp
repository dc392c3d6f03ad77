#pragma once
// The attempts this agent has in hand (rendering, uploading, recently finished), shared by
// every executor start and delivery task, and the reconciler that fails attempts trevik
// believes run here but this agent does not hold.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace agent::executor {

struct Held {
  static constexpr size_t kFinished = 256;
  std::optional<std::string> current;
  std::set<std::string> uploading;
  std::deque<std::string> finished;  // oldest first, each at most once

  bool contains(const std::string& attempt) const;
  void finish(const std::string& attempt);
};

// Held under its one lock; every access is short and never spans a wait.
struct SharedHeld {
  std::mutex lock;
  Held held;
};

class Reconciler {
 public:
  // The attempts to fail: listed as running and not held in two observations in a row.
  std::vector<std::string> observe(const std::vector<std::string>& running, const Held& held);

 private:
  std::map<std::string, uint64_t> seen_;
  uint64_t observations_ = 0;
};

}  // namespace agent::executor
