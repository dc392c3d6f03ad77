/*
 * Halves an image's height and width with a stride-2 convolution on channel-last data. Shapes are
 * checked first, then storageCompute hands the operands to a lambda that pads, convolves
 * channel-first and permutes back.
 */
#include <stdexcept>
#include <string>

#include "VelmoraCore/Compute/Conv2dStride2.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/StorageCompute.hpp"

namespace core {

at::Tensor conv2dStride2ChannelsLast(const at::Tensor& x, const at::Tensor& weight,
                                     const at::Tensor& bias) {
  if (x.dim() != 4 || weight.dim() != 4 || weight.size(3) != x.size(3)) {
    throw std::invalid_argument("conv2d stride 2: input [B, H, W, C] with C = " +
                                std::to_string(x.dim() == 4 ? x.size(3) : -1) +
                                " does not match a weight [Cout, k, k, Cin]");
  }
  return storageCompute({x, weight, bias}, [](const std::vector<at::Tensor>& in) {
    // Padding after the image only: the stride-2 grid starts at the top-left pixel.
    const at::Tensor padded = at::constant_pad_nd(in[0], {0, 0, 0, 1, 0, 1});
    // With k = 3, a height of 8 is padded to 9 and gives (9 - 3) / 2 + 1 = 4 rows.
    const at::Tensor y = at::conv2d(padded.permute({0, 3, 1, 2}), in[1].permute({0, 3, 1, 2}), in[2],
                                    at::IntArrayRef{2, 2}, at::IntArrayRef{0, 0});
    return y.permute({0, 2, 3, 1}).contiguous();
  });
}

}  // namespace core
