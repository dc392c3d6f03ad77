#pragma once
// Channel-first convolutions in the type this CPU class computes their storage type in.

#include <ATen/ATen.h>

#include <cstdint>

namespace core {

// x [B, C, (T,) H, W], weight [out, C / groups, (kT,) kH, kW], bias [out] or undefined, computed
// in computeType of x's type through storageCompute. Float32 and native bfloat16 go to oneDNN
// whatever the shape: ATen sends one small image or a single frame to its reference loops, at a
// twentieth of oneDNN's rate. The result has x's dtype.
at::Tensor convolution(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, at::IntArrayRef stride,
                       at::IntArrayRef padding, at::IntArrayRef dilation = {}, int64_t groups = 1);

}  // namespace core
