/*
 * Builds the parameter-free skip paths that let a level change its channel count and resolution
 * together, and reports weight shapes that do not fit them. dupUpGather computes channel indices
 * once at load time and dupUp applies them; avgDown does the reverse reduction directly.
 */
#include "QwenImage/QwenImageVAELayers.hpp"

#include <vector>

#include "VelmoraCore/LoadError.hpp"

namespace qwenimage {

void QwenImageVAELayers::require(bool ok, const core::Checkpoint& ckpt, const std::string& key,
                                 const std::string& what) {
  if (!ok) throw core::LoadError::unsupported(ckpt.prefix() + key + ": " + what);
}

at::Tensor QwenImageVAELayers::dupUpGather(int64_t inChannels, int64_t outChannels, int64_t factorT) {
  const int64_t repeats = outChannels * factorT * 4 / inChannels;
  std::vector<int32_t> index;
  index.reserve(static_cast<size_t>(outChannels * 4));
  for (int64_t i = 0; i < outChannels; ++i) {
    // With 4 inputs, 2 outputs and factorT 2, repeats is 4 and the indices are 1, 1, 1, 1, 3, 3,
    // 3, 3. With factorT 1 they are 0, 0, 1, 1, 2, 2, 3, 3.
    for (int64_t s = 0; s < 4; ++s) index.push_back(static_cast<int32_t>((4 * (factorT * (i + 1) - 1) + s) / repeats));
  }
  return at::tensor(index, at::kInt);
}

at::Tensor QwenImageVAELayers::dupUp(const at::Tensor& x, const at::Tensor& gather) {
  const int64_t h = x.size(1), w = x.size(2), out = gather.size(0) / 4;
  const at::Tensor taken = x.index_select(3, gather.to(at::kLong));
  return taken.reshape({1, h, w, out, 2, 2}).permute({0, 1, 4, 2, 5, 3}).reshape({1, 2 * h, 2 * w, out});
}

at::Tensor QwenImageVAELayers::avgDown(const at::Tensor& x, int64_t outChannels, bool temporal) {
  const int64_t h = x.size(1) / 2, w = x.size(2) / 2, c = x.size(3);
  at::Tensor blocks = x.to(at::kFloat).reshape({1, h, 2, w, 2, c}).permute({0, 1, 3, 5, 2, 4});
  int64_t factor = 4;
  if (temporal) {
    // The zero frame comes first within each channel. When outChannels is 2C, groups hold 4
    // values, so even outputs are zero and odd ones are the 2 x 2 means.
    blocks = at::stack({at::zeros_like(blocks), blocks}, 4);
    factor = 8;
  }
  return blocks.reshape({1, h, w, outChannels, c * factor / outChannels}).mean(-1).to(x.scalar_type());
}

}  // namespace qwenimage
