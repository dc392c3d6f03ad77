// Which attention each forward runs: the block-sparse plan while sparse attention is active for
// the step, the routed plans while a time route applies (with the window-clock tables of a
// chunked route), the dense INT8 plan, or dense scaled-dot-product attention.
#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "H3/H3Transformer.hpp"
#include "H3/H3VSAInt8.hpp"

namespace h3 {
namespace {

// The key is each segment's start and stop in order, then the three latent extents. selectPlans
// compares it to decide whether a cached plan or rotation can be reused, so two layouts that give
// the same numbers share the same cached objects.
H3Transformer::PlanKey planKey(const H3Layout& layout) {
  H3Transformer::PlanKey key;
  for (const auto& s : layout.segments) {
    key.push_back(s.start);
    key.push_back(s.stop);
  }
  key.insert(key.end(), {layout.latentT, layout.latentH, layout.latentW});
  return key;
}

// Per token the time shift of its chunk's clock, as rotation tables [seqLen, 16].
std::pair<at::Tensor, at::Tensor> windowClock(const H3Layout& layout, const H3VSARoute::Chunk& chunk,
                                              const at::Tensor& invFreq, at::ScalarType dtype) {
  auto video = layout.segment(H3Layout::Kind::video);
  if (!video) throw std::invalid_argument("H3 forward: a window-clock route needs a video segment");
  if (invFreq.numel() < 16) throw std::invalid_argument("H3 forward: window clocks need 16 rotary frequencies");
  // The positions hold three numbers per token with time first, so the first video token's time
  // becomes the origin for audio and video alike.
  const double p0 = layout.positions[static_cast<size_t>(3 * video->start)];
  at::Tensor shift = at::zeros({layout.seqLen, 1}, at::kFloat);
  float* sp = shift.data_ptr<float>();
  for (const auto& seg : layout.segments) {
    if (seg.kind != H3Layout::Kind::audio && seg.kind != H3Layout::Kind::video) continue;
    for (int64_t i = seg.start; i < seg.stop; ++i) {
      // t counts chunks since the origin, and the clamp puts tokens before the origin in chunk 0
      // and late ones in the last chunk. With seconds 5, radius 1 and anchor 1, a token in chunk 3
      // gets (5 * 2 - 5 * 1) * 40 = 200, while chunks 0 to 2 get 0. Tokens of other segment kinds
      // keep the initial 0, which becomes cosine 1 and sine 0, an identity rotation.
      const double t = (layout.positions[static_cast<size_t>(3 * i)] - p0) / 40 / chunk.seconds;
      const double c = std::clamp<double>(std::floor(t), 0, static_cast<double>(chunk.count - 1));
      const double s = chunk.seconds;
      sp[i] = static_cast<float>(std::max(s * std::max(c - static_cast<double>(chunk.radius), 0.0) - s * static_cast<double>(chunk.anchor), 0.0) * 40);
    }
  }
  at::Tensor angles = (-shift) * invFreq.to(at::kFloat).reshape({-1}).slice(0, 0, 16).reshape({1, 16});
  return {angles.cos().to(dtype), angles.sin().to(dtype)};
}

}  // namespace

void H3Transformer::selectPlans(const H3Layout& layout, float sigma, float shiftVideo) {
  activeVSA.reset();
  if (sparseAttention && sparseAttention->active(sigma, shiftVideo, layout.seqLen)) {
    PlanKey key = planKey(layout);
    if (!vsaPlan || vsaPlan->first != key)
      vsaPlan = std::make_pair(key, std::make_shared<const H3VSAPlan>(H3VSAPlan::fromLayout(layout)));
    activeVSA = vsaPlan->second;
  }
  activeRoute.reset();
  // With no route, or once routedForwards has reached the limit, activeRoute stays empty and
  // int8Attention falls through to the sparse or dense choice.
  if (!timeRoute_ || (timeRouteForwards && routedForwards >= *timeRouteForwards)) return;
  PlanKey key = planKey(layout);
  if (!routedPlan || routedPlan->key != key)
    routedPlan = RoutedPlans{key, std::make_shared<const H3VSAPlan>(H3VSAPlan::routed(layout, *timeRoute_, false)),
                             std::make_shared<const H3VSAPlan>(H3VSAPlan::routed(layout, *timeRoute_, true))};
  // The condition groups as (activeVSA || chunk), so either one picks the tiled plan. Both
  // variants were built together above, so switching between them for one layout costs no rebuild.
  activeRoute = activeVSA || timeRoute_->chunk ? routedPlan->tiled : routedPlan->flat;
  routedForwards += 1;
  activeRotation.reset();
  if (lvsaRope && timeRoute_->chunk) {
    if (!lvsaRotation || lvsaRotation->key != key) {
      auto [cos, sin] = windowClock(layout, *timeRoute_->chunk, invFreq, dtype);
      lvsaRotation = Rotation{key, cos, sin};
    }
    activeRotation = std::make_pair(lvsaRotation->cos, lvsaRotation->sin);
  }
}

// A route wins over the sparse plan, which wins over the dense one, and nullopt tells the caller
// that no INT8 plan applies. A banded route without active sparse attention still runs through
// block lists, but with ratio 1.0 instead of the keep ratio.
std::optional<at::Tensor> H3Transformer::int8Attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  const double keep = sparseAttention ? sparseAttention->keepRatio : 0.1;
  if (activeRoute) {
    const bool banded = activeRoute->bands.has_value();
    const bool sparse = activeVSA || banded;
    const double ratio = !activeVSA && banded ? 1.0 : keep;
    return H3VSAInt8::attention(q, k, v, *activeRoute, sparse, ratio, activeRotation);
  }
  if (activeVSA) return H3VSAInt8::attention(q, k, v, *activeVSA, true, sparseAttention->keepRatio);
  if (int8Dense) {
    // The dense plan depends on the row count alone, so it is rebuilt when that changes.
    if (!densePlan || static_cast<int64_t>(densePlan->inv.size()) != q.size(0))
      densePlan = std::make_shared<const H3VSAPlan>(H3VSAPlan::dense(q.size(0)));
    return H3VSAInt8::attention(q, k, v, *densePlan, false, 0.1);
  }
  return std::nullopt;
}

}  // namespace h3
