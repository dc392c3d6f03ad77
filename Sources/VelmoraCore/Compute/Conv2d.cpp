#include "VelmoraCore/Compute/Compute.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "VelmoraCore/Compute/StorageCompute.hpp"
#include "VelmoraCore/Eval.hpp"

namespace core {
namespace {

// One convolution of channel-last x with `padding` zeros on each side of H and W.
at::Tensor convOnce(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                    int64_t padding) {
  // In float32 where this class computes the storage type so (ATen's bfloat16 convolution takes a
  // scalar path without AVX-512 BF16, about 50 times the float32 time): products of 16-bit values
  // are exact in float32, so the float32 convolution rounded back is the same computation up to
  // the order of the float32 sums.
  return storageCompute({x, weight, bias}, [padding](const std::vector<at::Tensor>& in) {
    const at::Tensor nchw = in[0].permute({0, 3, 1, 2});
    const at::Tensor w = in[1].permute({0, 3, 1, 2});
    const at::Tensor y = at::conv2d(nchw, w, in[2], {1, 1}, {padding, padding});
    return y.permute({0, 2, 3, 1}).contiguous();
  });
}

}  // namespace

at::Tensor conv2dChannelsLast(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                              int64_t stripeLimit) {
  if (x.dim() != 4 || weight.dim() != 4 || weight.size(3) != x.size(3) ||
      weight.size(1) != weight.size(2)) {
    throw std::invalid_argument("conv2d: input [B, H, W, C] with C = " +
                                std::to_string(x.dim() == 4 ? x.size(3) : -1) +
                                " does not match a weight [Cout, k, k, Cin]");
  }
  const int64_t k = weight.size(1);
  const int64_t pad = k / 2;
  const int64_t height = x.size(1);
  const int64_t work = height * x.size(2) * x.size(3) * k * k;
  if (k < 2 || work <= stripeLimit) return convOnce(x, weight, bias, pad);
  // Stripes read their neighbours' rows from one zero-padded copy, so they join seamlessly.
  const at::Tensor padded = at::constant_pad_nd(x, {0, 0, pad, pad, pad, pad});
  const int64_t rows = std::max<int64_t>(1, (height * stripeLimit) / work);
  std::vector<at::Tensor> stripes;
  for (int64_t start = 0; start < height; start += rows) {
    const int64_t end = std::min(height, start + rows);
    at::Tensor stripe = convOnce(padded.narrow(1, start, end - start + 2 * pad), weight, bias, 0);
    eval(stripe);
    stripes.push_back(std::move(stripe));
  }
  return stripes.size() == 1 ? stripes.front() : at::cat(stripes, 1);
}

at::Tensor upsampleNearest2x(const at::Tensor& x) {
  const int64_t b = x.size(0), h = x.size(1), w = x.size(2), c = x.size(3);
  return x.reshape({b, h, 1, w, 1, c}).expand({b, h, 2, w, 2, c}).reshape({b, 2 * h, 2 * w, c});
}

}  // namespace core
