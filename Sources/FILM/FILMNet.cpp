/*
 * Interpolates a frame between two others. Each frame becomes a pyramid of images and features,
 * pairFlow estimates motion both ways from two pyramids, and synthesize warps both frames to time
 * t and fuses them from coarse to fine. Only synthesize depends on t, so one PairFlow can serve
 * several times. Tensors keep height in dimension 1, width in 2 and channels in 3; convolutions
 * run in 32-bit float and return the input's type.
 */
#include "FILM/FILMNet.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "FILM/FILMError.hpp"
#include "Support/Elapsed.hpp"
#include "VelmoraCore/Eval.hpp"

namespace film {
namespace {

at::Tensor joinChannels(const std::vector<at::Tensor>& parts) { return at::cat(parts, 3); }

// a + b rounded to dtype: the network's elementwise steps round like its convolutions.
at::Tensor add(const at::Tensor& a, const at::Tensor& b, at::ScalarType dtype) {
  return (a.to(at::kFloat) + b.to(at::kFloat)).to(dtype);
}

at::Tensor scaled(const at::Tensor& x, float factor, at::ScalarType dtype) {
  return (x.to(at::kFloat) * factor).to(dtype);
}

// t as the network's dtype rounds it.
float inDType(float value, at::ScalarType dtype) {
  // A half-precision network turns 0.1 into about 0.09998, so the scaling uses the value that type
  // can hold.
  return at::scalar_tensor(value, at::kFloat).to(dtype).to(at::kFloat).item<float>();
}

}  // namespace

std::vector<at::Tensor> FILMNet::Features::arrays() const {
  std::vector<at::Tensor> all = images;
  all.insert(all.end(), features.begin(), features.end());
  return all;
}

std::vector<at::Tensor> FILMNet::PairFlow::arrays() const {
  std::vector<at::Tensor> all = warpSources[0];
  // The list holds pointers so that the tensor vectors are not copied just to be walked. The order
  // is first sources, second sources, forward, backward.
  for (const auto* list : {&warpSources[1], &forward, &backward}) all.insert(all.end(), list->begin(), list->end());
  return all;
}

void FILMNet::checkFrameSize(int64_t width, int64_t height) {
  if (width < kMinimumSize || height < kMinimumSize) {
    throw FILMError("FILM needs frames of at least 64x64 pixels, got " + std::to_string(width) + "x" +
                    std::to_string(height));
  }
}

at::Tensor FILMNet::apply(const Conv& conv, const at::Tensor& x) { return applyJoined(conv, {x}); }

at::Tensor FILMNet::applyJoined(const Conv& conv, const std::vector<at::Tensor>& parts) {
  int64_t channels = 0;
  for (const at::Tensor& part : parts) channels += part.size(3);
  // Size of the joined input as 32-bit floats, 4 bytes per value, for one item of the batch.
  const int64_t bytes = parts.front().size(1) * parts.front().size(2) * channels * 4;
  const bool striped = conv.size == 3 && bytes > kConvStripeAbove;
  // The largest int64 as a limit makes the row count clamp to the full height, so the convolution
  // runs in one piece.
  return applyInStripes(conv, parts, striped ? kConvStripeBytes : std::numeric_limits<int64_t>::max());
}

// Runs the convolution over bands of rows so that the joined float input exists for one band at a
// time. Each band also reads the neighbouring rows its kernel reaches, which makes the seams match
// a run in one piece.
at::Tensor FILMNet::applyInStripes(const Conv& conv, const std::vector<at::Tensor>& parts, int64_t stripeBytes) {
  // Zero rows above and below, columns left and right: the 2x2 units pad below and right only,
  // so the size is kept.
  const int64_t before = conv.size % 2 == 0 ? 0 : conv.size / 2, after = conv.size - 1 - before;
  const at::Tensor& x = parts.front();
  const int64_t height = x.size(1), width = x.size(2);
  int64_t channels = 0;
  for (const at::Tensor& part : parts) channels += part.size(3);
  // At width 1000 and 100 channels a row takes 400,000 bytes, so a limit of 4,000,000 gives 10
  // rows. The clamp keeps at least one row even when a single row exceeds the limit.
  const int64_t rows = std::clamp<int64_t>(stripeBytes / (width * channels * 4), 1, height);
  // Rows [begin, end) of the parts, joined along channels.
  auto joined = [&](int64_t begin, int64_t end) {
    // A single part is only narrowed to a view, which avoids the copy that joining makes.
    if (parts.size() == 1) return x.narrow(1, begin, end - begin);
    std::vector<at::Tensor> pieces;
    for (const at::Tensor& part : parts) pieces.push_back(part.narrow(1, begin, end - begin));
    return joinChannels(pieces);
  };
  auto unit = [&](const at::Tensor& piece, int64_t top, int64_t bottom) {
    at::Tensor input = piece.to(at::kFloat).permute({0, 3, 1, 2});
    int64_t padRows = top, padColumns = before;
    // conv2d pads both ends of a dimension equally, so uneven padding is added by hand. Its own
    // padding is then set to 0, or the columns would be padded twice.
    if (top != bottom || before != after) {
      input = at::constant_pad_nd(input, {before, after, top, bottom}).contiguous(at::MemoryFormat::ChannelsLast);
      padRows = padColumns = 0;
    }
    at::Tensor y = at::conv2d(input, conv.computeWeight, conv.computeBias, 1, {padRows, padColumns});
    // In place is fine here because y is the fresh result of the convolution and nothing else
    // refers to it.
    if (conv.activation) y = at::leaky_relu_(y, 0.2);
    return y.permute({0, 2, 3, 1});
  };
  if (rows >= height) return unit(joined(0, height), before, after).to(x.scalar_type()).contiguous();
  at::Tensor out = at::empty({x.size(0), height, width, conv.computeWeight.size(0)}, x.options());
  for (int64_t r0 = 0; r0 < height; r0 += rows) {
    const int64_t n = std::min(rows, height - r0);
    // Input rows [first, last) feed the stripe; those outside the frame are zero padding.
    const int64_t first = r0 - before, last = r0 + n + after;
    // With a 3x3 kernel, height 25 and 10 rows a band: the first reads rows 0 to 10 with one zero
    // row above, the second rows 9 to 20 with none, the last rows 19 to 24 with one below.
    const int64_t begin = std::max<int64_t>(first, 0), end = std::min(last, height);
    // The copy converts the band from float to the type of the first part, as the one-piece path
    // does with its explicit conversion.
    out.narrow(1, r0, n).copy_(unit(joined(begin, end), begin - first, last - end));
  }
  return out;
}

FILMNet::Features FILMNet::features(const at::Tensor& image) const {
  checkFrameSize(image.size(2), image.size(1));
  Features result;
  result.images.push_back(image);
  for (int k = 1; k < kLevels; ++k) result.images.push_back(avgPool(result.images.back()));
  std::vector<std::vector<at::Tensor>> sub(kLevels);
  for (int g = 0; g < kLevels; ++g) {
    // Near the coarse end the chain is cut short, since sub-level i of image g belongs to level g
    // + i and no level lies beyond kLevels - 1.
    const int levels = std::min(kSubLevels, kLevels - g);
    at::Tensor y = result.images[g];
    for (int i = 0; i < levels; ++i) {
      y = apply(extract[i][1], apply(extract[i][0], y));
      sub[g].push_back(y);
      // No pooling after the last sub-level, whose pooled result would not be used.
      if (i < levels - 1) y = avgPool(y);
    }
  }
  for (int g = 0; g < kLevels; ++g) {
    std::vector<at::Tensor> terms;
    // Joins outputs that have been pooled equally often. Level 2 takes sub[2][0], sub[1][1] and
    // sub[0][2]; level 0 has only sub[0][0]. The order of the terms fixes which channels the
    // stored weights see.
    for (int i = 0; i < kSubLevels && g - i >= 0; ++i) terms.push_back(sub[g - i][i]);
    result.features.push_back(joinChannels(terms));
  }
  return result;
}

// The first layer takes both feature maps joined, a before b; swapping them would feed the weights
// the wrong frame.
at::Tensor FILMNet::estimate(const std::vector<Conv>& convs, const at::Tensor& a, const at::Tensor& b) {
  at::Tensor y = applyJoined(convs.front(), {a, b});
  for (size_t i = 1; i < convs.size(); ++i) y = apply(convs[i], y);
  return y;
}

// The finest three levels have their own estimators, every coarser one the shared one. The
// flow at each level, 2 * upsampled coarser flow + residual, is also the level's output.
std::vector<at::Tensor> FILMNet::flow(const std::vector<at::Tensor>& a, const std::vector<at::Tensor>& b) const {
  std::vector<at::Tensor> flows(kLevels);
  at::Tensor v = estimate(deepPredictor, a[kLevels - 1], b[kLevels - 1]);
  flows[kLevels - 1] = v;
  for (int k = kLevels - 2; k >= 0; --k) {
    const std::vector<Conv>& estimator = k >= 3 ? deepPredictor : predictors[2 - k];
    // Vectors count pixels of their own level, so a shift of 3 becomes 6 one level finer. Taking
    // the target size from a[k] keeps the flow on that level's grid.
    const at::Tensor u = scaled(bilinear(v, a[k].size(1), a[k].size(2)), 2.0f, dtype);
    // b is first warped by the flow known so far, so the estimator has only the remaining motion
    // to find.
    const at::Tensor residual = estimate(estimator, a[k], warpGather(b[k], u));
    v = add(u, residual, dtype);
    flows[k] = v;
  }
  // The coarser flows served only to start the finer ones; fusion needs just the finest
  // kFlowLevels.
  return {flows.begin(), flows.begin() + kFlowLevels};
}

FILMNet::PairFlow FILMNet::pairFlow(const Features& first, const Features& second) const {
  PairFlow pair;
  for (int side = 0; side < 2; ++side) {
    const Features& f = side == 0 ? first : second;
    // Image and features are joined so that one warp moves both. The image's 3 channels come
    // first.
    for (int k = 0; k < kFlowLevels; ++k) pair.warpSources[side].push_back(joinChannels({f.images[k], f.features[k]}));
  }
  // The forward flow lies on the first frame's grid and looks up the second; the backward flow is
  // the reverse.
  pair.forward = flow(first.features, second.features);
  pair.backward = flow(second.features, first.features);
  return pair;
}

at::Tensor FILMNet::synthesize(const PairFlow& pair, float t) const {
  const float tau = inDType(t, dtype);
  // Derived from the rounded tau rather than from t, then rounded itself, so both weights are
  // values the network's type can hold.
  const float rest = inDType(1.0f - tau, dtype);
  const auto start = std::chrono::steady_clock::now();
  std::vector<at::Tensor> aligned;
  for (int k = 0; k < kFlowLevels; ++k) {
    // At t = 0.25 the first frame is fetched with 0.25 of the backward flow and the second with
    // 0.75 of the forward flow.
    const at::Tensor back = scaled(pair.backward[k], tau, dtype);
    const at::Tensor fore = scaled(pair.forward[k], rest, dtype);
    // This channel order is what the fusion weights expect, and the two flows account for the
    // extra 4 channels counted in checkWidths.
    aligned.push_back(joinChannels({warpGather(pair.warpSources[0][k], back),
                                    warpGather(pair.warpSources[1][k], fore), back, fore}));
  }
  if (stageClock) {
    // Evaluated before the clock is read, so that the stage's time includes its work; without a
    // clock this step is skipped.
    core::eval(aligned);
    stageClock("synth.warp", support::secondsSince(start));
  }
  const auto fused = std::chrono::steady_clock::now();
  at::Tensor output = fusion(aligned);
  if (stageClock) {
    core::eval(output);
    stageClock("synth.fuse", support::secondsSince(fused));
  }
  return output;
}

at::Tensor FILMNet::fusion(const std::vector<at::Tensor>& aligned) const {
  // Starts at the coarsest aligned level and moves through levels 3, 2, 1 and 0. Each round
  // resizes the running result to the next level, applies the 2x2 layer, then joins the level's
  // own channels ahead of it for two 3x3 layers.
  at::Tensor y = aligned[kFlowLevels - 1];
  for (int j = 0; j < 4; ++j) {
    const at::Tensor& level = aligned[3 - j];
    y = apply(fuse[j][0], nearest(y, level.size(1), level.size(2)));
    y = apply(fuse[j][2], applyJoined(fuse[j][1], {level, y}));
  }
  // A 1x1 layer without activation brings the result to the 3 image channels. Values are not
  // clamped here.
  return apply(outputConv, y);
}

FILMNet::Trace FILMNet::traces(const Features& first, const Features& second, const PairFlow& pair) const {
  Trace trace;
  // Samples a fine, a middle and a coarse feature level, so the pyramid must have at least 7
  // levels.
  for (int i : {0, 3, 6}) {
    trace.emplace_back("feat0." + std::to_string(i), first.features[i]);
    trace.emplace_back("feat1." + std::to_string(i), second.features[i]);
  }
  for (int k = 0; k < kFlowLevels; ++k) {
    trace.emplace_back("fwd_flow." + std::to_string(k), pair.forward[k]);
    trace.emplace_back("bwd_flow." + std::to_string(k), pair.backward[k]);
  }
  return trace;
}

}  // namespace film
