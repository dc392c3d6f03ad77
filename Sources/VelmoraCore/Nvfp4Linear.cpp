#include "VelmoraCore/Nvfp4Linear.hpp"

#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/LoadError.hpp"
#include "VelmoraCore/QuantizedLayers.hpp"

namespace core {
namespace {

std::string shapeText(const at::Tensor& t) {
  std::string s = "[";
  for (int64_t i = 0; i < t.dim(); ++i) s += (i ? ", " : "") + std::to_string(t.size(i));
  return s + "]";
}

bool wholeTiles(const at::Tensor& codes, const at::Tensor& blockScale, const at::Tensor& tensorScale) {
  if (codes.scalar_type() != at::kByte || codes.dim() != 2) return false;
  const int64_t rows = codes.size(0), bytes = codes.size(1);
  if (rows % 128 != 0 || bytes % 32 != 0) return false;
  if (blockScale.dim() != 2 || blockScale.size(0) != rows || blockScale.size(1) != bytes * 2 / 16) {
    return false;
  }
  return blockScale.scalar_type() == at::kByte && tensorScale.numel() == 1;
}

}  // namespace

Nvfp4Linear::Nvfp4Linear(const at::Tensor& codes, const at::Tensor& blockScale,
                         const at::Tensor& tensorScale,
                         const std::optional<at::Tensor>& preQuantScale,
                         const std::optional<at::Tensor>& bias, at::ScalarType dtype)
    : dtype_(dtype) {
  if (!wholeTiles(codes, blockScale, tensorScale)) {
    throw LoadError::unsupported("nvfp4: weight " + shapeText(codes) + ", scales " +
                                 shapeText(blockScale) + " and " + shapeText(tensorScale) +
                                 " aren't whole tiles");
  }
  if (preQuantScale && preQuantScale->numel() != codes.size(1) * 2) {
    throw LoadError::unsupported("nvfp4: pre_quant_scale " + shapeText(*preQuantScale) + " for " +
                                 std::to_string(codes.size(1) * 2) + " inputs");
  }
  codes_ = codes;
  blockScale_ = blockScale;
  tensorScale_ = tensorScale.reshape({}).to(dtype);
  if (preQuantScale) preQuantScale_ = preQuantScale->reshape({-1}).to(dtype);
  if (bias) bias_ = bias->to(dtype);
}

at::Tensor Nvfp4Linear::untiled(const at::Tensor& tiled, int64_t rows, int64_t columns) {
  return tiled.reshape({-1, 32, 4, 4})
      .transpose(1, 2)
      .reshape({rows / 128, columns / 4, 128, 4})
      .transpose(1, 2)
      .reshape({rows, columns});
}

at::Tensor Nvfp4Linear::weight() const {
  const int64_t out = outFeatures(), in = inFeatures();
  const at::Tensor values = decodeE2M1(codes_, at::kFloat).view({out, in / 16, 16});
  // Each product is rounded to the layer's dtype, as a product computed in that dtype would be.
  const at::Tensor block = decodeFloat8E4M3(untiled(blockScale_, out, in / 16), at::kFloat);
  const at::Tensor scales = roundThrough(block * tensorScale_.to(at::kFloat), dtype_).unsqueeze(-1);
  return (values * scales).to(dtype_).view({out, in});
}

at::Tensor Nvfp4Linear::forward(const at::Tensor& x) const {
  if (!preQuantScale_) return linearForward(x, weight(), bias_);
  const at::Tensor scaled = float16Compute({x, *preQuantScale_}, [](const auto& in) {
    return in[0] * in[1];
  });
  return linearForward(scaled, weight(), bias_);
}

LinearPtr makeNvfp4Linear(const std::string& name, const at::Tensor& weight, const at::Tensor& scale,
                          const at::Tensor& scale2, const std::optional<at::Tensor>& preScale,
                          const std::optional<at::Tensor>& bias, at::ScalarType dtype) {
  return std::make_shared<Nvfp4Linear>(weight, scale, scale2, preScale, bias, dtype);
}

}  // namespace core
