/*
 * Converts a dense layer's weight and bias to one dtype at construction, then passes both to
 * linearForward on each call.
 */
#include "VelmoraCore/DenseLinear.hpp"

#include "VelmoraCore/LoadError.hpp"

namespace core {

DenseLinear::DenseLinear(const at::Tensor& weight, const std::optional<at::Tensor>& bias,
                         at::ScalarType dtype)
    : weight_(weight.to(dtype)) {
  // outFeatures and inFeatures read axes 0 and 1.
  if (weight_.dim() != 2)
    throw LoadError::unsupported("dense layer: weight of " + std::to_string(weight_.dim()) +
                                 " axes, expected [out, in]");
  if (bias) bias_ = bias->to(dtype);
}

at::Tensor DenseLinear::forward(const at::Tensor& x) const { return linearForward(x, weight_, bias_); }

}  // namespace core
