/*
 * Turns the counts of one or more passes into a single rising count for a stage. Each callback
 * from pass adds the units of the passes created before it, and reach drops whatever would not
 * move the report forward.
 */
#include "velmora/Program/StageUnits.hpp"

#include <algorithm>

#include "Support/Elapsed.hpp"

namespace velmora {

StageUnits::StageUnits(H3Render::ProgressCallback progress, std::string stage, int64_t total, std::string unit,
                       std::string phase)
    : progress_(std::move(progress)),
      phase_(phase.empty() ? stage : std::move(phase)),
      unit_(std::move(unit)),
      total_(std::max<int64_t>(total, 0)),
      last_(std::chrono::steady_clock::now()) {
  if (!progress_) progress_ = [](const H3Render::Progress&) {};
  progress_(H3Render::Progress::stage(std::move(stage), total_));
}

void StageUnits::reach(int64_t done) {
  done = std::min(done, total_);
  if (done <= reported_) return;
  // With a total of 250, counts 1 and 2 both floor to 0 percent and stay silent, while 3 reaches 1
  // percent and reports.
  if (done < total_ && done * 100 / total_ == reported_ * 100 / total_) return;
  const double seconds = support::secondsSince(last_);
  last_ = std::chrono::steady_clock::now();
  reported_ = done;
  progress_(H3Render::Progress::units(phase_, done, total_, unit_, seconds));
}

core::UnitProgress StageUnits::pass(int64_t units) {
  const int64_t start = passStart_;
  passStart_ += units;
  return [this, start, units](int64_t done, int64_t) { reach(start + std::clamp<int64_t>(done, 0, units)); };
}

void StageUnits::finish() { reach(total_); }

}  // namespace velmora
