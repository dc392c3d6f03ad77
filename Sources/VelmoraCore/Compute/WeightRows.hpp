#pragma once
// The weight forms the float32 panel product decodes, each to the values its layer's own weight()
// forms: the storage's rounding is kept, so the product differs from the layer's array chain only
// in the order of the float32 sums.

#include <ATen/ATen.h>

#include <array>
#include <cstdint>
#include <vector>

#include "VelmoraCore/Compute/FloatPanelGemm.hpp"

namespace core::detail {

// A bfloat16 or float16 weight [N, K] as it stands.
class Float16Rows final : public WeightRows {
 public:
  // Throws std::invalid_argument unless w is a two-axis bfloat16 or float16 array.
  explicit Float16Rows(const at::Tensor& w);
  int64_t rows() const override { return w_.size(0); }
  int64_t cols() const override { return w_.size(1); }
  void decode(int64_t n, float* out, std::vector<float>& a, std::vector<float>& b) const override;

 private:
  at::Tensor w_;
};

// Int8 codes [N, K] (or uint8 codes, each the code + 128, with `offset128`) times scale[n]
// (float32 [N]; undefined means 1), each group of `group` values rotated by ConvRot's normalised
// Hadamard matrix (0: none), rounded once to `rounding` (float32: not at all): the values of
// dequantizeRows, bit for bit.
class Int8Rows final : public WeightRows {
 public:
  // Throws std::invalid_argument for codes, a scale or a group that do not fit (takes()).
  Int8Rows(const at::Tensor& codes, bool offset128, const at::Tensor& scale, int64_t group,
           at::ScalarType rounding);
  // Whether rows of k codes rotate in groups of `group` here (0: any k).
  static bool takes(int64_t k, int64_t group);
  int64_t rows() const override { return codes_.size(0); }
  int64_t cols() const override { return codes_.size(1); }
  void decode(int64_t n, float* out, std::vector<float>& a, std::vector<float>& b) const override;

 private:
  at::Tensor codes_, scale_;
  bool offset128_;
  int64_t group_;
  at::ScalarType rounding_;
};

// float8 e4m3fn codes [N, K] times one scale, each product rounded to `rounding`: the values of
// Fp8Linear::weight.
class Fp8Rows final : public WeightRows {
 public:
  Fp8Rows(const at::Tensor& codes, float scale, at::ScalarType rounding);
  int64_t rows() const override { return codes_.size(0); }
  int64_t cols() const override { return codes_.size(1); }
  void decode(int64_t n, float* out, std::vector<float>& a, std::vector<float>& b) const override;

 private:
  at::Tensor codes_;
  std::array<float, 256> values_;  // each code times the scale, rounded
};

// NVFP4 codes [N, K / 2] (two E2M1 codes a byte, the high nibble first) with e4m3 block scales
// [N, K / 16] in 128 x 4 tiles and one tensor scale: each block's scale (block times tensor
// scale) and each value times it rounded to `rounding`, the values of Nvfp4Linear::weight.
class Nvfp4Rows final : public WeightRows {
 public:
  Nvfp4Rows(const at::Tensor& codes, const at::Tensor& tiledScales, float tensorScale, at::ScalarType rounding);
  int64_t rows() const override { return codes_.size(0); }
  int64_t cols() const override { return codes_.size(1) * 2; }
  void decode(int64_t n, float* out, std::vector<float>& a, std::vector<float>& b) const override;

 private:
  at::Tensor codes_, tiledScales_;
  // For each e4m3 block-scale code, the 16 values of E2M1 codes times its rounded scale, rounded.
  std::vector<float> values_;
};

}  // namespace core::detail
