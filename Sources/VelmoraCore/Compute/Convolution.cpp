/*
 * Runs a channel-first convolution of one or more spatial axes through storageCompute, choosing
 * the backend inside the lambda. The choice depends on the operands the lambda receives, not on
 * the caller's tensors, so it follows the type actually computed in.
 */
#include "VelmoraCore/Compute/Convolution.hpp"

#include "VelmoraCore/Compute/StorageCompute.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace core {
namespace {

std::vector<int64_t> ones(size_t n) { return std::vector<int64_t>(n, 1); }

// An undefined bias passes, but a defined one must share the input's type, as must the weight.
bool oneDnnTakes(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b) {
  const auto t = x.scalar_type();
  const bool typed = (t == at::kFloat || t == at::kBFloat16) && w.scalar_type() == t && (!b.defined() || b.scalar_type() == t);
  return typed && (x.dim() == 4 || x.dim() == 5) && at::globalContext().userEnabledMkldnn();
}

}  // namespace

at::Tensor convolution(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, at::IntArrayRef stride,
                       at::IntArrayRef padding, at::IntArrayRef dilation, int64_t groups) {
  // Below three axes the count stays 0, since a negative difference cast to size_t would become
  // huge.
  const size_t spatial = x.dim() >= 3 ? static_cast<size_t>(x.dim() - 2) : 0;
  if (weight.dim() != x.dim() || stride.size() != spatial || padding.size() != spatial ||
      (!dilation.empty() && dilation.size() != spatial)) {
    throw std::invalid_argument("convolution: input of " + std::to_string(x.dim()) + " axes, weight of " +
                                std::to_string(weight.dim()) + ", with " + std::to_string(stride.size()) +
                                " strides and " + std::to_string(padding.size()) + " paddings");
  }
  // An owning vector, because an IntArrayRef to the temporary from ones() would dangle after this
  // statement.
  const std::vector<int64_t> dil = dilation.empty() ? ones(spatial) : dilation.vec();
  return storageCompute({x, weight, bias}, [&](const std::vector<at::Tensor>& in) {
    // The oneDNN entry point takes padding before stride, the reverse of at::convolution below.
    if (oneDnnTakes(in[0], in[1], in[2])) {
      return at::mkldnn_convolution(in[0].contiguous(), in[1].contiguous(),
                                    in[2].defined() ? c10::optional<at::Tensor>(in[2]) : c10::nullopt, padding, stride,
                                    dil, groups);
    }
    return at::convolution(in[0], in[1], in[2], stride, padding, dil, false, std::vector<int64_t>(spatial, 0), groups);
  });
}

}  // namespace core
