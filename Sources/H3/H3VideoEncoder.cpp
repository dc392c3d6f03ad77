/*
 * Turns frames into normalised latents by preparing the pixels, cutting them into clips and
 * overlapping tiles, and running moments on each piece. tiledEncode does the spatial cutting for
 * both entry points; encode adds the 17-frame clips and takes the mean, while encodeImage draws a
 * sample from the distribution. Both then subtract the latent mean and divide by the std.
 */
#include "H3/H3VideoEncoder.hpp"

#include <map>
#include <stdexcept>

#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/ShapeText.hpp"
#include "VelmoraCore/TorchGenerator.hpp"

namespace h3 {
namespace {

void requireFrames(const at::Tensor& frames) {
  if (frames.dim() != 4 || frames.size(3) != 3 || frames.size(0) < 1) {
    throw std::invalid_argument("video encode needs frames [T, H, W, 3], got " + core::shapeText(frames));
  }
  if (frames.size(1) < 32 || frames.size(2) < 32) {
    throw std::invalid_argument("video encode needs frames of at least 32 x 32 pixels, got " +
                                std::to_string(frames.size(2)) + " x " + std::to_string(frames.size(1)));
  }
}

}  // namespace

// Maps 0..1 to -1..1 and back before applying the ImageNet mean and deviation. The detour is not a
// no-op: each step's rounding to dtype can change the value, so folding the steps together could
// alter the network's input.
at::Tensor H3VideoEncoder::prepare(const at::Tensor& frames) const {
  // Each step rounds to dtype, as dtype's own arithmetic would.
  auto x = rounded((frames.to(at::kFloat) * 2 - 1).to(work_));
  auto m = at::tensor({0.485f, 0.456f, 0.406f}).to(dtype_).to(work_);
  auto d = at::tensor({0.229f, 0.224f, 0.225f}).to(dtype_).to(work_);
  x = rounded(rounded(rounded(x + 1) * 0.5) - m);
  x = rounded(x / d);
  return x.permute({3, 0, 1, 2}).unsqueeze(0).contiguous();
}

at::Tensor H3VideoEncoder::tiledEncode(const at::Tensor& x) const {
  const auto rows = tiling_.split(x.size(3)), cols = tiling_.split(x.size(4));
  const size_t nr = rows.starts.size(), nc = cols.starts.size();
  std::vector<at::Tensor> encoded;
  for (size_t r = 0; r < nr; ++r)
    for (size_t c = 0; c < nc; ++c) {
      auto m = moments(x.narrow(3, rows.starts[r], rows.lens[r]).narrow(4, cols.starts[c], cols.lens[c]));
      core::eval(m);
      encoded.push_back(m);
    }
  std::vector<at::Tensor> done;
  for (size_t r = 0; r < nr; ++r) {
    std::vector<at::Tensor> row;
    for (size_t c = 0; c < nc; ++c) {
      auto tile = encoded[r * nc + c];
      // Blending takes the neighbours from encoded, as the network gave them, not from the tiles
      // already blended. Overlaps are in pixels and the tiles in latent cells, hence the / 16: 64
      // pixels are 4 cells.
      if (r > 0) tile = H3VAETiling::blend(encoded[(r - 1) * nc + c], tile, rows.overlaps[r - 1] / 16, 3);
      if (c > 0) tile = H3VAETiling::blend(encoded[r * nc + c - 1], tile, cols.overlaps[c - 1] / 16, 4);
      // The trailing overlap is cut off because the next tile carries the blended cells for it.
      if (r + 1 < nr) tile = tile.narrow(3, 0, tile.size(3) - rows.overlaps[r] / 16);
      if (c + 1 < nc) tile = tile.narrow(4, 0, tile.size(4) - cols.overlaps[c] / 16);
      row.push_back(tile);
    }
    done.push_back(at::cat(row, 4));
  }
  return at::cat(done, 3);
}

at::Tensor H3VideoEncoder::encode(const at::Tensor& frames,
                                  const std::optional<std::vector<int64_t>>& clipKeys) const {
  requireFrames(frames);
  auto x = prepare(frames);
  const int64_t t = x.size(2);
  at::Tensor m;
  if (t == 1) {
    m = tiledEncode(x);
    m = m.narrow(2, m.size(2) - 1, 1);
  } else {
    const int64_t clips = (t + 16) / 17;
    if (clipKeys && static_cast<int64_t>(clipKeys->size()) < clips) {
      throw std::invalid_argument("video encode of " + std::to_string(t) + " frames needs " +
                                  std::to_string(clips) + " clip keys, got " +
                                  std::to_string(clipKeys->size()));
    }
    std::map<int64_t, at::Tensor> seen;
    std::vector<at::Tensor> parts;
    for (int64_t i = 0; i < t; i += 17) {
      const int64_t key = clipKeys ? (*clipKeys)[i / 17] : 0;
      if (clipKeys) {
        // A repeated key reuses the earlier clip's latents without comparing pixels, so a key
        // shared by different clips gives wrong latents.
        if (auto it = seen.find(key); it != seen.end()) {
          parts.push_back(it->second);
          continue;
        }
      }
      auto clip = x.narrow(2, i, std::min(t, i + 17) - i);
      // A short last clip is filled up to 17 frames by repeating its final frame.
      if (clip.size(2) < 17) {
        clip = at::cat({clip, clip.narrow(2, clip.size(2) - 1, 1).expand({-1, -1, 17 - clip.size(2), -1, -1})}, 2);
      }
      auto encoded = tiledEncode(clip);
      core::eval(encoded);
      parts.push_back(encoded);
      if (clipKeys) seen[key] = encoded;
    }
    // Each clip gives 5 latent frames and the last 3 of the whole are dropped: 18 frames make 2
    // clips and 10 latent frames, of which 7 are kept.
    m = at::cat(parts, 2);
    m = m.narrow(2, 0, m.size(2) - 3);
  }
  auto mean = m.narrow(1, 0, 24).to(at::kFloat);
  return ((mean - stats_.mean.view({1, 24, 1, 1, 1})) / stats_.std.view({1, 24, 1, 1, 1})).contiguous();
}

at::Tensor H3VideoEncoder::encodeImage(const at::Tensor& frame) const {
  requireFrames(frame);
  if (frame.size(0) != 1)
    throw std::invalid_argument("encodeImage needs exactly 1 frame, got " + std::to_string(frame.size(0)));
  auto m = tiledEncode(prepare(frame)).to(at::kFloat);
  auto mean = m.narrow(1, 0, 24), logvar = m.narrow(1, 24, 24);
  const int64_t h = m.size(3), w = m.size(4);
  auto values = core::TorchGenerator(42).randn(24 * h * w);
  auto noise = at::from_blob(values.data(), {1, 24, 1, h, w}, at::kFloat).clone();
  // Half the log-variance is the log of the deviation; the clamp keeps the deviation between e^-15
  // and e^10. The fixed seed gives frames of equal size the same noise.
  auto z = mean + at::exp(0.5 * logvar.clamp(-30, 20)) * noise;
  return ((z - stats_.mean.view({1, 24, 1, 1, 1})) / stats_.std.view({1, 24, 1, 1, 1})).contiguous();
}

void H3VideoEncoder::traceTile(const at::Tensor& frames, const Trace& trace) const {
  requireFrames(frames);
  moments(prepare(frames), trace);
}

}  // namespace h3
