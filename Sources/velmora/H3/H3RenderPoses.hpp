#pragma once
// The pose control of an H3 video render: depth-map pictures at chosen frames become one pose
// video (every frame showing its nearest pose), encoded with clip keys so that equal 17-frame
// clips are encoded once, and turned into the control patch's rows.
#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "velmora/H3/H3Models.hpp"
#include "velmora/H3/H3RenderOptions.hpp"
#include "velmora/H3/H3TemporalShape.hpp"

namespace h3 {
class H3Transformer;
}

namespace velmora::H3Render {

// For each frame of the clip, the index of the nearest pose among poses sorted by frame (the
// earlier one on a tie).
std::vector<size_t> nearestPoses(const std::vector<int64_t>& poseFrames, int64_t frames);

// For every 17-frame clip from frame 0, the sequence of poses its frames show (frames past the
// end repeat the last); equal sequences share a key, numbered from 0 in order of first
// appearance.
std::vector<int64_t> poseClipKeys(const std::vector<size_t>& poseOfFrame);

// The control rows of the options' poses; throws H3PromptError for poses past the clip, a
// weight count that is not one per latent frame and an encoded video of another shape.
at::Tensor poseControl(const Options& options, const TemporalShape& shape, H3Models& models,
                       const std::function<void(const std::string&)>& say);

// Loads the options' control patch for the transformer and sets its control run over the rows,
// with the pose weights and strength. Throws the patch loader's errors.
void attachControl(const Options& options, h3::H3Transformer& dit, const at::Tensor& controlRows,
                   const std::function<void(const std::string&)>& say);

}  // namespace velmora::H3Render
