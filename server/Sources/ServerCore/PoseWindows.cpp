/*
 * Spreads pose images over latent windows as weights and finds the nearest pose for each video
 * frame. weights takes its windows from latentStarts, and flag turns such weights into option
 * text.
 */
#include "ServerCore/PoseWindows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace server::PoseWindows {

std::vector<int64_t> latentStarts(int64_t frames) {
  std::vector<int64_t> starts;
  for (int64_t start = 0; start < frames;) {
    starts.push_back(start);
    // The index is that of the window just added. For 20 frames the starts are 0, 1, 5, 9, 13, 17
    // and 18.
    start += spans[(starts.size() - 1) % 5];
  }
  return starts;
}

std::vector<double> weights(int64_t frames, const std::vector<int64_t>& poseFrames) {
  auto starts = latentStarts(frames);
  std::vector<double> result(starts.size(), 0.0);
  for (int64_t pose : poseFrames) {
    if (pose < 0 || starts.empty()) continue;
    // The window before the first start beyond the pose holds it: pose 6 falls in window 2, which
    // starts at 5. A pose past the last frame counts for the last window.
    auto window = static_cast<int64_t>(
        std::upper_bound(starts.begin(), starts.end(), pose) - starts.begin()) - 1;
    for (size_t j = 0; j < result.size(); ++j) {
      double d = static_cast<double>(std::llabs(static_cast<int64_t>(j) - window));
      // Full weight in the pose's window and its neighbours, then 0.667 at distance 2, 0.333 at 3
      // and 0 from 4 on.
      double weight = d <= 1 ? 1.0 : std::max(0.0, 1.0 - (d - 1.0) / 3.0);
      result[j] = std::max(result[j], weight);
    }
  }
  for (double& weight : result) weight = std::round(weight * 1000.0) / 1000.0;
  return result;
}

std::string flag(const std::vector<double>& weights) {
  std::string text;
  for (size_t i = 0; i < weights.size(); ++i) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f", weights[i]);
    if (i) text += ',';
    text += buffer;
  }
  return text;
}

std::vector<int64_t> nearest(int64_t frames, const std::vector<int64_t>& poseFrames) {
  std::vector<int64_t> result;
  // With no poses there is no valid index to give, so the result is empty, not one entry per
  // frame.
  if (poseFrames.empty()) return result;
  for (int64_t i = 0; i < frames; ++i) {
    size_t best = 0;
    for (size_t k = 1; k < poseFrames.size(); ++k) {
      if (std::llabs(poseFrames[k] - i) < std::llabs(poseFrames[best] - i)) best = k;
    }
    result.push_back(static_cast<int64_t>(best));
  }
  return result;
}

}  // namespace server::PoseWindows
