#include "VelmoraCore/LinearLayer.hpp"

#include "VelmoraCore/Compute/Bf16SmallRows.hpp"

namespace core {

at::Tensor linearForward(const at::Tensor& x, const at::Tensor& weight,
                         const std::optional<at::Tensor>& bias) {
  auto type = at::promote_types(x.scalar_type(), weight.scalar_type());
  if (bias) type = at::promote_types(type, bias->scalar_type());
  // ATen's CPU kernels lack float16 products, and its bfloat16 product runs a scalar loop here
  // (about 45x slower than float32): both multiply in float32, which holds every product of two
  // bfloat16 or float16 values exactly, and round the float32 sums back once.
  const auto compute = type == at::kHalf || type == at::kBFloat16 ? at::kFloat : type;
  // A few rows (a decoded token) against a bfloat16 weight stream the weight once, in place,
  // rather than widening all of it for one product.
  if (compute == at::kFloat && bf16SmallRowsTakes(x, weight)) {
    auto shape = x.sizes().vec();
    shape.back() = weight.size(0);
    at::Tensor y = bf16SmallRowsProduct(x.reshape({-1, x.size(-1)}), weight, bias).view(shape);
    return type == at::kFloat ? y : y.to(type);
  }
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
