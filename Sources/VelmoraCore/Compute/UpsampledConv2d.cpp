/*
 * Convolves a channels-last image after doubling its height and width by nearest neighbour. Small
 * jobs take one call; larger ones are upsampled and convolved one stripe of output rows at a time,
 * then joined along the height axis.
 */
#include "VelmoraCore/Compute/Compute.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "VelmoraCore/Eval.hpp"

namespace core {

at::Tensor conv2dUpsampled2xChannelsLast(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                                         int64_t stripeLimit) {
  if (x.dim() != 4 || weight.dim() != 4) {
    throw std::invalid_argument("conv2d: input [B, H, W, C] and weight [Cout, k, k, Cin] expected, got " +
                                std::to_string(x.dim()) + " and " + std::to_string(weight.dim()) + " axes");
  }
  const int64_t k = weight.size(1), pad = k / 2;
  const int64_t height = 2 * x.size(1);
  const int64_t rowWork = 2 * x.size(2) * x.size(3) * k * k;
  if (k % 2 == 0 || height * rowWork <= stripeLimit) {
    return conv2dChannelsLast(upsampleNearest2x(x), weight, bias, stripeLimit);
  }
  const int64_t rows = std::max<int64_t>(1, stripeLimit / rowWork);
  std::vector<at::Tensor> stripes;
  for (int64_t start = 0; start < height; start += rows) {
    const int64_t end = std::min(height, start + rows);
    // The upsampled rows the stripe's kernel reaches, cut at the image's edges, where the
    // convolution's own zero padding stands in for the rows beyond.
    const int64_t first = std::max<int64_t>(0, start - pad), last = std::min(height, end + pad);
    // Upsampling starts on an even row, so an odd first leaves one row to cut. With k = 3 and
    // stripe [4, 8), rows [3, 9) come from source rows 1 to 4, upsampled to [2, 10), less one at
    // each end.
    const int64_t source = first / 2;
    const at::Tensor piece = upsampleNearest2x(x.narrow(1, source, (last + 1) / 2 - source))
                                 .narrow(1, first - 2 * source, last - first);
    // Rows whose kernel met the padding at the piece's cut edges are dropped; the maximal limit
    // keeps this call from striping again.
    at::Tensor stripe = conv2dChannelsLast(piece, weight, bias, std::numeric_limits<int64_t>::max())
                            .narrow(1, start - first, end - start);
    eval(stripe);
    stripes.push_back(std::move(stripe));
  }
  return stripes.size() == 1 ? stripes.front().contiguous() : at::cat(stripes, 1);
}

}  // namespace core
