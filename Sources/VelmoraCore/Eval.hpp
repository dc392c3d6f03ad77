#pragma once
// The evaluation barrier. ATen runs eagerly, so `eval` marks the points where work must be
// complete (timings and peak memory are read after it) rather than starting any.
// `materialize` reads every page of a tensor's data: a tensor mapped from a file becomes
// resident memory.
#include <ATen/ATen.h>

#include <cstdint>
#include <vector>

namespace core {

void eval(const at::Tensor& tensor);
void eval(const std::vector<at::Tensor>& tensors);
// Reads every page of each tensor's data; returns the bytes the tensors hold.
int64_t materialize(const std::vector<at::Tensor>& tensors);

}  // namespace core
