/*
 * Runs several linear layers on the same input and joins their outputs in part order, after the
 * constructor has checked that their input widths agree.
 */
#include "VelmoraCore/ConcatLinear.hpp"

#include "VelmoraCore/LoadError.hpp"

namespace core {

ConcatLinear::ConcatLinear(std::vector<LinearPtr> parts, const std::string& name)
    : parts_(std::move(parts)) {
  // An empty list must stop here, since the loop below and inFeatures() read the front part.
  if (parts_.empty()) throw LoadError::unsupported(name + ": no parts");
  for (const auto& p : parts_) {
    if (p->inFeatures() != parts_.front()->inFeatures())
      throw LoadError::unsupported(name + ": parts take " + std::to_string(parts_.front()->inFeatures()) +
                                   " and " + std::to_string(p->inFeatures()) + " inputs");
    outFeatures_ += p->outFeatures();
  }
}

at::Tensor ConcatLinear::forward(const at::Tensor& x) const {
  std::vector<at::Tensor> outs;
  outs.reserve(parts_.size());
  for (const auto& p : parts_) outs.push_back((*p)(x));
  return at::cat(outs, -1);
}

}  // namespace core
