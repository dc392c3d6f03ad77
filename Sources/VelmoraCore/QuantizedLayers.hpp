#pragma once
// Constructors of the quantised layer kinds, called only by the factory `Checkpoint::linear`
// once it has found a layer's tensors. `name` is the full layer name (prefix included).
#include <ATen/ATen.h>

#include <optional>
#include <string>

#include "VelmoraCore/Int8Storage.hpp"
#include "VelmoraCore/LinearLayer.hpp"

namespace core {

LinearPtr makeInt8Linear(const std::string& name, const at::Tensor& qweight, const at::Tensor& scale,
                         const std::optional<at::Tensor>& bias, std::optional<int64_t> convrotGroup,
                         Int8Storage storage, at::ScalarType dtype, bool metalH3);

LinearPtr makeFp8Linear(const std::string& name, const at::Tensor& weight, const at::Tensor& scale,
                        const std::optional<at::Tensor>& bias, at::ScalarType dtype);

LinearPtr makeNvfp4Linear(const std::string& name, const at::Tensor& weight, const at::Tensor& scale,
                          const at::Tensor& scale2, const std::optional<at::Tensor>& preScale,
                          const std::optional<at::Tensor>& bias, at::ScalarType dtype);

}  // namespace core
