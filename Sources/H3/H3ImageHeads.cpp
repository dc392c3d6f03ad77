// Multi-head image towers: the video heads of the sigma-grid intervals that one sampler step
// crosses, blended into one weight and bias and cached by interval span.
#include <cmath>
#include <stdexcept>

#include "H3/H3Transformer.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/Eval.hpp"

namespace h3 {
namespace {

// The strict comparison makes the lowest index win a tie. An empty list would also return 0, so
// callers must pass at least one value.
template <typename T>
size_t nearest(const std::vector<T>& values, T x) {
  size_t best = 0;
  for (size_t i = 1; i < values.size(); ++i)
    if (std::fabs(values[i] - x) < std::fabs(values[best] - x)) best = i;
  return best;
}

}  // namespace

// Finds which grid intervals the step from sigma to the next scheduled sigma crosses, and blends
// their heads. Returns nullopt when there is no head grid or videoOut is not a dense layer.
std::optional<std::pair<at::Tensor, at::Tensor>> H3Transformer::imageHead(float sigma) {
  auto* dense = dynamic_cast<core::DenseLinear*>(videoOut.get());
  if (!imagePDDSigmas || !dense) return std::nullopt;
  if (!runningSigmas || runningSigmas->empty())
    throw std::invalid_argument("H3 image heads: no running sigma schedule installed");
  const auto& run = *runningSigmas;
  // On the last scheduled sigma the clamp makes next equal to that sigma itself.
  const float next = run[std::min(nearest(run, sigma) + 1, run.size() - 1)];
  const auto& g = *imagePDDSigmas;
  const auto k = static_cast<int64_t>(g.size()) - 1;
  const auto h = static_cast<int64_t>(nearest(g, static_cast<double>(sigma)));
  const auto l = static_cast<int64_t>(nearest(g, static_cast<double>(next)));
  // Keeps at least one interval in the span and start on an existing head, even when both sigmas
  // land on the same grid point.
  const int64_t start = std::min(k - 1, h), end = std::max(l, start + 1);
  const std::string key = std::to_string(start) + "-" + std::to_string(end);
  if (auto found = imageHeads.find(key); found != imageHeads.end()) return found->second;

  const int64_t out = 4 * config.latentsDim, in = dense->inFeatures();
  at::Tensor wAll = dense->weight().to(at::kFloat).reshape({k, out, in});
  at::Tensor bAll = (dense->bias() ? dense->bias()->to(at::kFloat) : at::zeros({k * out}, at::kFloat)).reshape({k, out});
  double total = 0;
  for (int64_t j = start; j < end; ++j) total += g[static_cast<size_t>(j)] - g[static_cast<size_t>(j + 1)];
  at::Tensor w = wAll[0].clone(), b = bAll[0].clone();
  // Head 0 enters whole and later heads are added by their share of the span. For a grid {1, 0.8,
  // 0.5, 0} and the span 0 to 2, the total is 0.5 and the result is head 0 plus 0.6 of head 1.
  for (int64_t j = std::max<int64_t>(start, 1); j < end; ++j) {
    auto share = static_cast<float>((g[static_cast<size_t>(j)] - g[static_cast<size_t>(j + 1)]) / total);
    w = w + share * wAll[j];
    b = b + share * bAll[j];
  }
  core::eval({w, b});
  // The key names the span alone, so an entry holds only while the grid and videoOut's weights
  // stay as they were.
  imageHeads[key] = {w, b};
  return imageHeads[key];
}

}  // namespace h3
