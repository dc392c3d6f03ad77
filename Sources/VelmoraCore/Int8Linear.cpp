#include "VelmoraCore/Int8Linear.hpp"
#include "VelmoraCore/ShapeText.hpp"

#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/Avx512.hpp"
#include "VelmoraCore/Compute/Bf16Epilogue.hpp"
#include "VelmoraCore/Compute/DequantizedGemm.hpp"
#include "VelmoraCore/Compute/FloatPanelGemm.hpp"
#include "VelmoraCore/Compute/Int8ActivationCodes.hpp"
#include "VelmoraCore/Compute/Int8Dequantize.hpp"
#include "VelmoraCore/Compute/Int8SmallRows.hpp"
#include "VelmoraCore/Compute/SwiGLU.hpp"
#include "VelmoraCore/Compute/WeightRows.hpp"
#include "VelmoraCore/ConvRot.hpp"
#include "VelmoraCore/Int8MetalH3.hpp"
#include "VelmoraCore/LoadError.hpp"
#include "VelmoraCore/QuantizedLayers.hpp"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace core {
namespace {

// Whether rows of `last` values rotate in `type` by the radix-4 stages.
bool rotatesByStages(at::ScalarType type, int64_t group, int64_t last) {
  return (type == at::kFloat || type == at::kBFloat16) && group <= 256 && last % 16 == 0;
}

// Mixed operands compute in their promoted type; float16 and bfloat16 products run in float32,
// which holds every product of two such values exactly, and round the sums back once (ATen's
// bfloat16 product is a scalar loop without AVX-512 BF16, as linearForward notes). Float32 and
// bfloat16 rows of the usual widths rotate by the radix-4 stages rather than the g x g product.
at::Tensor rotateMixed(const at::Tensor& x, const at::Tensor& matrix, int64_t group) {
  const auto type = at::promote_types(x.scalar_type(), matrix.scalar_type());
  const int64_t last = x.size(-1);
  if (rotatesByStages(type, group, last)) {
    return int8::rotateRows(x.to(type).reshape({-1, last}), group).view(x.sizes());
  }
  // A few rows (a decoded token) rotate in our own loop: a BLAS call here wakes its threads,
  // which then spin against the workers streaming the next weight.
  if (x.numel() <= int8::kSmallRows * last) return int8::rotateSmallRows(x, matrix, group).to(type);
  if (type == at::kBFloat16) {
    return ConvRot::rotate(x.to(at::kFloat), matrix.to(at::kFloat), group).to(at::kBFloat16);
  }
  return float16Compute({x, matrix}, [group](const std::vector<at::Tensor>& in) {
    const auto type = at::promote_types(in[0].scalar_type(), in[1].scalar_type());
    return ConvRot::rotate(in[0].to(type), in[1].to(type), group);
  });
}

// The w8a8 activation codes of a few rows xr [rows, in] (float32, bfloat16 or float16) as float32
// values [rows, in] and their float32 scales [rows, 1], in one pass per row: the amax, the scale
// max(amax / 127, 1e-30), its rounding to xr's dtype (the float32 scale below that dtype's
// smallest normal), the quotient rounded to xr's dtype, then to the nearest integer (ties to even)
// within -128...127. The same values as that chain of array operations, whose dozen calls per layer
// cost more than a decoded token's product.
std::pair<at::Tensor, at::Tensor> quantizeFewRows(const at::Tensor& xr) {
  const at::ScalarType xt = xr.scalar_type();
  const at::Tensor xf = xr.to(at::kFloat).contiguous();
  const int64_t rows = xf.size(0), in = xf.size(1);
  at::Tensor q = at::empty({rows, in}, at::kFloat), scales = at::empty({rows, 1}, at::kFloat);
  const float* x = xf.data_ptr<float>();
  float* out = q.data_ptr<float>();
  // Each row in spans that the threads share: the amax is exact in any order, and every value's
  // code depends only on it and its row's scale. A decoded token's rows take one thread: waking
  // the others costs more than its few thousand values.
  constexpr int64_t span = 1024, spansPerTask = 32;
  const int64_t spans = (in + span - 1) / span;
  auto spanOf = [&](int64_t c) {
    return std::pair{c / spans * in + c % spans * span, std::min(span, in - c % spans * span)};
  };
  std::vector<float> peaks(static_cast<size_t>(rows * spans)), divisors(static_cast<size_t>(rows));
  at::parallel_for(0, rows * spans, spansPerTask, [&](int64_t begin, int64_t end) {
    for (int64_t c = begin; c < end; ++c) {
      const auto [first, n] = spanOf(c);
      peaks[c] = int8::spanPeak(x + first, n, xt);
    }
  });
  for (int64_t r = 0; r < rows; ++r) {
    float peak = 0.0f;
    for (int64_t c = 0; c < spans; ++c) peak = int8::nanMax(peak, peaks[r * spans + c]);
    const int8::ActivationScale s = int8::activationScale(peak, xt);
    divisors[r] = s.divisor;
    scales.data_ptr<float>()[r] = s.scale;
  }
  at::parallel_for(0, rows * spans, spansPerTask, [&](int64_t begin, int64_t end) {
    for (int64_t c = begin; c < end; ++c) {
      const auto [first, n] = spanOf(c);
      int8::spanCodes(x + first, n, divisors[c / spans], xt, out + first);
    }
  });
  return {q, scales};
}

// x [..., in] times the transpose of byte codes [out, in] in float32: a weight stream for a few
// rows, else a float product (in float32 panels of the codes where the CPU has them).
at::Tensor fewRows(const at::Tensor& x, const at::Tensor& codes, bool offset128) {
  const int64_t in = x.size(-1), rows = x.numel() / in;
  std::vector<int64_t> shape = x.sizes().vec();
  shape.back() = codes.size(0);
  if (rows > int8::kSmallRows && floatPanelsServe()) {
    const detail::Int8Rows w(codes, offset128, at::Tensor(), 0, at::kFloat);
    return detail::floatPanelGemm(x.reshape({rows, in}).to(at::kFloat), w, {}).view(shape);
  }
  if (rows > int8::kSmallRows) {
    at::Tensor w = offset128 ? codes.to(at::kFloat) - 128.0f : codes.to(at::kFloat);
    return at::matmul(x.to(at::kFloat), w.t());
  }
  return int8::smallRowsProduct(x.reshape({rows, in}), codes, offset128).view(shape);
}

// A bfloat16 input and row scale: the few-row product rounds its sums and scales them itself.
bool scalesInProduct(const at::Tensor& xr, const at::Tensor& rowScale) {
  return xr.scalar_type() == at::kBFloat16 && rowScale.scalar_type() == at::kBFloat16;
}

// The rotation group a few-row product takes x's rows in with (0 when the layer has no rotation),
// or -1 when the rotation must run first: the product rotates by the stages in x's own dtype.
int64_t rotationInProduct(at::ScalarType xType, int64_t width, const at::Tensor& rotation, int64_t group) {
  if (!rotation.defined()) return 0;
  const auto type = at::promote_types(xType, rotation.scalar_type());
  return type == xType && rotatesByStages(type, group, width) ? group : -1;
}

// Codes c + 128, four to a 32-bit word, the first in the lowest byte (held as int32).
at::Tensor packCodes(const at::Tensor& q) {
  const at::Tensor src = q.contiguous();
  at::Tensor words = at::empty({q.size(0), q.size(1) / 4}, at::kInt);
  const int8_t* in = src.data_ptr<int8_t>();
  auto* out = reinterpret_cast<uint32_t*>(words.data_ptr<int32_t>());
  at::parallel_for(0, words.numel(), 1 << 14, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      uint32_t word = 0;
      for (int b = 0; b < 4; ++b) word |= static_cast<uint32_t>(static_cast<uint8_t>(in[4 * i + b]) ^ 0x80u) << (8 * b);
      out[i] = word;
    }
  });
  return words;
}

// The int8 GEMM is exact where the float32 product over integer values may round, and equal to
// it wherever that product is exact; the row quantiser rotates in float32 and rounds the rotated
// values to bfloat16, as the rotation in x's dtype does, and codes unrotated rows as the chain does.
bool int8GemmTakes(int64_t rows, int64_t in, int64_t out, int64_t group, at::ScalarType xDtype) {
  return xDtype == at::kBFloat16 && rows > int8::kSmallRows && group <= 256 && in % 256 == 0 && in <= 16384 &&
         rows * out <= std::numeric_limits<int32_t>::max() && int8::fastestPath() != int8::Path::portable;
}

bool metalShape(int64_t out, int64_t in, int64_t group, at::ScalarType dtype) {
  return dtype == at::kBFloat16 && group == 256 && in == 5376 && (out == 28672 || out == 21504);
}

// Whether a product in `product` for an input in `entry` ends in bfloat16Epilogue with this row
// scale (when given) and bias: bfloat16 throughout.
bool takesEpilogue(at::ScalarType product, at::ScalarType entry, at::ScalarType dtype, const at::Tensor* scale,
                   const std::optional<at::Tensor>& bias) {
  return product == at::kBFloat16 && entry == at::kBFloat16 && dtype == at::kBFloat16 &&
         (!scale || scale->scalar_type() == at::kBFloat16) && (!bias || bias->scalar_type() == at::kBFloat16);
}

}  // namespace

Int8Linear::Int8Linear(const std::string& name, const at::Tensor& qweight, const at::Tensor& scale,
                       const std::optional<at::Tensor>& bias, std::optional<int64_t> convrotGroup,
                       Storage storage, at::ScalarType dtype, bool metalH3)
    : dtype_(dtype) {
  if (qweight.dim() != 2 || qweight.scalar_type() != at::kChar) {
    throw LoadError::unsupported(name + ": int8 weight " + shapeText(qweight) +
                                 " must be a two-axis int8 array");
  }
  outFeatures_ = qweight.size(0);
  inFeatures_ = qweight.size(1);
  if (scale.numel() != outFeatures_) {
    throw LoadError::unsupported(name + ": weight_scale " + shapeText(scale) + " for " +
                                 std::to_string(outFeatures_) + " rows");
  }
  if (convrotGroup && (!ConvRot::isGroup(*convrotGroup) || inFeatures_ % *convrotGroup != 0)) {
    throw LoadError::unsupported(name + ": convrot group " + std::to_string(*convrotGroup) +
                                 " for " + std::to_string(inFeatures_) + " inputs");
  }
  if (dtype != at::kFloat && dtype != at::kBFloat16 && dtype != at::kHalf) {
    throw LoadError::unsupported(name + ": compute dtype must be float16, bfloat16 or float32");
  }
  if (bias) bias_ = bias->to(dtype);
  at::Tensor rotation32;
  if (convrotGroup) {
    rotationGroup_ = *convrotGroup;
    rotation32 = ConvRot::hadamardTensor(rotationGroup_);
  }
  storage_ = storage;
  if (storage == Storage::packed && (outFeatures_ % 128 != 0 || inFeatures_ % 64 != 0)) {
    storage_ = Storage::resident;
  }
  const at::Tensor scale32 = scale.to(at::kFloat).reshape({outFeatures_});
  if (metalH3 && storage_ == Storage::int8 && Int8MetalH3::enabled() &&
      metalShape(outFeatures_, inFeatures_, rotationGroup_, dtype)) {
    metalH3Scale_ = scale32.contiguous();
  }
  switch (storage_) {
    case Storage::resident: {
      // One parallel pass straight into the compute dtype where the widths allow: a whole
      // tower's float32 intermediates cost more in page faults than the rotation itself.
      const int64_t group = rotation32.defined() ? rotationGroup_ : 0;
      if (int8::dequantizeRowsTakes(inFeatures_, group)) {
        dense_ = int8::dequantizeRows(qweight, scale32, group, dtype);
        break;
      }
      at::Tensor d = qweight.to(at::kFloat) * scale32.reshape({outFeatures_, 1});
      if (rotation32.defined()) d = ConvRot::rotate(d, rotation32, rotationGroup_);
      dense_ = d.to(dtype);
      break;
    }
    case Storage::int8:
      // The VNNI path's packed copy replaces the plain weight: one byte per weight either way. The
      // AVX2 GEMM reads the plain one.
      if (metalH3Scale_.defined() && int8::cpuHasVnni()) {
        gemmWeight_ = int8::PackedWeight(qweight);
      } else {
        qweight_ = qweight.contiguous();
      }
      rowScale_ = scale32.reshape({outFeatures_, 1}).to(dtype);
      if (rotation32.defined()) rotation_ = rotation32.to(dtype);
      break;
    case Storage::w8a8:
      qweight_ = qweight.contiguous();
      rowScale_ = scale32;
      if (rotation32.defined()) rotation_ = rotation32.to(dtype);
      break;
    case Storage::packed:
      rowScale_ = scale32.to(dtype);
      if (rotation32.defined()) rotation_ = rotation32.to(dtype);
      packedCodes_ = packCodes(qweight);
      groupSize_ = inFeatures_ % 128 == 0 ? 128 : 64;
      groupScales_ = at::ones({outFeatures_, inFeatures_ / groupSize_}, at::TensorOptions().dtype(dtype));
      groupBiases_ = at::full({outFeatures_, inFeatures_ / groupSize_}, -128.0, at::TensorOptions().dtype(dtype));
      break;
  }
}

at::Tensor Int8Linear::rotateInput(const at::Tensor& x) const {
  return rotation_.defined() ? rotateMixed(x, rotation_, rotationGroup_) : x;
}

at::Tensor Int8Linear::rotateWeight(const at::Tensor& w, const at::Tensor& matrix) const {
  return matrix.defined() ? rotateMixed(w, matrix, rotationGroup_) : w;
}

int Int8Linear::branchFor(int64_t rows, at::ScalarType xDtype) const {
  // The gate is read once; a CPU class lowered since (a test's ceiling) below the kernel the layer
  // prepared for (VNNI for a packed weight, else AVX2) takes the storage's path.
  const bool kernelRuns = gemmWeight_.defined() ? int8::cpuHasVnni() : int8::cpuHasAvx2();
  if (metalH3Scale_.defined() && xDtype == at::kBFloat16 && Int8MetalH3::dispatchEnabled() &&
      accepts(Int8MetalH3::selection(), outFeatures_) && rows >= 512 &&
      rows * outFeatures_ <= std::numeric_limits<int32_t>::max() && kernelRuns) {
    return 1;
  }
  if (storage_ == Storage::w8a8) return 2;
  if (packedCodes_.defined()) return 3;
  if (storage_ == Storage::int8 && rotation_.defined() && rows < outFeatures_) return 4;
  return 5;
}

at::Tensor Int8Linear::forward(const at::Tensor& x) const {
  if (x.dim() == 0 || x.size(-1) != inFeatures_) {
    throw std::invalid_argument("int8 linear: input " + shapeText(x) + " for " +
                                std::to_string(inFeatures_) + " inputs");
  }
  const at::ScalarType entry = x.scalar_type();
  const int64_t rows = x.numel() / inFeatures_;
  std::vector<int64_t> outShape = x.sizes().vec();
  outShape.back() = outFeatures_;
  if (std::optional<at::Tensor> few = fewRowsInProduct(x, {})) {
    return withBias(few->view(outShape), entry);
  }
  const int branch = branchFor(rows, entry);
  if (std::optional<at::Tensor> many = manyRowsInProduct(x, branch)) return many->view(outShape);
  if (std::optional<at::Tensor> panels = panelProduct(x, branch)) return panels->view(outShape);
  at::Tensor y;
  switch (branch) {
    case 1: {
      const auto [codes, scales] = Int8MetalH3::quantize(x.reshape({rows, inFeatures_}), rotationGroup_);
      const at::Tensor y1 = gemmWeight_.defined()
                                ? Int8MetalH3::scaled(codes, gemmWeight_, scales, metalH3Scale_, bias_, at::kBFloat16)
                                : Int8MetalH3::scaled(codes, qweight_, scales, metalH3Scale_, bias_, at::kBFloat16);
      return y1.reshape(outShape);
    }
    case 2: {
      if (int8GemmTakes(rows, inFeatures_, outFeatures_, rotationGroup_, entry)) {
        // The bias joins inside when it rounds as the sum in x's dtype would.
        const bool inside = bias_ && bias_->scalar_type() == entry;
        const std::optional<at::Tensor> innerBias = inside ? bias_ : std::nullopt;
        const at::Tensor x2 = x.reshape({rows, inFeatures_});
        y = int8::quantizedGemm(x2, rotationGroup_, qweight_, rowScale_, innerBias, entry, int8::Scaling::rowFirst)
                .view(outShape);
        return inside ? y : withBias(y, entry);
      }
      const at::Tensor xr = rotateInput(x);
      if (rows <= int8::kSmallRows) {
        const auto [q, s] = quantizeFewRows(xr.reshape({rows, inFeatures_}));
        if (entry == at::kBFloat16 && rowScale_.scalar_type() == at::kFloat) {
          y = int8::smallRowsProduct(q, qweight_, false, {s, rowScale_, false}).view(outShape);
        } else {
          y = (int8::smallRowsProduct(q, qweight_, false) * s * rowScale_).to(entry).view(outShape);
        }
        break;
      }
      const at::ScalarType xt = xr.scalar_type();
      const at::Tensor s = at::clamp_min(xr.to(at::kFloat).abs().amax(-1, true) / 127.0f, 1e-30);
      // The division happens in x's dtype: one rounding of the float32 quotient. A scale below
      // that dtype's smallest normal value (float16 flushes 1e-30 to zero, and 0 / 0 is NaN)
      // divides as the float32 scale instead.
      const at::Tensor narrow = roundThrough(s, xt);
      const at::Tensor divisor = at::where(narrow >= int8::smallestNormal(xt), narrow, s);
      const at::Tensor quotient = roundThrough(xr.to(at::kFloat) / divisor, xt);
      const at::Tensor q = at::clamp(at::round(quotient), -128, 127);
      y = (fewRows(q, qweight_, false) * s * rowScale_).to(entry);
      break;
    }
    case 3: {
      at::Tensor xr = rotateInput(x);
      if (xr.scalar_type() == at::kHalf) xr = xr.to(at::kFloat);
      if (rows <= int8::kSmallRows) {
        // The words hold code + 128 byte by byte, first code lowest, with unit scales and -128 biases.
        const at::Tensor bytes = at::from_blob(packedCodes_.data_ptr(), {outFeatures_, inFeatures_}, at::kByte);
        if (scalesInProduct(xr, rowScale_)) {
          y = int8::smallRowsProduct(xr.reshape({rows, inFeatures_}), bytes, true, {{}, rowScale_, true});
          y = y.view(outShape).to(entry);
          break;
        }
        y = fewRows(xr, bytes, true).to(xr.scalar_type());
      } else {
        y = quantizedMatmul(xr, packedCodes_, groupScales_, groupBiases_, true, groupSize_, 8);
      }
      y = (y * rowScale_).to(entry);
      break;
    }
    case 4: {
      at::Tensor xr = rotateInput(x);
      if (xr.scalar_type() == at::kHalf) xr = xr.to(at::kFloat);
      if (rows > int8::kSmallRows && takesEpilogue(xr.scalar_type(), entry, dtype_, &rowScale_, bias_)) {
        // The codes are exact in bfloat16 and in float32: either product rounds each float32 sum
        // once, the native one to bfloat16 itself; without it the codes widen straight to float32.
        const at::Tensor w = nativeBfloat16Products() ? codesAs(at::kBFloat16) : codesAs(at::kFloat);
        return detail::bfloat16Epilogue(linearForward(xr, w), rowScale_, bias_).view(outShape);
      }
      if (rows <= int8::kSmallRows && qweight_.defined() && scalesInProduct(xr, rowScale_)) {
        y = int8::smallRowsProduct(xr.reshape({rows, inFeatures_}), qweight_, false,
                                   {{}, rowScale_.reshape({outFeatures_}), true});
        y = y.view(outShape).to(entry);
        break;
      }
      y = rows <= int8::kSmallRows && qweight_.defined() ? fewRows(xr, qweight_, false).to(xr.scalar_type())
                                                          : linearForward(xr, codesAs(xr.scalar_type()));
      y = (y * rowScale_.reshape({outFeatures_})).to(entry);
      break;
    }
    default:
      if (bias_ && rows > int8::kSmallRows && takesEpilogue(entry, entry, dtype_, nullptr, bias_)) {
        const at::Tensor w = nativeBfloat16Products() ? weight() : weight().to(at::kFloat);
        return detail::bfloat16Epilogue(linearForward(x, w), std::nullopt, bias_).view(outShape);
      }
      y = linearForward(x, weight()).to(entry);
      break;
  }
  return withBias(y, entry);
}

std::optional<at::Tensor> Int8Linear::manyRowsInProduct(const at::Tensor& x, int branch) const {
  const int64_t rows = x.numel() / inFeatures_;
  if ((branch != 4 && branch != 5) || storage_ != Storage::int8 || rows <= int8::kSmallRows ||
      !takesEpilogue(x.scalar_type(), x.scalar_type(), dtype_, &rowScale_, bias_) || !nativeBfloat16Products()) {
    return std::nullopt;
  }
  const at::Tensor x2 = x.reshape({rows, inFeatures_});
  const int64_t group = rotation_.defined() ? rotationGroup_ : 0;
  // Branch 4 rotates the rows and scales the sums; branch 5 multiplies by weight(), the rotation
  // and the row scale folded into the weight. A layer that keeps its codes packed for the fast
  // GEMM multiplies an unpacked copy, so that with that GEMM switched off or not selected it gives
  // the bits of the same layer without the fast path.
  if (branch == 4) {
    if (!int8::dequantizedGemmTakes(inFeatures_, 0, group)) return std::nullopt;
    const at::Tensor scale = rowScale_.reshape({outFeatures_});
    return int8::dequantizedGemm(x2, group, qweight(), {}, {scale, bias_ ? *bias_ : at::Tensor()});
  }
  if (!int8::dequantizedGemmTakes(inFeatures_, group, 0)) return std::nullopt;
  const at::Tensor scale = rowScale_.to(at::kFloat).reshape({outFeatures_});
  return int8::dequantizedGemm(x2, 0, qweight(), {scale, group}, {at::Tensor(), bias_ ? *bias_ : at::Tensor()});
}

std::unique_ptr<detail::WeightRows> Int8Linear::weightRows() const {
  const int64_t group = rotation_.defined() ? rotationGroup_ : 0;
  switch (storage_) {
    case Storage::resident:
      if (dense_.scalar_type() == at::kFloat) return nullptr;
      return std::make_unique<detail::Float16Rows>(dense_);
    case Storage::int8:
    case Storage::w8a8:
      if (!detail::Int8Rows::takes(inFeatures_, group)) return nullptr;
      return std::make_unique<detail::Int8Rows>(qweight(), false, rowScale_.to(at::kFloat), group, dtype_);
    case Storage::packed:
      return nullptr;
  }
  return nullptr;
}

std::optional<at::Tensor> Int8Linear::panelProduct(const at::Tensor& x, int branch) const {
  const int64_t rows = x.numel() / inFeatures_;
  const at::ScalarType entry = x.scalar_type();
  if (branch < 3 || rows <= int8::kSmallRows || !floatPanelsTake(x, inFeatures_, at::promote_types(entry, dtype_))) {
    return std::nullopt;
  }
  if (branch == 5) {
    const std::unique_ptr<detail::WeightRows> w = weightRows();
    if (!w) return std::nullopt;
    const at::Tensor x2 = x.reshape({rows, inFeatures_});
    if (bias_ && takesEpilogue(entry, entry, dtype_, nullptr, bias_)) {
      return detail::floatPanelGemm(x2, *w, {at::kBFloat16, *bias_, true, at::Tensor()});
    }
    const auto type = at::promote_types(entry, dtype_);
    return withBias(detail::floatPanelGemm(x2, *w, {type, at::Tensor(), false, at::Tensor()}).to(entry), entry);
  }
  // Branches 3 and 4 multiply the rotated rows by the codes as they stand and scale the sums.
  at::Tensor xr = rotateInput(x);
  if (xr.scalar_type() == at::kHalf) xr = xr.to(at::kFloat);
  xr = xr.reshape({rows, inFeatures_});
  const at::Tensor scale = rowScale_.reshape({outFeatures_});
  const detail::Int8Rows w = branch == 3 ? detail::Int8Rows(at::from_blob(packedCodes_.data_ptr(), {outFeatures_, inFeatures_}, at::kByte),
                                                          true, at::Tensor(), 0, at::kFloat)
                                         : detail::Int8Rows(qweight(), false, at::Tensor(), 0, at::kFloat);
  if (takesEpilogue(xr.scalar_type(), entry, dtype_, &rowScale_, bias_)) {
    return detail::floatPanelGemm(xr, w, {at::kBFloat16, bias_ ? *bias_ : at::Tensor(), true, scale});
  }
  const at::Tensor y = detail::floatPanelGemm(xr, w, {xr.scalar_type(), at::Tensor(), false, at::Tensor()});
  return withBias((y * scale).to(entry), entry);
}

at::Tensor Int8Linear::withBias(const at::Tensor& y, at::ScalarType type) const {
  return bias_ ? (y + *bias_).to(type) : y;
}

std::optional<at::Tensor> Int8Linear::fewRowsInProduct(const at::Tensor& x, int8::SmallRowsInput steps) const {
  const at::ScalarType entry = x.scalar_type();
  const int64_t rows = x.numel() / x.size(-1);
  steps.rotationGroup = rotationInProduct(entry, inFeatures_, rotation_, rotationGroup_);
  if (rows > int8::kSmallRows || steps.rotationGroup < 0) return std::nullopt;
  const at::Tensor x2 = x.reshape({rows, x.size(-1)});
  switch (branchFor(rows, entry)) {
    case 2:
      if (entry != at::kBFloat16 || rowScale_.scalar_type() != at::kFloat) return std::nullopt;
      steps.quantize = true;
      return int8::smallRowsProduct(x2, steps, qweight_, false, {{}, rowScale_, false});
    case 3: {
      if (!scalesInProduct(x, rowScale_)) return std::nullopt;
      const at::Tensor bytes = at::from_blob(packedCodes_.data_ptr(), {outFeatures_, inFeatures_}, at::kByte);
      return int8::smallRowsProduct(x2, steps, bytes, true, {{}, rowScale_, true});
    }
    case 4:
      if (!qweight_.defined() || !scalesInProduct(x, rowScale_)) return std::nullopt;
      return int8::smallRowsProduct(x2, steps, qweight_, false, {{}, rowScale_.reshape({outFeatures_}), true});
    default:
      return std::nullopt;
  }
}

at::Tensor Int8Linear::forwardGated(const at::Tensor& gateUp, bool roundSilu) const {
  if (gateUp.dim() == 0 || gateUp.size(-1) != 2 * inFeatures_) {
    throw std::invalid_argument("int8 linear: gated input " + shapeText(gateUp) + " for " +
                                std::to_string(inFeatures_) + " inputs");
  }
  const std::optional<at::ScalarType> rounding = roundSilu ? std::optional(at::kBFloat16) : std::nullopt;
  if (gateUp.scalar_type() != at::kBFloat16) return forward(swiGLU(gateUp, gateUp.scalar_type(), rounding));
  std::optional<at::Tensor> few = fewRowsInProduct(gateUp, {0, false, true, roundSilu});
  if (!few) return forward(swiGLU(gateUp, at::kBFloat16, rounding));
  std::vector<int64_t> outShape = gateUp.sizes().vec();
  outShape.back() = outFeatures_;
  return withBias(few->view(outShape), at::kBFloat16);
}

at::Tensor Int8Linear::qweight() const {
  return gemmWeight_.defined() ? gemmWeight_.unpack() : qweight_;
}

// The dequantised weight is formed in float32 and rounded once: a bfloat16 rotation product
// would round every partial sum (ATen's portable bfloat16 kernels do).
at::Tensor Int8Linear::rotation32() const {
  return rotation_.defined() ? rotation_.to(at::kFloat) : rotation_;
}

at::Tensor Int8Linear::codesAs(at::ScalarType type) const {
  return int8::dequantizeRows(qweight(), at::Tensor(), 0, type);
}

at::Tensor Int8Linear::weight() const {
  // One pass over the rows where the rotation (if any) runs by the radix-4 stages; the same
  // values as the chain below.
  const bool onePass = (storage_ == Storage::int8 || storage_ == Storage::w8a8) &&
                       int8::dequantizeRowsTakes(inFeatures_, rotation_.defined() ? rotationGroup_ : 0);
  if (onePass) return int8::dequantizeRows(qweight(), rowScale_, rotation_.defined() ? rotationGroup_ : 0, dtype_);
  switch (storage_) {
    case Storage::resident:
      return dense_;
    case Storage::w8a8: {
      const at::Tensor w = qweight_.to(at::kFloat) * rowScale_.reshape({outFeatures_, 1});
      return rotateWeight(w, rotation32()).to(dtype_);
    }
    case Storage::packed: {
      const at::Tensor w = affineDequantize(packedCodes_, groupScales_, groupBiases_, groupSize_, 8);
      return rotateWeight(w.to(at::kFloat) * rowScale_.to(at::kFloat).reshape({outFeatures_, 1}),
                          rotation32())
          .to(dtype_);
    }
    case Storage::int8:
      return rotateWeight(qweight().to(at::kFloat) * rowScale_.to(at::kFloat), rotation32()).to(dtype_);
  }
  return dense_;
}

LinearPtr makeInt8Linear(const std::string& name, const at::Tensor& qweight, const at::Tensor& scale,
                         const std::optional<at::Tensor>& bias, std::optional<int64_t> convrotGroup,
                         Int8Storage storage, at::ScalarType dtype, bool metalH3) {
  return std::make_shared<Int8Linear>(name, qweight, scale, bias, convrotGroup, storage, dtype,
                                      metalH3);
}

}  // namespace core
