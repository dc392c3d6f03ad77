/*
 * Creates the frame counter on the first progress call, so a stream that reports no progress
 * announces nothing and finish has no effect.
 */
#include "velmora/Interpolate/InterpolateStage.hpp"

namespace velmora::Interpolate {

film::Interpolate::FrameProgress InterpolateStage::frames() {
  return [this](int64_t written, std::optional<int64_t> expected) {
    if (!units_) units_ = std::make_unique<StageUnits>(progress_, "interpolate", expected.value_or(0), "frames");
    units_->reach(written);
  };
}

void InterpolateStage::finish() {
  if (units_) units_->finish();
}

}  // namespace velmora::Interpolate
