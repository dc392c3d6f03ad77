/*
 * Records a job's timeline from the calls stage, step and finished, and json renders it at any
 * moment. Stages lie end to end, since opening one closes the last. mark_ holds the moment of the
 * latest stage start or step, from which an untimed step is measured.
 */
#include "ServerCore/RenderTimings.hpp"

#include <cmath>

namespace server {
namespace {

double secondsBetween(Date from, Date to) { return std::chrono::duration<double>(to - from).count(); }

}  // namespace

double roundSeconds(double seconds) {
  // Written as a negation so that NaN, which fails every comparison, also becomes 0.
  if (!(seconds > 0)) return 0;
  return std::round(seconds * 100) / 100;
}

void RenderTimings::stage(const std::string& name, Date at) {
  if (!stages_.empty() && !stages_.back().end) {
    if (stages_.back().name == name) return;
    stages_.back().end = at;
  }
  stages_.push_back({name, at, std::nullopt});
  mark_ = at;
}

void RenderTimings::step(const std::string& phase, int64_t step, int64_t steps, std::optional<double> seconds, Date at) {
  // With a stage started at 2 s and an untimed step reported at 5 s, the step lasts 3 s.
  double value = seconds ? *seconds : (mark_ ? secondsBetween(*mark_, at) : 0.0);
  if (!(value >= 0)) value = 0;
  steps_.push_back({phase, step, steps, value});
  mark_ = at;
}

void RenderTimings::finished(Date at) {
  if (!stages_.empty() && !stages_.back().end) stages_.back().end = at;
  ended_ = at;
}

std::optional<JSONValue> RenderTimings::json(Date now) const {
  if (!began_) return std::nullopt;
  // A job still going is measured up to now, and so is its open stage.
  Date end = ended_.value_or(now);
  JSONValue::Array stages, steps;
  for (const auto& stage : stages_) {
    stages.push_back(JSONValue::object({{"name", stage.name},
                                        {"seconds", roundSeconds(secondsBetween(stage.start, stage.end.value_or(end)))},
                                        {"running", !stage.end}}));
  }
  for (const auto& step : steps_) {
    steps.push_back(JSONValue::object(
        {{"phase", step.phase}, {"step", step.step}, {"steps", step.steps}, {"seconds", roundSeconds(step.seconds)}}));
  }
  double total = roundSeconds(secondsBetween(*began_, end));
  // The lead is the wait before the first stage; until one starts it equals the total.
  double lead = stages_.empty() ? total : roundSeconds(secondsBetween(*began_, stages_.front().start));
  return JSONValue::object(
      {{"total", total}, {"lead", lead}, {"stages", JSONValue(std::move(stages))}, {"steps", JSONValue(std::move(steps))}});
}

}  // namespace server
