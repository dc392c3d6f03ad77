/*
 * Supplies the position and time inputs of the Krea2 transformer: rotary tables over up to three
 * axes, their application to a tensor, and the sigma embedding with its activation. Tables and
 * features are built in float32, and results are cast to the compute dtype where they join the
 * model.
 */
#include <cmath>

#include "Krea2/Krea2Transformer.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

namespace krea2 {

at::Tensor gelu(const at::Tensor& x) {
  const at::Tensor f = x.to(at::kFloat);
  // The tanh approximation of GELU, computed in float32 so that a low-precision input loses
  // nothing in the cubic term.
  const at::Tensor inner = 0.7978846f * (f + ((0.044715f * f) * f) * f);
  return (0.5f * f * (1.0f + at::tanh(inner))).to(x.scalar_type());
}

std::vector<std::pair<double, int>> Krea2Transformer::frequencies(const Config& config) {
  std::vector<std::pair<double, int>> out;
  for (size_t a = 0; a < config.axes.size(); ++a) {
    const int64_t d = config.axes[a], half = d / 2;
    for (int64_t j = 0; j < half; ++j) {
      // The exponents are 2j / d: an axis of 8 gives 0, 0.25, 0.5 and 0.75. A single frequency is
      // handled apart because half - 1 would be 0.
      const double e = half == 1 ? 0.0
                                 : (static_cast<double>(d - 2) / static_cast<double>(d)) *
                                       static_cast<double>(j) / static_cast<double>(half - 1);
      out.emplace_back(1.0 / std::pow(config.ropeTheta, e), static_cast<int>(a));
    }
  }
  return out;
}

std::pair<at::Tensor, at::Tensor> Krea2Transformer::ropeTable(
    const std::vector<std::array<double, 3>>& positions) const {
  const auto freqs = frequencies(config_);
  const auto rows = static_cast<int64_t>(positions.size());
  const auto cols = static_cast<int64_t>(freqs.size());
  at::Tensor cos = at::empty({rows, cols}, at::kFloat), sin = at::empty({rows, cols}, at::kFloat);
  float* c = cos.data_ptr<float>();
  float* s = sin.data_ptr<float>();
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t k = 0; k < cols; ++k) {
      // Each column looks up the axis its frequency belongs to. Angles stay in double until after
      // the cosine and sine, which keeps large positions accurate.
      const double angle = freqs[k].first * positions[r][freqs[k].second];
      c[r * cols + k] = static_cast<float>(std::cos(angle));
      s[r * cols + k] = static_cast<float>(std::sin(angle));
    }
  }
  return {cos, sin};
}

at::Tensor Krea2Transformer::rope(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) const {
  return core::ropeInterleaved(x.to(at::kFloat), cos, sin).to(dtype_);
}

at::Tensor Krea2Transformer::timestepFeatures(float sigma, int64_t timeDim) {
  const int64_t half = timeDim / 2;
  const at::Tensor k = at::arange(half, at::kFloat);
  // Dividing by half, not half - 1, means the lowest frequency stops just above 1/10000.
  const at::Tensor freqs = at::exp((-9.2103404f * k) / static_cast<float>(half));
  const at::Tensor args = (sigma * 1000.0f) * freqs;
  return at::cat({at::cos(args), at::sin(args)}, 0).reshape({1, 2 * half});
}

at::Tensor Krea2Transformer::timestepEmbedding(float sigma) const {
  const at::Tensor emb = timestepFeatures(sigma, config_.timeDim).to(dtype_);
  return (*tmlp2_)(krea2::gelu((*tmlp0_)(emb)));
}

}  // namespace krea2
