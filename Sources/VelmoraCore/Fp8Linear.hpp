#pragma once
// A linear layer of float8 e4m3fn codes with one scale per tensor, dequantised on every call.

#include <ATen/ATen.h>

#include <optional>
#include <string>

#include "VelmoraCore/LinearLayer.hpp"

namespace core {

class Fp8Linear final : public LinearLayer {
 public:
  // Throws LoadError unsupported, naming the layer, for codes that are not a two-axis uint8
  // array or a scale that does not hold exactly one value.
  Fp8Linear(const std::string& name, const at::Tensor& codes, const at::Tensor& scale,
            const std::optional<at::Tensor>& bias, at::ScalarType dtype);

  int64_t outFeatures() const override { return codes_.size(0); }
  int64_t inFeatures() const override { return codes_.size(1); }
  at::Tensor forward(const at::Tensor& x) const override;
  // The decoded codes times the scale, [out, in] in the layer's dtype.
  at::Tensor weight() const;

  const at::Tensor& codes() const { return codes_; }
  const at::Tensor& scale() const { return scale_; }
  const std::optional<at::Tensor>& bias() const { return bias_; }
  at::ScalarType dtype() const { return dtype_; }

 private:
  at::Tensor codes_, scale_;
  std::optional<at::Tensor> bias_;
  at::ScalarType dtype_;
};

}  // namespace core
