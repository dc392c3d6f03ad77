#pragma once
// One-dimensional convolutions of the H3 audio VAE, on features [batch, channels, time], with
// the weights as the checkpoint stores them (plain [out, in, k], transposed [in, out, k]).
#include <ATen/ATen.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VelmoraCore/Checkpoint.hpp"

namespace h3 {

struct H3AudioConv {
  at::Tensor w;
  std::optional<at::Tensor> b;
  int64_t stride = 1, padding = 0, dilation = 1;
  bool transposed = false;
  // The weight in the vector kernel's layout where the CPU class has AVX2: one array for a stride-1 plain
  // convolution, one per residue of the taps modulo the stride for a transposed one.
  std::shared_ptr<const std::vector<std::vector<float>>> lanes;

  // name.weight, and name.bias when present (required when `requireBias`), as float32.
  static H3AudioConv load(const core::Checkpoint& ck, const std::string& name, int64_t stride,
                          int64_t padding, int64_t dilation, bool transposed = false,
                          bool requireBias = false);
  // From float32 tensors: weight [out, in, k] (transposed: [in, out, k]), bias [out].
  static H3AudioConv of(at::Tensor w, std::optional<at::Tensor> b, int64_t stride, int64_t padding,
                        int64_t dilation, bool transposed = false);
  int64_t kernel() const { return w.size(2); }
  int64_t outChannels() const { return transposed ? w.size(1) : w.size(0); }
  int64_t inChannels() const { return transposed ? w.size(0) : w.size(1); }

  at::Tensor operator()(const at::Tensor& x) const;
  // The convolution plus residual (of the output's shape), added after the bias.
  at::Tensor operator()(const at::Tensor& x, const at::Tensor& residual) const;
  // The same plain convolution as one product over stacked taps.
  at::Tensor asMatmul(const at::Tensor& x) const;
};

// x + sin(alpha x)^2 / (beta + 1e-9), alpha and beta per channel of [batch, channels, time].
at::Tensor snake(const at::Tensor& x, const at::Tensor& alpha, const at::Tensor& beta);

}  // namespace h3
