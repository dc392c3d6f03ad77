#pragma once
// The tower's RMS-norm weights are stored as offsets from one.
#include <ATen/ATen.h>

#include <string>

namespace core {
class Checkpoint;
}

namespace qwen35 {

// The tensor `name` plus one, the one added in the tensor's own dtype, then cast to float32.
at::Tensor offsetNormWeight(const core::Checkpoint& checkpoint, const std::string& name);

}  // namespace qwen35
