#pragma once
// A linear layer of NVFP4 weights: E2M1 codes two per byte (high nibble first), an e4m3 scale per
// block of 16 inputs in 128 x 4 tiles, and one global scale; dequantised on every call.

#include <ATen/ATen.h>

#include <optional>
#include <string>

#include "VelmoraCore/LinearLayer.hpp"

namespace core {

class Nvfp4Linear final : public LinearLayer {
 public:
  // Throws LoadError unsupported "nvfp4: weight [..], scales [..] and [..] aren't whole tiles".
  Nvfp4Linear(const at::Tensor& codes, const at::Tensor& blockScale, const at::Tensor& tensorScale,
              const std::optional<at::Tensor>& preQuantScale, const std::optional<at::Tensor>& bias,
              at::ScalarType dtype);

  // The tiled scale bytes as the logical matrix [rows, columns].
  static at::Tensor untiled(const at::Tensor& tiled, int64_t rows, int64_t columns);

  int64_t outFeatures() const override { return codes_.size(0); }
  int64_t inFeatures() const override { return codes_.size(1) * 2; }
  at::Tensor forward(const at::Tensor& x) const override;
  // The dequantised weight [out, in] in the layer's dtype.
  at::Tensor weight() const;

  const at::Tensor& codes() const { return codes_; }
  const at::Tensor& blockScale() const { return blockScale_; }
  const at::Tensor& tensorScale() const { return tensorScale_; }
  const std::optional<at::Tensor>& preQuantScale() const { return preQuantScale_; }
  const std::optional<at::Tensor>& bias() const { return bias_; }
  at::ScalarType dtype() const { return dtype_; }

 private:
  // x (already scaled) times the transpose of weight(), plus the bias.
  at::Tensor product(const at::Tensor& x) const;

  at::Tensor codes_, blockScale_, tensorScale_;
  std::optional<at::Tensor> preQuantScale_, bias_;
  at::ScalarType dtype_;
};

}  // namespace core
