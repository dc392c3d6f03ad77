/*
 * Holds a 4-bit weight in its packed form and multiplies inputs by it. The constructor checks
 * shapes first, since the decoding relies on whole tiles. A call scales the input if the layer has
 * a pre-quantisation scale, then either streams decoded panels or builds the dense weight and runs
 * the ordinary linear product.
 */
#include "VelmoraCore/Nvfp4Linear.hpp"
#include "VelmoraCore/ShapeText.hpp"

#include "VelmoraCore/Compute/Bf16SmallRows.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/FloatPanelGemm.hpp"
#include "VelmoraCore/Compute/WeightRows.hpp"
#include "VelmoraCore/LoadError.hpp"
#include "VelmoraCore/QuantizedLayers.hpp"

namespace core {
namespace {

// A tile of scales covers 128 rows by 4 blocks, that is 64 inputs or 32 code bytes, hence the two
// remainders. Codes of 256 x 64 bytes mean 128 inputs and so need 256 x 8 scales.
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
  // Reshaping to no dimensions lets the single value broadcast over every block scale, whatever
  // shape it was stored in. It is rounded to the layer's dtype here, and both product paths use
  // the rounded value.
  tensorScale_ = tensorScale.reshape({}).to(dtype);
  if (preQuantScale) preQuantScale_ = preQuantScale->reshape({-1}).to(dtype);
  if (bias) bias_ = bias->to(dtype);
}

// Each 512-byte tile is stored as 32 groups of 4 x 4. Byte b goes to tile row (b / 4 % 4) * 32 + b
// / 16 and column b % 4, so byte 4 lands in row 32 and byte 16 in row 1. The second transpose then
// sets neighbouring tiles side by side.
at::Tensor Nvfp4Linear::untiled(const at::Tensor& tiled, int64_t rows, int64_t columns) {
  return tiled.reshape({-1, 32, 4, 4})
      .transpose(1, 2)
      .reshape({rows / 128, columns / 4, 128, 4})
      .transpose(1, 2)
      .reshape({rows, columns});
}

at::Tensor Nvfp4Linear::weight() const {
  const int64_t out = outFeatures(), in = inFeatures();
  // The codes are split into blocks of 16 inputs so that one scale, given a trailing dimension of
  // 1 below, broadcasts over each block.
  const at::Tensor values = decodeE2M1(codes_, at::kFloat).view({out, in / 16, 16});
  // Each product is rounded to the layer's dtype, as a product computed in that dtype would be.
  const at::Tensor block = decodeFloat8E4M3(untiled(blockScale_, out, in / 16), at::kFloat);
  const at::Tensor scales = roundThrough(block * tensorScale_.to(at::kFloat), dtype_).unsqueeze(-1);
  return (values * scales).to(dtype_).view({out, in});
}

at::Tensor Nvfp4Linear::product(const at::Tensor& x) const {
  // Where bfloat16 products are not native the codes decode panel by panel into float32, each
  // weight rounded to the layer's dtype as weight() rounds it, and no weight array is made. A few
  // rows against a bfloat16 weight stream it as linearForward streams a dense one.
  const auto type = at::promote_types(x.scalar_type(), bias_ ? at::promote_types(dtype_, bias_->scalar_type()) : dtype_);
  if (floatPanelsTake(x, inFeatures(), type) && !bf16SmallRowsTake(x, dtype_)) {
    const detail::Nvfp4Rows w(codes_, blockScale_, tensorScale_.item<float>(), dtype_);
    const detail::PanelFinish finish{type, bias_ ? *bias_ : at::Tensor(), false, at::Tensor()};
    return detail::floatPanelProduct(x, w, finish);
  }
  return linearForward(x, weight(), bias_);
}

at::Tensor Nvfp4Linear::forward(const at::Tensor& x) const {
  // The scale holds one value per input, as the constructor checked, so it multiplies the last
  // dimension of x before the weight is applied.
  if (!preQuantScale_) return product(x);
  return product(float16Compute({x, *preQuantScale_}, [](const auto& in) { return in[0] * in[1]; }));
}

LinearPtr makeNvfp4Linear(const std::string& name, const at::Tensor& weight, const at::Tensor& scale,
                          const at::Tensor& scale2, const std::optional<at::Tensor>& preScale,
                          const std::optional<at::Tensor>& bias, at::ScalarType dtype) {
  return std::make_shared<Nvfp4Linear>(weight, scale, scale2, preScale, bias, dtype);
}

}  // namespace core
