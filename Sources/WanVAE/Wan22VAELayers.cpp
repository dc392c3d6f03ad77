/*
 * Implements stateless layer functions over channel-last frames; the only state is the Cache that
 * the caller passes in. Loading splits a five-axis kernel into one 2-D kernel per time tap, and
 * the temporal convolution is then a sum of 2-D convolutions over shifted frame windows. A clip
 * can therefore be run in chunks: each call reads the frames its slot kept from the previous chunk
 * and stores the ones the next chunk needs. Chunks must arrive in time order with the same Cache,
 * and a new clip needs an empty one.
 */
#include "WanVAE/Wan22VAELayers.hpp"

#include <algorithm>
#include <cmath>

#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/LoadError.hpp"
#include "VelmoraCore/ShapeText.hpp"
#include "WanVAE/ChannelNorm.hpp"

namespace wanvae {
namespace {

// Returns a view of the last n frames, or of all of them when x has fewer.
at::Tensor lastFrames(const at::Tensor& x, int64_t n) {
  const int64_t keep = std::min<int64_t>(x.size(0), n);
  return x.narrow(0, x.size(0) - keep, keep);
}

// The frames a cache slot keeps, in storage of their own: a view would hold the whole chunk.
at::Tensor ownFrames(const at::Tensor& x) {
  // Contiguous data that fills its whole storage is kept as it is; anything else is copied so the
  // larger storage can be released.
  return x.is_contiguous() && x.storage().nbytes() == x.nbytes() ? x : x.clone();
}

}  // namespace

std::vector<at::Tensor> Wan22VAELayers::kernelTaps(const core::Checkpoint& ck, const std::string& key,
                                                   at::ScalarType dtype) {
  const at::Tensor w = ck.tensor(key + ".weight");
  // A four-axis weight skips the square check below, so loadConv makes its own.
  if (w.dim() == 4) return {w.permute({0, 2, 3, 1}).to(dtype).contiguous()};
  if (w.dim() != 5 || w.size(3) != w.size(4))
    throw core::LoadError::unsupported(ck.prefix() + key + ".weight " + core::shapeText(w) +
                                       " is not a square [out, in, (kt,) kh, kw] kernel");
  std::vector<at::Tensor> taps;
  for (int64_t t = 0; t < w.size(2); ++t) taps.push_back(w.select(2, t).permute({0, 2, 3, 1}).to(dtype).contiguous());
  return taps;
}

Wan22VAELayers::Conv Wan22VAELayers::loadConv(const core::Checkpoint& ck, const std::string& key,
                                              at::ScalarType dtype, int64_t tap) {
  std::vector<at::Tensor> taps = kernelTaps(ck, key, dtype);
  const int64_t n = static_cast<int64_t>(taps.size());
  // With 3 taps, tap -1 becomes 2. The clamp below then brings an index outside the range to the
  // nearest tap, so a four-axis weight gives its single kernel for whatever tap is asked.
  const int64_t chosen = tap < 0 ? n + tap : tap;
  if (taps.front().size(1) != taps.front().size(2))
    throw core::LoadError::unsupported(ck.prefix() + key + ".weight is not a square kernel");
  const at::Tensor bias = ck.tensor(key + ".bias");
  core::requireVector(ck, key + ".bias", bias, taps.front().size(0));
  return {taps.at(static_cast<size_t>(std::clamp<int64_t>(chosen, 0, n - 1))), bias.to(dtype)};
}

const std::vector<std::string>& Wan22VAELayers::resBlockNeeds() {
  static const std::vector<std::string> needs{"norm1.gamma", "conv1.weight", "conv1.bias",
                                              "norm2.gamma", "conv2.weight", "conv2.bias"};
  return needs;
}

at::Tensor Wan22VAELayers::loadGamma(const core::Checkpoint& ck, const std::string& key, at::ScalarType dtype) {
  return ck.tensor(key + ".gamma").reshape({-1}).to(dtype);
}

at::Tensor Wan22VAELayers::conv(const at::Tensor& x, const Conv& c) {
  return core::conv2dChannelsLast(x, c.weight, c.bias);
}

at::Tensor Wan22VAELayers::norm(const at::Tensor& x, const at::Tensor& gamma) {
  return channelNorm(x, gamma, NormRounding::beforeScale);
}

at::Tensor Wan22VAELayers::sigmoidLinear(const at::Tensor& x) { return x * at::sigmoid(x); }

at::Tensor Wan22VAELayers::attention(const at::Tensor& x, const at::Tensor& gamma, const Conv& toQKV,
                                     const Conv& proj) {
  const int64_t n = x.size(0), h = x.size(1), w = x.size(2), c = x.size(3);
  // The frames act as the batch axis, so a position attends only to positions of its own frame.
  // The fused output holds q, k and v as three consecutive runs of c channels.
  const at::Tensor qkv = conv(norm(x, gamma), toQKV).reshape({n, h * w, 3 * c});
  const at::Tensor q = qkv.narrow(-1, 0, c).unsqueeze(1);
  const at::Tensor k = qkv.narrow(-1, c, c).unsqueeze(1);
  const at::Tensor v = qkv.narrow(-1, 2 * c, c).unsqueeze(1);
  const float scale = 1.0f / std::sqrt(static_cast<float>(c));
  const at::Tensor o = core::scaledDotProductAttention(q, k, v, scale).reshape({n, h, w, c});
  return x + conv(o, proj);
}

// The input is extended in front to F + kt - 1 frames, and tap i convolves the F frames starting
// at i. With kt = 3 and F = 4 there are 6 frames; tap 0 reads 0 to 3 and tap 2 reads 2 to 5, so
// output f depends on input frames f - 2 to f and on nothing later.
at::Tensor Wan22VAELayers::causalConv(const at::Tensor& x, const CausalConv& c,
                                      const std::optional<at::Tensor>& previous) {
  const int64_t kt = static_cast<int64_t>(c.taps.size()), F = x.size(0);
  at::Tensor s = x;
  if (kt >= 2) {
    std::vector<at::Tensor> parts;
    // Only the last kt - 1 frames of the history reach this chunk's frames.
    const std::optional<at::Tensor> history =
        previous ? std::optional<at::Tensor>(lastFrames(*previous, kt - 1)) : std::nullopt;
    const int64_t p = history ? history->size(0) : 0;
    // Zeros go before the history, since they stand for the frames furthest back in time.
    if (p < kt - 1) parts.push_back(at::zeros({kt - 1 - p, x.size(1), x.size(2), x.size(3)}, x.options()));
    if (history) parts.push_back(*history);
    parts.push_back(x);
    s = at::cat(parts, 0);
  }
  // Each tap convolves without bias (a zero bias adds exactly nothing); the bias comes last. The
  // sums accumulate in place: the same roundings as new sums, one output's memory.
  const at::Tensor zero = at::zeros_like(c.bias);
  at::Tensor y = core::conv2dChannelsLast(s.narrow(0, 0, F), c.taps[0], zero);
  for (int64_t i = 1; i < kt; ++i) y.add_(core::conv2dChannelsLast(s.narrow(0, i, F), c.taps[i], zero));
  return y.add_(c.bias);
}

// The old history is fetched before the slot is overwritten, because this chunk still needs it for
// its convolution. Slots are the only key into the cache, so two temporal convolutions that share
// a slot number would read each other's frames.
at::Tensor Wan22VAELayers::causal(const at::Tensor& x, const CausalConv& c, Cache& cache) {
  std::optional<at::Tensor> prev;
  if (auto it = cache.frames.find(c.slot); it != cache.frames.end()) prev = it->second;
  if (c.taps.size() > 1) {
    at::Tensor keep = lastFrames(x, 2);
    // A one-frame chunk cannot fill the two-frame history by itself, so the last frame kept before
    // it moves to the front.
    if (keep.size(0) <= 1 && prev) keep = at::cat({lastFrames(*prev, 1), keep}, 0);
    cache.frames[c.slot] = ownFrames(keep);
  }
  return causalConv(x, c, prev);
}

at::Tensor Wan22VAELayers::timeUpsample(const at::Tensor& x, const CausalConv& c, Cache& cache) {
  // A slot in neither set is on its first chunk, which returns without convolving and leaves only
  // a mark in rep. The second chunk finds the mark but no frames, so it convolves against zeros;
  // from then on the slot has frames and the mark is dropped.
  if (!cache.rep.count(c.slot) && !cache.frames.count(c.slot)) {
    cache.rep.insert(c.slot);
    return x;
  }
  std::optional<at::Tensor> prev;
  if (auto it = cache.frames.find(c.slot); it != cache.frames.end()) prev = it->second;
  at::Tensor keep = lastFrames(x, 2);
  // On the second chunk there is no earlier frame to put in front, so a one-frame chunk is stored
  // behind a zero frame.
  if (keep.size(0) <= 1) keep = at::cat({prev ? lastFrames(*prev, 1) : at::zeros_like(keep), keep}, 0);
  const at::Tensor y = causalConv(x, c, prev);
  cache.rep.erase(c.slot);
  cache.frames[c.slot] = ownFrames(keep);
  const int64_t F = x.size(0), H = x.size(1), W = x.size(2), C = x.size(3);
  // The convolution yields 2 * C channels per frame. Splitting them and moving the pair next to
  // the frame axis makes input frame f into output frames 2f, from the first C channels, and 2f +
  // 1, from the second C.
  return y.reshape({F, H, W, 2, C}).permute({0, 3, 1, 2, 4}).reshape({2 * F, H, W, C});
}

}  // namespace wanvae
