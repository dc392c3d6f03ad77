#pragma once
// When a job began, when each render stage started and ended, and how long each sampling step
// took; published as JSON in seconds with two decimals.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ServerCore/JSONValue.hpp"
#include "ServerCore/StoredDate.hpp"

namespace server {

class RenderTimings {
 public:
  struct Stage {
    std::string name;
    Date start{};
    std::optional<Date> end;
    friend bool operator==(const Stage&, const Stage&) = default;
  };
  struct Step {
    std::string phase;
    int64_t step = 0;
    int64_t steps = 0;
    double seconds = 0;
    friend bool operator==(const Step&, const Step&) = default;
  };

  explicit RenderTimings(std::optional<Date> began = std::nullopt) : began_(began), mark_(began) {}

  // A repeat of the running stage changes nothing; another closes it.
  void stage(const std::string& name, Date at);
  // Without `seconds` the step lasts from the last stage start or step (0 when none).
  void step(const std::string& phase, int64_t step, int64_t steps, std::optional<double> seconds, Date at);
  void finished(Date at);
  // None without a beginning.
  std::optional<JSONValue> json(Date now) const;

  const std::optional<Date>& began() const { return began_; }
  const std::optional<Date>& ended() const { return ended_; }
  const std::vector<Stage>& stages() const { return stages_; }
  const std::vector<Step>& steps() const { return steps_; }

  friend bool operator==(const RenderTimings&, const RenderTimings&) = default;

 private:
  std::optional<Date> began_;
  std::optional<Date> ended_;
  std::vector<Stage> stages_;
  std::vector<Step> steps_;
  std::optional<Date> mark_;
};

// x clamped at 0 (NaN counts as 0), rounded to hundredths, halves away from zero.
double roundSeconds(double seconds);

}  // namespace server
