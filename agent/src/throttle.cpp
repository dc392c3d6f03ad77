/*
 * Computes an attempt's progress and limits how often it is reported. report_progress records an
 * update, waits out the interval, takes the pending detail and publishes it on the live link if
 * there is one; the reporter gets it too when there is no live route or convex_due allows it. The
 * Throttle methods take no lock themselves, while report_progress holds the shared one until the
 * report is built.
 */
#include "throttle.hpp"
#include "values.hpp"

#include <algorithm>

namespace agent::executor {

// With four stages, the second one at 5 of 10 steps gives (1 + 0.5) * 100 / 4 = 37.5. An unlisted
// key gives 0, which also keeps an empty list from reaching the division.
double stage_percent(const comfy::Stage& stage) {
  auto it = std::find(stage.stages.begin(), stage.stages.end(), stage.key);
  if (it == stage.stages.end()) return 0;
  double index = static_cast<double>(it - stage.stages.begin());
  double fraction = stage.steps > 0 ? static_cast<double>(std::min(stage.done, stage.steps)) / stage.steps : 0;
  return (index + fraction) * 100 / static_cast<double>(stage.stages.size());
}

double step_percent(const comfy::Progress& progress) {
  return static_cast<double>(std::min(progress.value, progress.max)) * 100 / static_cast<double>(progress.max);
}

void Throttle::enter(comfy::Stage next) {
  // Percent and detail are read first because the last line moves next away.
  percent = stage_percent(next);
  pending = next.detail();
  stage = std::move(next);
}

void Throttle::begin_upload() {
  if (!stage) return;
  stage = comfy::Stage{"upload", stage->stages, 0, 0};
}

namespace {

constexpr const char* kProgressKey = "progress";

// Whether a report through the live route should reach trevik as well; stamps it when so.
bool convex_due(LiveRoute& route, Clock::time_point now) {
  if (route.link.is_up()) return false;
  // Elapsed time is cut to whole seconds: with an interval of 15 s, 14.9 s counts as 14 and is
  // still too early.
  if (route.last_convex &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *route.last_convex) <
          std::chrono::duration_cast<std::chrono::seconds>(route.convex_every))
    return false;
  route.last_convex = now;
  return true;
}

}  // namespace

bool Throttle::via_convex(const std::string& attempt, const std::string& detail, Clock::time_point now, double at) {
  if (!live) return true;
  live->link.publish(live->topic, kProgressKey, progress_value(attempt, detail, stage, at));
  return convex_due(*live, now);
}

void Throttle::end_live() {
  if (!live) return;
  live->link.forget(live->topic, kProgressKey);
  live.reset();
}

nlohmann::ordered_json progress_value(const std::string& attempt, const std::string& detail,
                                      const std::optional<comfy::Stage>& stage, double percent) {
  nlohmann::ordered_json v;
  v["attemptId"] = attempt;
  v["progress"] = percent;
  v["detail"] = detail;
  if (stage) v["stage"] = stage->json();
  return v;
}

control::Report progress_report(const std::string& attempt, const std::string& detail,
                                const std::optional<comfy::Stage>& stage, double percent) {
  // The report channel carries plain JSON; the text keeps the value's key order.
  return control::Report::mutation("trevik/agent:attemptProgress",
                                   values::to_plain(progress_value(attempt, detail, stage, percent)));
}

void report_progress(const control::Reporter& reporter, SharedThrottle& shared, const std::string& attempt,
                     std::optional<std::pair<double, std::string>> update, Clock::time_point now) {
  std::optional<control::Report> report;
  {
    std::lock_guard guard(shared.lock);
    auto& t = shared.throttle;
    if (update) {
      t.percent = update->first;
      t.pending = std::move(update->second);
    }
    // An update that comes too early stays pending and is replaced by newer ones. At 2 s, updates
    // at 0, 0.5 and 2 s send the first and the last.
    if (t.last_report && now - *t.last_report < t.interval) return;
    if (!t.pending) return;
    auto detail = std::move(*t.pending);
    // Moving the text out leaves the optional engaged; without the reset the next call would
    // report again.
    t.pending.reset();
    t.last_report = now;
    if (t.live) {
      t.live->link.publish(t.live->topic, kProgressKey, progress_value(attempt, detail, t.stage, t.percent));
      if (!convex_due(*t.live, now)) return;
    }
    report = progress_report(attempt, detail, t.stage, t.percent);
  }
  // Sent after the guard is gone, so other users of the throttle don't wait for the reporter.
  reporter.try_tell(std::move(*report));
}

std::string cut(const std::string& text, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Every byte that does not continue a sequence starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == n) return text.substr(0, i);
  }
  return text;
}

}  // namespace agent::executor
