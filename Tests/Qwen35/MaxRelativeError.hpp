#pragma once
// Largest absolute difference, relative to the largest magnitude of the expected values (at least 1).
#include <ATen/ATen.h>

#include <algorithm>

inline double maxRelativeError(const at::Tensor& got, const at::Tensor& want) {
  const at::Tensor w = want.to(at::kDouble);
  return (got.to(at::kDouble) - w).abs().max().item<double>() / std::max(1.0, w.abs().max().item<double>());
}
