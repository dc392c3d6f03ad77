/*
 * Interleaves a plain int8 weight into tiles of 64 rows with four consecutive codes per row side
 * by side, sums each row on the way, and inverts the same index arithmetic to restore it.
 */
#include "VelmoraCore/Compute/Int8Kernels.hpp"

#include <ATen/Parallel.h>

#include <stdexcept>

namespace core::int8 {

PackedWeight::PackedWeight(const at::Tensor& w) {
  if (w.dim() != 2 || w.scalar_type() != at::kChar) {
    throw std::invalid_argument("int8 weight packing: w must be a two-axis int8 array");
  }
  // Set before anything is allocated, since steps() and tiles() compute from these two fields.
  rows_ = w.size(0);
  cols_ = w.size(1);
  const at::Tensor src = w.contiguous();
  const int64_t k4 = steps();
  // Zeroed because the loop writes real codes only, so padding rows and the tail of the last step
  // stay 0.
  data_ = at::zeros({tiles(), k4, kTileRows, 4}, at::kChar);
  rowSums_ = at::zeros({tiles() * kTileRows}, at::kInt);
  const int8_t* in = src.data_ptr<int8_t>();
  int8_t* out = data_.data_ptr<int8_t>();
  int32_t* sums = rowSums_.data_ptr<int32_t>();
  at::parallel_for(0, rows_, 16, [&](int64_t begin, int64_t end) {
    for (int64_t n = begin; n < end; ++n) {
      const int8_t* row = in + n * cols_;
      // With 10 columns k4 is 3, so row 70 starts at 1 * 768 + 6 * 4 = 792, and its code 9 lands 2
      // * 256 + 1 further on.
      int8_t* dst = out + (n / kTileRows) * k4 * kTileRows * 4 + (n % kTileRows) * 4;
      int32_t sum = 0;
      for (int64_t i = 0; i < cols_; ++i) {
        dst[(i / 4) * kTileRows * 4 + i % 4] = row[i];
        sum += row[i];
      }
      sums[n] = sum;
    }
  });
}

at::Tensor PackedWeight::unpack() const {
  at::Tensor w = at::empty({rows_, cols_}, at::kChar);
  const int64_t k4 = steps();
  const int8_t* in = data_.data_ptr<int8_t>();
  int8_t* out = w.data_ptr<int8_t>();
  at::parallel_for(0, rows_, 16, [&](int64_t begin, int64_t end) {
    for (int64_t n = begin; n < end; ++n) {
      // Must mirror the constructor's offsets; padding is never read.
      const int8_t* src = in + (n / kTileRows) * k4 * kTileRows * 4 + (n % kTileRows) * 4;
      int8_t* row = out + n * cols_;
      for (int64_t i = 0; i < cols_; ++i) row[i] = src[(i / 4) * kTileRows * 4 + i % 4];
    }
  });
  return w;
}

}  // namespace core::int8
