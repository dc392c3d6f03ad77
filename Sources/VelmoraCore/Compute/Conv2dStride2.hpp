#pragma once
// The downsampling convolution of the compute layer (the VAE encoders' resample step).
#include <ATen/ATen.h>

namespace core {

// x [B, H, W, Cin] zero-padded by one row at the bottom and one column at the right, then a
// stride-2 convolution without padding, plus bias: weight [Cout, k, k, Cin] ->
// [B, (H + 1 - k) / 2 + 1, (W + 1 - k) / 2 + 1, Cout] in x's dtype.
at::Tensor conv2dStride2ChannelsLast(const at::Tensor& x, const at::Tensor& weight,
                                     const at::Tensor& bias);

}  // namespace core
