#include "VelmoraCore/LinearLayer.hpp"

#include "VelmoraCore/Compute/Bf16SmallRows.hpp"
#include "VelmoraCore/Compute/CpuClass.hpp"
#include "VelmoraCore/Compute/FloatPanelGemm.hpp"
#include "VelmoraCore/Compute/WeightRows.hpp"

namespace core {
namespace {

// Whether a product of this type takes the float32 panel product: a bfloat16 or float16 weight
// multiplied in float32 where the CPU has no native bfloat16 products.
bool panelsTake(const at::Tensor& x, const at::Tensor& weight, const std::optional<at::Tensor>& bias,
                at::ScalarType type) {
  return weight.dim() == 2 && (weight.scalar_type() == at::kBFloat16 || weight.scalar_type() == at::kHalf) &&
         weight.size(0) > 0 && floatPanelsTake(x, weight.size(1), type) && (!bias || bias->numel() == weight.size(0));
}

}  // namespace

bool nativeBfloat16Products() {
  // ATen hands bfloat16 products to oneDNN, whose AVX-512 BF16 kernels accumulate in float32 and
  // round each sum once; without those instructions the product is a scalar loop (about 45x
  // slower than float32).
  return atenBfloat16Native();
}

at::Tensor linearForward(const at::Tensor& x, const at::Tensor& weight,
                         const std::optional<at::Tensor>& bias) {
  auto type = at::promote_types(x.scalar_type(), weight.scalar_type());
  if (bias) type = at::promote_types(type, bias->scalar_type());
  // A few rows (a decoded token) against a bfloat16 weight stream the weight once, in place,
  // rather than widening all of it (or repacking it, natively) for one product.
  if ((type == at::kFloat || type == at::kBFloat16) && bf16SmallRowsTakes(x, weight)) {
    auto shape = x.sizes().vec();
    shape.back() = weight.size(0);
    at::Tensor y = bf16SmallRowsProduct(x.reshape({-1, x.size(-1)}), weight, bias).view(shape);
    return type == at::kFloat ? y : y.to(type);
  }
  // Many rows against a 16-bit weight where bfloat16 products are not native: float32 panels of
  // the weight as the product reaches them, each sum rounded once with the bias, as below.
  if (panelsTake(x, weight, bias, type)) {
    const detail::PanelFinish finish{type, bias ? *bias : at::Tensor(), false, at::Tensor()};
    return detail::floatPanelProduct(x, detail::Float16Rows(weight), finish);
  }
  // ATen's CPU kernels lack float16 products, and bfloat16 ones are fast only where
  // nativeBfloat16Products() holds: elsewhere both multiply in float32, which holds every product
  // of two bfloat16 or float16 values exactly, and round the float32 sums back once. Either way
  // each output is one rounding of a float32 sum (measured here at 2048 x 32768 x 4096: 1.2 TFLOP/s
  // native against 0.3 in float32, the weight's conversion included).
  const bool native = type == at::kBFloat16 && x.scalar_type() == type && weight.scalar_type() == type &&
                      (!bias || bias->scalar_type() == type) && nativeBfloat16Products();
  const auto compute = !native && (type == at::kHalf || type == at::kBFloat16) ? at::kFloat : type;
  at::Tensor xc = x.to(compute), wt = weight.to(compute).t();
  at::Tensor y;
  if (!bias) {
    y = at::matmul(xc, wt);
  } else if (xc.dim() == 2) {
    y = at::addmm(bias->to(compute), xc, wt);
  } else {
    auto shape = x.sizes().vec();
    shape.back() = weight.size(0);
    y = at::addmm(bias->to(compute), xc.reshape({-1, x.size(-1)}), wt).reshape(shape);
  }
  return compute == type ? y : y.to(type);
}

}  // namespace core
