#include "VelmoraCore/Fp8Linear.hpp"
#include "VelmoraCore/ShapeText.hpp"

#include "VelmoraCore/Compute/Bf16SmallRows.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/FloatPanelGemm.hpp"
#include "VelmoraCore/Compute/WeightRows.hpp"
#include "VelmoraCore/LoadError.hpp"
#include "VelmoraCore/QuantizedLayers.hpp"

namespace core {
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

at::Tensor Fp8Linear::forward(const at::Tensor& x) const {
  // Where bfloat16 products are not native the codes decode panel by panel into float32, each
  // weight rounded to the layer's dtype as weight() rounds it, and no weight array is made. A few
  // rows against a bfloat16 weight stream it as linearForward streams a dense one.
  const auto type = at::promote_types(x.scalar_type(), bias_ ? at::promote_types(dtype_, bias_->scalar_type()) : dtype_);
  if (floatPanelsTake(x, inFeatures(), type) && !bf16SmallRowsTake(x, dtype_)) {
    const detail::Fp8Rows w(codes_, scale_.item<float>(), dtype_);
    const detail::PanelFinish finish{type, bias_ ? *bias_ : at::Tensor(), false, at::Tensor()};
    return detail::floatPanelProduct(x, w, finish);
  }
  return linearForward(x, weight(), bias_);
}

LinearPtr makeFp8Linear(const std::string& name, const at::Tensor& weight, const at::Tensor& scale,
                        const std::optional<at::Tensor>& bias, at::ScalarType dtype) {
  return std::make_shared<Fp8Linear>(name, weight, scale, bias, dtype);
}

}  // namespace core
