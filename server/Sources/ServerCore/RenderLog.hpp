#pragma once
// Progress read out of the worker's free-text log lines of one job.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ServerCore/H3Plan.hpp"

namespace server {

class RenderLog {
 public:
  struct Event {
    enum class Kind { executing, progress, done };
    Kind kind = Kind::done;
    std::string node;
    int64_t value = 0;
    int64_t max = 0;

    static Event executing(std::string node) { return {Kind::executing, std::move(node), 0, 0}; }
    static Event progress(std::string node, int64_t value, int64_t max) {
      return {Kind::progress, std::move(node), value, max};
    }
    static Event done() { return {}; }
    friend bool operator==(const Event&, const Event&) = default;
  };

  explicit RenderLog(H3Plan plan) : plan_(std::move(plan)) {}

  // No event or exactly one.
  std::vector<Event> consume(std::string_view line) const;
  // (i, n) when the line is `prefix` followed by an "i/n" counter.
  static std::optional<std::pair<int64_t, int64_t>> step(std::string_view line, std::string_view prefix);

 private:
  H3Plan plan_;
};

}  // namespace server
