/*
 * Builds the rotary cos and sin tables for three-axis positions and applies them to queries or
 * keys. Each axis first gets a full table, then every frequency column is taken from the one axis
 * assigned to it.
 */
#include <algorithm>

#include "Qwen3VL/Qwen3VLText.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

namespace qwen3vl {

std::vector<int64_t> Qwen3VLText::frequencyAxes(const Config& config) {
  const int64_t half = config.headDim / 2;
  std::vector<int64_t> axes(static_cast<size_t>(half), 0);
  // Axes are interleaved. With headDim 128 and sections 24, 20, 20, end is 60: height takes 1, 4
  // ... 58, width 2, 5 ... 59, and the temporal axis keeps 0, 3 ... 57 plus 60 ... 63.
  for (int64_t axis : {1, 2}) {
    const int64_t end = std::min(half, 3 * config.mropeSections.at(static_cast<size_t>(axis)));
    for (int64_t f = axis; f < end; f += 3) axes[static_cast<size_t>(f)] = axis;
  }
  return axes;
}

std::pair<at::Tensor, at::Tensor> Qwen3VLText::ropeTable(const Config& config,
                                                         const at::Tensor& positions,
                                                         at::ScalarType dtype) {
  const int64_t half = config.headDim / 2;
  const int64_t n = positions.size(1);
  const at::Tensor pos = positions.to(at::kFloat);
  std::vector<at::Tensor> cosines, sines;
  for (int64_t axis = 0; axis < 3; ++axis) {
    auto [c, s] = core::ropeTable(pos[axis], config.headDim, config.ropeTheta);
    cosines.push_back(c);
    sines.push_back(s);
  }
  // Per frequency, the column of the axis that drives it.
  const at::Tensor pick =
      at::tensor(frequencyAxes(config), at::kLong).view({1, 1, half}).expand({1, n, half});
  const at::Tensor c = at::stack(cosines).gather(0, pick).squeeze(0);
  const at::Tensor s = at::stack(sines).gather(0, pick).squeeze(0);
  // Rotation by halves pairs feature f with f + half, so both need the same angle.
  return {at::cat({c, c}, -1).to(dtype), at::cat({s, s}, -1).to(dtype)};
}

at::Tensor Qwen3VLText::rope(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) {
  // The added axis broadcasts one angle row over all heads.
  return core::ropeRotateHalf(x, cos.unsqueeze(1), sin.unsqueeze(1));
}

}  // namespace qwen3vl
