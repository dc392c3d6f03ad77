/*
 * Rebuilds a norm weight from its stored offset, as the packed float32 scale for core::rmsNorm.
 */
#include "Qwen35/OffsetNorm.hpp"

#include "VelmoraCore/Checkpoint.hpp"

namespace qwen35 {

at::Tensor offsetNormWeight(const core::Checkpoint& checkpoint, const std::string& name) {
  return (checkpoint.tensor(name) + 1).to(at::kFloat).contiguous();
}

}  // namespace qwen35
