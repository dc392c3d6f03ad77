#pragma once
// An attempt's progress throttle: it keeps the latest progress and lets at most one report
// per interval leave, the newest detail winning. Shared by the render, the delivery task and
// the failure paths under its own lock.
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "control.hpp"
#include "live.hpp"
#include "progress.hpp"

namespace agent::executor {

using Clock = std::chrono::steady_clock;

// Progress of an attempt whose claim came with live access: published on the live link, and
// to trevik only while the link is down, at most once per `convex_every`.
struct LiveRoute {
  std::string topic;
  std::optional<Clock::time_point> last_convex;
  live::LiveLink link;
  Duration convex_every = 15s;
};

struct Throttle {
  std::optional<LiveRoute> live;
  std::optional<comfy::Stage> stage;
  double percent = 0;
  std::optional<std::string> pending;
  Duration interval = 2s;
  std::optional<Clock::time_point> last_report;

  // Takes the stage over: its percent and its detail wait for the next report.
  void enter(comfy::Stage next);
  // The "upload" stage of the same list, counts 0; nothing without a stage.
  void begin_upload();
  // Publishes at once; whether trevik should get the same progress too.
  bool via_convex(const std::string& attempt, const std::string& detail, Clock::time_point now, double percent);
  // Ends the live route; the live service forgets the attempt's progress.
  void end_live();
};

struct SharedThrottle {
  explicit SharedThrottle(Duration interval) { throttle.interval = interval; }
  std::mutex lock;
  Throttle throttle;
};

// The stage's place in its list in percent: (index + min(done, steps) / steps) * 100 / count.
double stage_percent(const comfy::Stage& stage);
// min(value, max) * 100 / max, in floating point: counts from the backend may be anything.
double step_percent(const comfy::Progress& progress);

nlohmann::ordered_json progress_value(const std::string& attempt, const std::string& detail,
                                      const std::optional<comfy::Stage>& stage, double percent);
control::Report progress_report(const std::string& attempt, const std::string& detail,
                                const std::optional<comfy::Stage>& stage, double percent);
// Records the update (percent, detail) and reports when the interval allows.
void report_progress(const control::Reporter& reporter, SharedThrottle& throttle, const std::string& attempt,
                     std::optional<std::pair<double, std::string>> update, Clock::time_point now = Clock::now());

// The first n characters (Unicode scalar values) of the text.
std::string cut(const std::string& text, size_t n);

}  // namespace agent::executor
