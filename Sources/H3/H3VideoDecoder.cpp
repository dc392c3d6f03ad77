/*
 * Turns latents into pixel frames, using overlapping tiles in space and overlapping windows in
 * time. Latents are de-normalised, cut into tiles, run through decodePixels in batches and blended
 * back into one picture; finalize then restores the colour range. The streaming decode repeats
 * this per window and holds back a five-frame tail to blend into the next, while decodeImage needs
 * a single pass. Blending comes before finalize, so overlaps are mixed unclamped.
 */
#include "H3/H3VideoDecoder.hpp"

#include <stdexcept>

#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace h3 {
namespace {

// finalize wraps these arrays without copying them, so they need storage that outlives the call.
constexpr float kImageMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kImageStd[3] = {0.229f, 0.224f, 0.225f};

void requireLatents(const at::Tensor& x, const char* what) {
  if (x.dim() != 5 || x.size(0) != 1 || x.size(1) != 24) {
    throw std::invalid_argument(std::string(what) + " needs latents [1, 24, T, h, w], got " +
                                core::shapeText(x));
  }
}

}  // namespace

// Five latent frames give 1 + 4 * 4 = 17 frames, and seven give 17 + 1 + 4 = 22.
int64_t H3VideoDecoder::outputFrames(int64_t latentFrames) {
  int64_t f = 0;
  for (int64_t j = 0; j < latentFrames; ++j) f += j % 5 == 0 ? 1 : 4;
  return f;
}

// T + 3 is rounded up to a multiple of 5: T = 7 gives 10 and one window, T = 8 gives 15 and two.
// decode repeats this padding sum, so the two must change together.
int64_t H3VideoDecoder::windowCount(int64_t latentFrames) {
  const int64_t pad = (5 - (latentFrames + 3) % 5) % 5;
  const int64_t c = latentFrames + 3 + pad;
  return c > 9 ? c / 5 - 1 : 1;
}

int64_t H3VideoDecoder::tileCount(int64_t h, int64_t w) {
  const H3VAETiling tiling;
  return static_cast<int64_t>(tiling.split(16 * h).starts.size() * tiling.split(16 * w).starts.size());
}

// Channel 4c + 2dy + dx lands in colour c at pixel (2y + dy, 2x + dx): channel 6 fills the odd
// rows and even columns of colour 1.
at::Tensor H3VideoDecoder::pixelShuffle(const at::Tensor& x) {
  const int64_t b = x.size(0), t = x.size(2), h = x.size(3), w = x.size(4);
  return x.reshape({b, 3, 2, 2, t, h, w}).permute({0, 1, 4, 5, 2, 6, 3}).reshape({b, 3, t, 2 * h, 2 * w});
}

at::Tensor H3VideoDecoder::denormalize(const at::Tensor& latents) const {
  return (latents.to(at::kFloat) * stats_.std.view({1, 24, 1, 1, 1}) +
          stats_.mean.view({1, 24, 1, 1, 1}))
      .to(dtype_);
}

at::Tensor H3VideoDecoder::finalize(const at::Tensor& x) const {
  auto y = x.to(at::kFloat);
  // Shuffling has to come first, since the three-channel mean and std cannot broadcast over 12
  // channels.
  if (outputScale() == 2) y = pixelShuffle(y);
  auto mean = at::from_blob(const_cast<float*>(kImageMean), {1, 3, 1, 1, 1}, at::kFloat);
  auto std = at::from_blob(const_cast<float*>(kImageStd), {1, 3, 1, 1, 1}, at::kFloat);
  return (y * std + mean).clamp(0, 1);
}

void H3VideoDecoder::decode(const at::Tensor& latents, const Progress& progress,
                            const Emit& emit) const {
  requireLatents(latents, "decode");
  if (isImageDecoder()) throw std::invalid_argument("decode needs a video decoder, not an image decoder");
  const int64_t t = latents.size(2);
  if (t < 2) throw std::invalid_argument("decode needs at least 2 latent frames, got " + std::to_string(t));
  auto x = denormalize(latents);
  int64_t pad = (5 - (t + 3) % 5) % 5;
  const int64_t c = t + 3 + pad;
  // Reached for T = 2, where c is 5; five more frames bring it to the 7 of a full window.
  if (c <= 9) pad += 5;
  const int64_t windows = windowCount(t);
  x = at::cat({x, x.narrow(2, t - 1, 1).expand({-1, -1, pad, -1, -1})}, 2);
  const int64_t padded = t + pad, total = outputFrames(t);
  int64_t delivered = 0;
  // Cuts off frames that exist only because of padding: T = 8 yields 2 * 17 + 5 = 39 frames, of
  // which 26 go out.
  auto send = [&](const at::Tensor& piece) {
    const int64_t n = std::min(total - delivered, piece.size(2));
    if (n < 1) return;
    auto out = piece.narrow(2, 0, n).contiguous();
    core::eval(out);
    emit(out);
    delivered += n;
  };
  at::Tensor tail;
  for (int64_t w = 0; w < windows; ++w) {
    if (core::Cancellation::isCancelled()) return;
    const int64_t begin = 5 * w, end = std::min(begin + 7, padded);
    auto frames = tiledDecode(x.narrow(2, begin, end - begin));
    if (progress) progress(w + 1, windows);
    // A full window gives 28 frames and the next one starts 20 later, so frames 23 to 27 here line
    // up with frames 3 to 7 there, as the blend requires. Frames 20 to 22 match the next window's
    // dropped lead-in and go unused, which leaves 17 per step.
    auto head = frames.narrow(2, 3, 17);
    if (tail.defined()) head = H3VAETiling::blend(tail, head, 5, 2);
    send(finalize(head));
    // Copying the five frames lets the rest of the window be freed.
    tail = frames.narrow(2, 23, 5).contiguous();
    core::eval(tail);
  }
  send(finalize(tail));
}

at::Tensor H3VideoDecoder::decode(const at::Tensor& latents, const Progress& progress) const {
  std::vector<at::Tensor> pieces;
  decode(latents, progress, [&](const at::Tensor& piece) { pieces.push_back(piece); });
  return at::cat(pieces, 2);
}

at::Tensor H3VideoDecoder::decodeImage(const at::Tensor& latents, const Progress& progress) const {
  requireLatents(latents, "decodeImage");
  if (!isImageDecoder()) throw std::invalid_argument("decodeImage needs an image decoder (decoder.proj_out of 768)");
  if (latents.size(2) != 1)
    throw std::invalid_argument("decodeImage needs exactly 1 latent frame, got " + std::to_string(latents.size(2)));
  const int64_t tiles = tileCount(latents.size(3), latents.size(4));
  return finalize(tiledDecode(denormalize(latents), [&](int64_t done) {
    if (progress) progress(done, tiles);
  }));
}

at::Tensor H3VideoDecoder::decodeWindow(const at::Tensor& latents, bool tiled) const {
  requireLatents(latents, "decodeWindow");
  auto x = denormalize(latents);
  auto frames = tiled ? tiledDecode(x) : decodePixels(x);
  return finalize(frames.narrow(2, 3, std::max<int64_t>(frames.size(2) - 3, 0)));
}

at::Tensor H3VideoDecoder::tiledDecode(const at::Tensor& x, const std::function<void(int64_t)>& tilesDone) const {
  const auto rows = tiling_.split(16 * x.size(3)), cols = tiling_.split(16 * x.size(4));
  const size_t nr = rows.starts.size(), nc = cols.starts.size();
  std::vector<at::Tensor> tiles;
  // Tile starts and lengths must be multiples of 16 to map onto latent cells, and tiles of one
  // batch must share a size to be joined on axis 0.
  for (size_t r = 0; r < nr; ++r)
    for (size_t c = 0; c < nc; ++c)
      tiles.push_back(x.narrow(3, rows.starts[r] / 16, rows.lens[r] / 16)
                          .narrow(4, cols.starts[c] / 16, cols.lens[c] / 16));
  std::vector<at::Tensor> decoded;
  const size_t batch = static_cast<size_t>(std::max<int64_t>(tileBatch, 1));
  for (size_t i = 0; i < tiles.size(); i += batch) {
    std::vector<at::Tensor> group(tiles.begin() + i, tiles.begin() + std::min(tiles.size(), i + batch));
    auto out = decodePixels(at::cat(group, 0));
    core::eval(out);
    for (int64_t j = 0; j < out.size(0); ++j) decoded.push_back(out.narrow(0, j, 1));
    if (tilesDone) tilesDone(static_cast<int64_t>(decoded.size()));
  }
  std::vector<at::Tensor> done;
  at::Tensor strip;
  for (size_t r = 0; r < nr; ++r) {
    std::vector<at::Tensor> kept;
    at::Tensor previous;
    for (size_t c = 0; c < nc; ++c) {
      auto tile = decoded[r * nc + c];
      // strip is the lower edge of the joined row above, so its columns are found by cols.starts.
      // Blending downwards first means previous already carries that blend when the next tile
      // blends sideways.
      if (r > 0) {
        tile = H3VAETiling::blend(strip.narrow(4, cols.starts[c], cols.lens[c]), tile,
                                  rows.overlaps[r - 1], 3);
      }
      if (c > 0) tile = H3VAETiling::blend(previous, tile, cols.overlaps[c - 1], 4);
      previous = tile;
      // The right overlap is dropped because the next tile holds its blended copy: two 256-wide
      // tiles overlapping by 64 keep 192 + 256 = 448 columns.
      kept.push_back(c + 1 < nc ? tile.narrow(4, 0, tile.size(4) - cols.overlaps[c]) : tile);
    }
    auto row = at::cat(kept, 4);
    if (r + 1 < nr) {
      // The bottom overlap is held back in the same way, and the next row delivers it blended.
      const int64_t o = rows.overlaps[r], keep = row.size(3) - o;
      strip = row.narrow(3, keep, o).contiguous();
      row = row.narrow(3, 0, keep);
    }
    row = row.contiguous();
    core::eval(row);
    done.push_back(row);
  }
  return at::cat(done, 3);
}

}  // namespace h3
