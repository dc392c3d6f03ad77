/*
 * Masks n attention scores of one query from key k0 on, and returns the factor still to be
 * multiplied in with the count of leading scores that stay visible.
 */
#include <algorithm>
#include <limits>

#include "VelmoraCore/Compute/AttentionShape.hpp"

namespace core::detail {

MaskedScores MaskView::apply(float* s, int64_t k0, int64_t n, const AttentionGeometry& g, float scale, int64_t batch,
                             int64_t head, int64_t query) const {
  switch (kind) {
    case AttentionMask::none:
      return {scale, n};
    case AttentionMask::causal:
      // With 10 keys, 4 queries, query 0 and k0 = 0 this gives 0 + 6 + 1 = 7 visible keys.
      return {scale, std::clamp<int64_t>(query + (g.keys - g.queries) + 1 - k0, 0, n)};
    case AttentionMask::array:
      break;
  }
  const int64_t base = batch * sb + head * sh + query * sq + k0 * sk;
  if (additive) {
    const float* add = data.data_ptr<float>() + base;
    for (int64_t j = 0; j < n; ++j) s[j] = s[j] * scale + add[j * sk];
  } else {
    const bool* keep = data.data_ptr<bool>() + base;
    for (int64_t j = 0; j < n; ++j) s[j] = keep[j * sk] ? s[j] * scale : -std::numeric_limits<float>::infinity();
  }
  // The loops above have already scaled s, so the factor left is 1.
  return {1.0f, n};
}

}  // namespace core::detail
