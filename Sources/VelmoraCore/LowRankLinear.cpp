/*
 * Keeps a weight as two factors and multiplies by one after the other, so the full [out, in]
 * matrix is never formed.
 */
#include "VelmoraCore/LowRankLinear.hpp"

#include "VelmoraCore/LoadError.hpp"

namespace core {

LowRankLinear::LowRankLinear(const at::Tensor& a, const at::Tensor& b,
                             const std::optional<at::Tensor>& bias, at::ScalarType dtype,
                             const std::string& name) {
  if (a.dim() != 2 || b.dim() != 2 || a.size(1) != b.size(0))
    throw LoadError::unsupported(name + ": low-rank factors a " + c10::str(a.sizes()) + " and b " +
                                 c10::str(b.sizes()) + " do not chain");
  // Conversion keeps b's layout, so a bᵀ-contiguous factor stays so.
  a_ = a.to(dtype);
  b_ = b.to(dtype);
  if (bias) bias_ = bias->to(dtype);
}

at::Tensor LowRankLinear::forward(const at::Tensor& x) const {
  // The bias joins only the second product, where the width is already outFeatures; the result
  // then returns to x's dtype.
  at::Tensor h = linearForward(x, b_);
  return linearForward(h, a_, bias_).to(x.scalar_type());
}

}  // namespace core
