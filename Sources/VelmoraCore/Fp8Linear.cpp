#include "VelmoraCore/Fp8Linear.hpp"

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

}  // namespace

Fp8Linear::Fp8Linear(const std::string& name, const at::Tensor& codes, const at::Tensor& scale,
                     const std::optional<at::Tensor>& bias, at::ScalarType dtype)
    : dtype_(dtype) {
  if (codes.dim() != 2 || codes.scalar_type() != at::kByte || scale.numel() != 1) {
    throw LoadError::unsupported(name + ": float8_e4m3fn weight " + shapeText(codes) +
                                 " and scale " + shapeText(scale) +
                                 " (a two-axis uint8 weight and one scale value)");
  }
  codes_ = codes;
  scale_ = scale.reshape({}).to(dtype);
  if (bias) bias_ = bias->to(dtype);
}

at::Tensor Fp8Linear::weight() const {
  // One rounding of the float32 product equals the product in the layer's dtype.
  return (decodeFloat8E4M3(codes_, at::kFloat) * scale_.to(at::kFloat)).to(dtype_);
}

at::Tensor Fp8Linear::forward(const at::Tensor& x) const { return linearForward(x, weight(), bias_); }

LinearPtr makeFp8Linear(const std::string& name, const at::Tensor& weight, const at::Tensor& scale,
                        const std::optional<at::Tensor>& bias, at::ScalarType dtype) {
  return std::make_shared<Fp8Linear>(name, weight, scale, bias, dtype);
}

}  // namespace core
