/*
 * Lists tensor names and shapes by walking the convolutions from extractor to flow estimators to
 * fusion, deriving each input width from the widths before it. It produces no weight values.
 */
#include "Fixtures/FILMLayout.hpp"

#include <algorithm>

namespace fixtures {

int64_t FILMWidths::featureWidth(int level) const {
  int64_t sum = 0;
  for (int i = 0; i <= std::min(level, 3); ++i) sum += sub[i];
  return sum;
}

std::vector<FILMTensor> filmLayout(const FILMWidths& w) {
  std::vector<FILMTensor> out;
  auto conv = [&](const std::string& stem, int64_t outWidth, int64_t inWidth, int64_t size) {
    out.push_back({stem + ".weight", {outWidth, inWidth, size, size}});
    out.push_back({stem + ".bias", {outWidth}});
  };
  auto estimator = [&](const std::string& base, int64_t in) {
    for (int i = 0; i < 5; ++i) {
      const int64_t width = i == 4 ? 2 : w.estimator;
      conv(base + "._convs." + std::to_string(i) + ".conv", width, in, i < 3 ? 3 : 1);
      in = width;
    }
  };
  int64_t in = 3;
  for (int l = 0; l < 4; ++l) {
    const std::string base = "extract.extract_sublevels.convs." + std::to_string(l) + ".";
    conv(base + "0.conv", w.sub[l], in, 3);
    conv(base + "1.conv", w.sub[l], w.sub[l], 3);
    in = w.sub[l];
  }
  estimator("predict_flow._predictor", 2 * w.featureWidth(3));
  // Predictor p reads two feature sets of level 2 - p: with default widths, 2 * 6 = 12 channels
  // for p = 0 and 2 * 2 = 4 for p = 2.
  for (int p = 0; p < 3; ++p) estimator("predict_flow._predictors." + std::to_string(p), 2 * w.featureWidth(2 - p));
  // With default widths level 4 has 8 feature channels, as the sum stops at c3, giving 2 * (3 + 8)
  // + 4 = 26.
  auto aligned = [&](int level) { return 2 * (3 + w.featureWidth(level)) + 4; };
  int64_t width = aligned(4);
  for (int j = 0; j < 4; ++j) {
    const std::string base = "fuse.convs." + std::to_string(j) + ".";
    conv(base + "0.conv", w.fuse, width, 2);
    conv(base + "1.conv", w.fuse, aligned(3 - j) + w.fuse, 3);
    conv(base + "2.conv", w.fuse, w.fuse, 3);
    width = w.fuse;
  }
  conv("fuse.output_conv", 3, width, 1);
  return out;
}

}  // namespace fixtures
