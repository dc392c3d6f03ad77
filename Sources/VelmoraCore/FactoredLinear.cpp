/*
 * Chains two layers into one, refusing a pair whose widths do not meet.
 */
#include "VelmoraCore/FactoredLinear.hpp"

#include "VelmoraCore/LoadError.hpp"

namespace core {

FactoredLinear::FactoredLinear(LinearPtr b, LinearPtr a, const std::string& name)
    : b_(std::move(b)), a_(std::move(a)) {
  // Reads the members because the pointer arguments have already been moved from.
  if (b_->outFeatures() != a_->inFeatures())
    throw LoadError::unsupported(name + ": first factor gives " + std::to_string(b_->outFeatures()) +
                                 " features, second takes " + std::to_string(a_->inFeatures()));
}

}  // namespace core
