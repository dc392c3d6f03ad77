#pragma once
// Pose images of an H3 video as weights per latent window, for the render's pose-weights option.
#include <cstdint>
#include <string>
#include <vector>

namespace server::PoseWindows {

// Window lengths in video frames; the cycle repeats every 17 frames.
inline constexpr int64_t spans[5] = {1, 4, 4, 4, 4};

// The first video frame of each latent window; empty for a frame count of 0 or less.
std::vector<int64_t> latentStarts(int64_t frames);
// One weight per window in 0...1, rounded to three decimals; each window keeps the largest
// weight any pose gives it.
std::vector<double> weights(int64_t frames, const std::vector<int64_t>& poseFrames);
// "%.3f" of each weight joined with ",".
std::string flag(const std::vector<double>& weights);
// For each video frame, the index of the nearest pose frame (the smaller index on a tie).
std::vector<int64_t> nearest(int64_t frames, const std::vector<int64_t>& poseFrames);

}  // namespace server::PoseWindows
