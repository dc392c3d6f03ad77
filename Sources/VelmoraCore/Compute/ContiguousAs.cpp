/*
 * Converts only when type or layout differs; otherwise returns the same tensor.
 */
#include "VelmoraCore/Compute/Compute.hpp"

namespace core {

at::Tensor contiguousAs(const at::Tensor& t, at::ScalarType type) {
  return t.scalar_type() == type && t.is_contiguous() ? t : t.to(type).contiguous();
}

}  // namespace core
