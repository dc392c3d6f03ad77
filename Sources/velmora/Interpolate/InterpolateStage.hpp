#pragma once
// FILM's stream as the render's stage "interpolate": announced when the stream starts, with the
// frames it will write when the input's frame count is known, then those frames as they are
// written.
#include <memory>

#include "FILM/Interpolate.hpp"
#include "velmora/H3/H3RenderProgress.hpp"
#include "velmora/Program/StageUnits.hpp"

namespace velmora::Interpolate {

class InterpolateStage {
 public:
  explicit InterpolateStage(H3Render::ProgressCallback progress) : progress_(std::move(progress)) {}

  // The stream's progress callback; valid while this object lives.
  film::Interpolate::FrameProgress frames();
  // After the stream: the count ends on its total, however many frames the input really had.
  void finish();

 private:
  H3Render::ProgressCallback progress_;
  std::unique_ptr<StageUnits> units_;
};

}  // namespace velmora::Interpolate
