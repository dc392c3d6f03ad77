#pragma once
// The FILM frame-interpolation network read from its safetensors checkpoint: a feature pyramid
// per frame, bidirectional flow pyramids per pair, and for any time t between the two frames a
// warp of both towards t fused into the in-between frame. Work that depends on one frame
// (features) or one pair (flows) is split out so that callers reuse it across output times.
//
// Image-like tensors are channel-last with a batch of one, [1, H, W, C]; pixels are RGB in
// [0, 1]. Nothing is evaluated inside except where the stage clock asks for timings.
#include <ATen/ATen.h>

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace film {

class FILMNet {
 public:
  struct Conv {
    at::Tensor weight;  // [out, kH, kW, in], as stored
    at::Tensor bias;    // [out]
    int64_t size = 3;   // square kernel: 1, 2 or 3
    bool activation = true;  // a leaky ReLU follows
    // The same weights widened to float32 once, in ATen's [out, in, kH, kW] with channel-last
    // strides: every unit computes in float32 and rounds its result to the network's dtype.
    at::Tensor computeWeight;
    at::Tensor computeBias;
  };

  struct Features {
    std::vector<at::Tensor> images;    // 7 levels, level 0 = the frame
    std::vector<at::Tensor> features;  // 7 levels of cascaded features
    std::vector<at::Tensor> arrays() const;
  };

  struct PairFlow {
    // For the first and the second frame, levels 0 to 4: image and features joined.
    std::array<std::vector<at::Tensor>, 2> warpSources;
    std::vector<at::Tensor> forward;   // levels 0 to 4, first frame to second, [1, H, W, 2]
    std::vector<at::Tensor> backward;  // levels 0 to 4, second frame to first
    std::vector<at::Tensor> arrays() const;
  };

  using StageClock = std::function<void(const std::string& stage, double seconds)>;
  using Trace = std::vector<std::pair<std::string, at::Tensor>>;

  static constexpr int kLevels = 7;
  static constexpr int kSubLevels = 4;
  static constexpr int kFlowLevels = 5;
  // The coarsest level is the frame's size divided by 64, which must not be empty.
  static constexpr int64_t kMinimumSize = 64;

  // Loads the checkpoint and checks that its widths chain; throws FILMError or the reader's
  // error.
  explicit FILMNet(const std::string& path);

  at::ScalarType dtype = at::kHalf;  // the checkpoint's floating type; callers cast frames to it
  StageClock stageClock;             // empty: no profiling
  std::vector<std::vector<Conv>> extract;     // 4 sub-levels of 2
  std::vector<Conv> deepPredictor;            // 5, shared by the coarse levels
  std::vector<std::vector<Conv>> predictors;  // levels 2, 1, 0; 5 each
  std::vector<std::vector<Conv>> fuse;        // levels 3, 2, 1, 0; 3 each
  Conv outputConv;

  Features features(const at::Tensor& image) const;
  PairFlow pairFlow(const Features& first, const Features& second) const;
  // The frame at t (0 = the first frame's time), [1, H, W, 3] in dtype, not clipped.
  at::Tensor synthesize(const PairFlow& pair, float t) const;
  // Named intermediates for parity checks: 6 feature levels, then 5 forward and 5 backward flows.
  Trace traces(const Features& first, const Features& second, const PairFlow& pair) const;

  // Refuses frames smaller than kMinimumSize in either direction.
  static void checkFrameSize(int64_t width, int64_t height);

  // One unit; 3x3 units whose float32 input exceeds kConvStripeAbove run in stripes of
  // kConvStripeBytes, which is faster at that size (measured per layer shape).
  static at::Tensor apply(const Conv& conv, const at::Tensor& x);
  static constexpr int64_t kConvStripeAbove = int64_t{256} << 20;
  static constexpr int64_t kConvStripeBytes = int64_t{16} << 20;
  // One unit on its input's parts joined along channels, joined stripe by stripe when it runs in
  // stripes, so that the joined input never exists at full size.
  static at::Tensor applyJoined(const Conv& conv, const std::vector<at::Tensor>& parts);
  // One unit over stripes of rows whose float32 input is at most stripeBytes, each read with its
  // neighbouring rows, so that the float32 copies stay stripe-sized; the same result as one piece.
  static at::Tensor applyInStripes(const Conv& conv, const std::vector<at::Tensor>& parts, int64_t stripeBytes);
  static at::Tensor estimate(const std::vector<Conv>& convs, const at::Tensor& a, const at::Tensor& b);
  // Flows from pyramid a towards pyramid b, levels 0 to 4.
  std::vector<at::Tensor> flow(const std::vector<at::Tensor>& a, const std::vector<at::Tensor>& b) const;
  at::Tensor fusion(const std::vector<at::Tensor>& aligned) const;

  // Resampling, computed in float32 and returned in x's dtype.
  static at::Tensor avgPool(const at::Tensor& x);
  static at::Tensor bilinear(const at::Tensor& x, int64_t height, int64_t width);
  static at::Tensor nearest(const at::Tensor& x, int64_t height, int64_t width);
  // Backward warp: output pixel (i, j) samples x at (i + flow_y, j + flow_x), edges repeated.
  static at::Tensor warpGather(const at::Tensor& x, const at::Tensor& flow);

 private:
  void checkWidths(const std::string& path) const;
};

}  // namespace film
