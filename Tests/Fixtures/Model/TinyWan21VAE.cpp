/*
 * Produces a miniature Wan 2.1 VAE checkpoint with seeded weights, in a form with 3-D kernels or
 * one with 2-D kernels. The writer supplies convolutions, gammas and residual blocks, and
 * checkpoint() chains them so that each part's input width is the previous part's output width.
 */
#include "Fixtures/Model/TinyWan21VAE.hpp"

#include <string>

#include "Fixtures/Model/TensorFiller.hpp"

namespace fixtures {
namespace {

struct WanWriter {
  TensorFiller fill;
  bool rank5;

  // A k x k convolution, rank 5 with three temporal taps when asked (the earlier taps are noise
  // the single-frame decoder must ignore).
  void conv(const std::string& name, int64_t out, int64_t in, int64_t k) {
    // This applies to 1 x 1 convolutions too, which become [out, in, 3, 1, 1].
    if (rank5) {
      fill.conv(name, {out, in, 3, k, k});
    } else {
      fill.conv(name, {out, in, k, k});
    }
  }
  void gamma(const std::string& name, int64_t c, bool fourD) {
    if (fourD) {
      fill.random(name + ".gamma", {c, 1, 1, 1}, 0.1, 1.0);
    } else {
      fill.random(name + ".gamma", {c, 1, 1}, 0.1, 1.0);
    }
  }
  // The two gammas get opposite ranks on purpose of coverage: whichever kernel form is chosen, the
  // file holds both [C, 1, 1, 1] and [C, 1, 1] gammas.
  void block(const std::string& name, int64_t in, int64_t out) {
    gamma(name + ".residual.0", in, rank5);
    conv(name + ".residual.2", out, in, 3);
    gamma(name + ".residual.3", out, !rank5);
    conv(name + ".residual.6", out, out, 3);
    if (in != out) conv(name + ".shortcut", out, in, 1);
  }
};

}  // namespace

TinyCheckpoint TinyWan21VAE::checkpoint() const {
  TinyCheckpoint tiny;
  WanWriter w{TensorFiller(tiny, at::kFloat, seed), rank5};
  const int64_t mid = widths[0];
  w.conv("conv2", 16, 16, 1);
  w.conv("decoder.conv1", mid, 16, 3);
  w.block("decoder.middle.0", mid, mid);
  w.gamma("decoder.middle.1.norm", mid, false);
  w.conv("decoder.middle.1.to_qkv", 3 * mid, mid, 1);
  w.conv("decoder.middle.1.proj", mid, mid, 1);
  w.block("decoder.middle.2", mid, mid);
  // One flat index runs over blocks and resamples alike: level 0 takes 0 to 2 and its resample 3,
  // level 1 starts at 4, and level 3 ends at 14 without a resample.
  int n = 0;
  int64_t in = mid;
  for (int level = 0; level < 4; ++level) {
    const int64_t out = widths[level + 1];
    for (int b = 0; b < 3; ++b) {
      w.block("decoder.upsamples." + std::to_string(n++), b == 0 ? in : out, out);
    }
    if (level < 3) w.conv("decoder.upsamples." + std::to_string(n++) + ".resample.1", out, out, 3);
    in = out;
  }
  w.gamma("decoder.head.0", in, false);
  w.conv("decoder.head.2", 3, in, 3);
  // The encoder half of the file is never read by the image decoder.
  w.conv("encoder.conv1", 8, 3, 3);
  w.conv("conv1", 32, 32, 1);
  return tiny;
}

}  // namespace fixtures
