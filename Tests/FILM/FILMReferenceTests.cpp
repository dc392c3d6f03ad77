// FILM against a plain float64 reference written from the network's definition: channel-first
// convolutions on the checkpoint's own [out, in, kH, kW] weights, explicit sample positions for
// every resize and warp, on a float32 tiny checkpoint at an odd frame size.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "FILM/FILMNet.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyFILM.hpp"
#include "VelmoraCore/SafeTensors.hpp"

namespace {

using at::Tensor;
using Pyramid = std::vector<Tensor>;

// Holds the checkpoint's tensors by name, filled by the test from the file the network loads.
// features() builds the pyramids, flow() turns two of them into per-level flows, and synthesize()
// calls flow() in both directions before fusing. Tensors are float64 [1, C, H, W]; warp() reads
// batch index 0 alone, so a larger batch would come out wrong.
struct Reference {
  std::map<std::string, Tensor> weights;

  // at() throws on an unknown name, so a misspelt stem stops the test instead of giving an empty
  // weight.
  Tensor w(const std::string& name) const { return weights.at(name).to(at::kDouble); }
  // One convolution unit; 2×2 kernels pad one row below and one column to the right.
  Tensor apply(const std::string& stem, const Tensor& x, bool leaky) const {
    const Tensor weight = w(stem + ".weight");
    // Kernels are taken as square. An odd size pads half on each side (3 pads 1, 1 pads 0); an
    // even size of 2 gets one extra row and column, so n + 1 - 2 + 1 = n and both keep the input's
    // size.
    const int64_t size = weight.size(2);
    Tensor y = size % 2 ? at::conv2d(x, weight, w(stem + ".bias"), 1, size / 2)
                        : at::conv2d(at::constant_pad_nd(x, {0, 1, 0, 1}), weight, w(stem + ".bias"));
    // Leaky ReLU with slope 0.2: -1 becomes -0.2, while 3 stays 3 because 0.6 is smaller.
    return leaky ? at::maximum(y, 0.2 * y) : y;
  }
  // The size is floored, so an odd trailing row or column is dropped: a width of 67 goes 33, 16,
  // 8, 4, 2, 1.
  static Tensor pool(const Tensor& x) { return at::avg_pool2d(x, 2, 2); }
  // Half-pixel-centre sample positions of one axis, in float32 as the network takes them.
  static void axis(int64_t a, int64_t n, std::vector<int64_t>& lo, std::vector<int64_t>& hi, std::vector<double>& f) {
    for (int64_t i = 0; i < n; ++i) {
      // With a = 2 and n = 4 the positions are -0.25, 0.25, 0.75 and 1.25; the first is then
      // raised to 0.
      float s = static_cast<float>(a) / static_cast<float>(n) * (static_cast<float>(i) + 0.5f) - 0.5f;
      s = std::max(s, 0.0f);
      const int64_t l = std::min<int64_t>(a - 1, static_cast<int64_t>(std::floor(s)));
      lo.push_back(l);
      // At the far edge both neighbours are the last sample, so the fraction no longer matters:
      // position 1.25 of 2 samples blends index 1 with itself.
      hi.push_back(std::min<int64_t>(a - 1, l + 1));
      f.push_back(static_cast<double>(s - static_cast<float>(l)));
    }
  }
  static Tensor bilinear(const Tensor& x, int64_t h, int64_t w) {
    std::vector<int64_t> ly, hy, lx, hx;
    std::vector<double> fy, fx;
    axis(x.size(2), h, ly, hy, fy);
    axis(x.size(3), w, lx, hx, fx);
    // The shapes let one weight per output row, then one per output column, broadcast over the
    // other axes.
    const Tensor wy = at::tensor(fy, at::kDouble).view({1, 1, h, 1}), wx = at::tensor(fx, at::kDouble).view({1, 1, 1, w});
    const Tensor rows = x.index_select(2, at::tensor(ly)) * (1 - wy) + x.index_select(2, at::tensor(hy)) * wy;
    return rows.index_select(3, at::tensor(lx)) * (1 - wx) + rows.index_select(3, at::tensor(hx)) * wx;
  }
  static Tensor nearest(const Tensor& x, int64_t h, int64_t w) {
    auto pick = [](int64_t a, int64_t n) {
      std::vector<int64_t> out;
      for (int64_t i = 0; i < n; ++i) {
        // Unlike axis(), there is no half-pixel offset: 2 samples stretched to 4 pick 0, 0, 1, 1.
        const float at = static_cast<float>(a) / static_cast<float>(n) * static_cast<float>(i);
        out.push_back(std::min<int64_t>(a - 1, static_cast<int64_t>(std::floor(at))));
      }
      return at::tensor(out);
    };
    return x.index_select(2, pick(x.size(2), h)).index_select(3, pick(x.size(3), w));
  }
  // Backward warp: each output pixel samples the image at itself plus the flow (x, then y),
  // bilinearly, positions clipped to the frame.
  static Tensor warp(const Tensor& x, const Tensor& flow) {
    const int64_t c = x.size(1), h = x.size(2), wd = x.size(3);
    Tensor out = at::zeros_like(x);
    // The accessors demand float64 tensors of four dimensions and throw otherwise, so callers
    // convert frames before they get here.
    auto image = x.accessor<double, 4>();
    auto f = flow.accessor<double, 4>();
    auto o = out.accessor<double, 4>();
    for (int64_t i = 0; i < h; ++i)
      for (int64_t j = 0; j < wd; ++j) {
        // Clamping before the floor keeps x0 inside the frame. At width 67, column 66 with flow
        // 0.5 gives X = 66, so x0 = x1 = 66 and fx = 0.
        const double X = std::clamp(static_cast<double>(j) + f[0][0][i][j], 0.0, static_cast<double>(wd - 1));
        const double Y = std::clamp(static_cast<double>(i) + f[0][1][i][j], 0.0, static_cast<double>(h - 1));
        const auto x0 = static_cast<int64_t>(std::floor(X)), y0 = static_cast<int64_t>(std::floor(Y));
        const int64_t x1 = std::min(x0 + 1, wd - 1), y1 = std::min(y0 + 1, h - 1);
        const double fx = X - static_cast<double>(x0), fy = Y - static_cast<double>(y0);
        for (int64_t k = 0; k < c; ++k) {
          o[0][k][i][j] = (image[0][k][y0][x0] * (1 - fx) + image[0][k][y0][x1] * fx) * (1 - fy) +
                          (image[0][k][y1][x0] * (1 - fx) + image[0][k][y1][x1] * fx) * fy;
        }
      }
    return out;
  }

  // Seven levels each, finest first; images[k] and features[k] share a height and width, which
  // synthesize() needs to concatenate them.
  struct Features {
    Pyramid images, features;
  };
  Features features(const Tensor& frame) const {
    Features out;
    out.images.push_back(frame);
    for (int g = 1; g < 7; ++g) out.images.push_back(pool(out.images.back()));
    // sub[g][i] starts from image level g and has been pooled i times, so its size is that of
    // level g + i.
    std::vector<Pyramid> sub(7);
    for (int g = 0; g < 7; ++g) {
      Tensor y = out.images[static_cast<size_t>(g)];
      // Stops at the coarsest level: g = 3 still gets four sublevels, g = 4 gets three and g = 6
      // gets one.
      const int levels = std::min(4, 7 - g);
      for (int i = 0; i < levels; ++i) {
        // The name depends on i and not on g, so the same weights run on each image level.
        const std::string p = "extract.extract_sublevels.convs." + std::to_string(i) + ".";
        y = apply(p + "1.conv", apply(p + "0.conv", y, true), true);
        sub[static_cast<size_t>(g)].push_back(y);
        if (i < levels - 1) y = pool(y);
      }
    }
    for (int g = 0; g < 7; ++g) {
      std::vector<Tensor> terms;
      // Picks the sublevels whose size equals level g: level 2 joins sub[2][0], sub[1][1] and
      // sub[0][2]. Level 0 has one term and levels 3 to 6 have four, always in order of rising i,
      // which fixes the channel order.
      for (int i = 0; i < 4 && g - i >= 0; ++i) terms.push_back(sub[static_cast<size_t>(g - i)][static_cast<size_t>(i)]);
      out.features.push_back(at::cat(terms, 1));
    }
    return out;
  }
  Tensor estimate(const std::string& stem, const Tensor& a, const Tensor& b) const {
    Tensor y = at::cat({a, b}, 1);
    // The last convolution has no activation, so a residual can be negative without being scaled
    // down.
    for (int i = 0; i < 5; ++i) y = apply(stem + "._convs." + std::to_string(i) + ".conv", y, i < 4);
    return y;
  }
  Pyramid flow(const Pyramid& a, const Pyramid& b) const {
    auto estimator = [](int k) {
      // Levels 3 to 6 share one predictor; levels 2, 1 and 0 use _predictors 0, 1 and 2.
      return k >= 3 ? std::string("predict_flow._predictor")
                    : "predict_flow._predictors." + std::to_string(2 - k);
    };
    std::vector<Tensor> residual(7);
    // The coarsest level has no earlier flow to warp by, so its residual is the whole flow.
    residual[6] = estimate(estimator(6), a[6], b[6]);
    Tensor v = residual[6];
    for (int k = 5; k >= 0; --k) {
      // Flow is measured in pixels of its own level, so moving to a level twice as fine doubles
      // the displacement as well as the size.
      const Tensor up = 2 * bilinear(v, a[static_cast<size_t>(k)].size(2), a[static_cast<size_t>(k)].size(3));
      residual[static_cast<size_t>(k)] =
          estimate(estimator(k), a[static_cast<size_t>(k)], warp(b[static_cast<size_t>(k)], up));
      v = up + residual[static_cast<size_t>(k)];
    }
    Pyramid flows(7);
    flows[6] = residual[6];
    // Rebuilds the flows from the residuals with the recurrence that v follows above, this time
    // keeping each level.
    for (int k = 5; k >= 0; --k) {
      const Tensor& r = residual[static_cast<size_t>(k)];
      flows[static_cast<size_t>(k)] = 2 * bilinear(flows[static_cast<size_t>(k + 1)], r.size(2), r.size(3)) + r;
    }
    // Fusion uses levels 0 to 4; the two coarsest serve only to start the estimate.
    flows.resize(5);
    return flows;
  }
  // The in-between frame at t: both frames warped towards t along their own flow, then fused.
  Tensor synthesize(const Features& p, const Features& q, double t) const {
    const Pyramid forward = flow(p.features, q.features), backward = flow(q.features, p.features);
    Pyramid aligned;
    for (size_t k = 0; k < 5; ++k) {
      // flow(p, q) says where to sample q from p's grid, so the backward flow moves p by t and the
      // forward flow moves q by 1 - t. At t = 0, p stays put and q is pulled fully onto it.
      const Tensor b = backward[k] * t, f = forward[k] * (1 - t);
      aligned.push_back(at::cat({warp(at::cat({p.images[k], p.features[k]}, 1), b),
                                 warp(at::cat({q.images[k], q.features[k]}, 1), f), b, f},
                                1));
    }
    Tensor y = aligned[4];
    for (int j = 0; j < 4; ++j) {
      // Runs from level 3 down to level 0, each step enlarging the result of the coarser one to
      // this level's exact size.
      const Tensor& level = aligned[static_cast<size_t>(3 - j)];
      const std::string p = "fuse.convs." + std::to_string(j) + ".";
      y = apply(p + "0.conv", nearest(y, level.size(2), level.size(3)), false);
      y = apply(p + "2.conv", apply(p + "1.conv", at::cat({level, y}, 1), true), true);
    }
    return apply("fuse.output_conv", y, false);
  }
};

Tensor channelLast(const Tensor& x) { return x.permute({0, 2, 3, 1}); }

double relativeError(const Tensor& got, const Tensor& want) {
  // Largest deviation over the largest reference magnitude; the small constant avoids dividing by
  // zero when the reference is all zeros.
  return (got.to(at::kDouble) - want).abs().max().item<double>() / (want.abs().max().item<double>() + 1e-12);
}

TEST(FILMReference, FlowsAndSynthesisMatchAFloat64Reference) {
  fixtures::ScratchDir dir;
  fixtures::TinyFILM tiny;
  tiny.dtype = at::kFloat;
  const auto path = tiny.write(dir / "film.safetensors");
  film::FILMNet net(path.string());
  Reference ref;
  for (auto& [name, stored] : core::loadSafeTensors(path).tensors) ref.weights[name] = stored.array;

  // An odd width: every pyramid level is floor-halved, every upsampling goes to the finer size.
  const Tensor a = fixtures::randomTensor({1, 64, 67, 3}, at::kFloat, 1).sigmoid();
  // The second frame is the first moved 2 rows down and 3 columns left with less contrast, so the
  // flows have something to find. Values stay between 0.05 and 0.95.
  const Tensor b = at::roll(a, {2, -3}, {1, 2}) * 0.9 + 0.05;
  const auto pa = net.features(a), pb = net.features(b);
  const auto pair = net.pairFlow(pa, pb);
  const auto ra = ref.features(a.permute({0, 3, 1, 2}).to(at::kDouble).contiguous());
  const auto rb = ref.features(b.permute({0, 3, 1, 2}).to(at::kDouble).contiguous());
  const Pyramid forward = ref.flow(ra.features, rb.features), backward = ref.flow(rb.features, ra.features);
  for (size_t k = 0; k < 5; ++k) {
    EXPECT_LT(relativeError(pair.forward[k], channelLast(forward[k])), 1e-4) << "forward " << k;
    EXPECT_LT(relativeError(pair.backward[k], channelLast(backward[k])), 1e-4) << "backward " << k;
  }
  // None of these is 0.5, the one time at which swapping t and 1 - t would go unnoticed.
  for (double t : {0.0, 0.3, 0.75}) {
    const Tensor want = channelLast(ref.synthesize(ra, rb, t));
    EXPECT_LT(relativeError(net.synthesize(pair, static_cast<float>(t)), want), 1e-4) << "t = " << t;
  }
  // The two flows differ, so warping each frame along the other's would not pass.
  EXPECT_GT((pair.forward[0] + pair.backward[0]).abs().max().item<double>(), 1e-2);
}

}  // namespace
