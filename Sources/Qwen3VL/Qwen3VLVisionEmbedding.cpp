// The inputs of the vision blocks: the tf32 patch projection, the resampled position table and
// the 2-D rotary table, all in patch order.
#include <ATen/Parallel.h>

#include <cstring>
#include <vector>

#include "Qwen3VL/Qwen3VLVision.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

namespace qwen3vl {
namespace {

// n coordinates over 0 ... side − 1, filled from both ends.
std::vector<float> coordinates(int64_t n, int64_t side) {
  // A single row or column samples coordinate 0, which also avoids dividing by n - 1 = 0.
  if (n < 2) return {0.0f};
  const float last = static_cast<float>(side - 1);
  const float step = last / static_cast<float>(n - 1);
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    // Counting the upper half down from the end makes the last value exactly side - 1, with no
    // rounding drift. For n = 4 and side = 48 the result is about 0, 15.67, 31.33, 47.
    v[i] = i < n / 2 ? step * static_cast<float>(i) : last - step * static_cast<float>(n - 1 - i);
  }
  return v;
}

// [t, h, w, ...] in pixel order to the patch order of 2 × 2 (m × m) windows.
at::Tensor toPatchOrder(const at::Tensor& x, const Grid& g, int64_t m) {
  const int64_t width = x.size(-1);
  // Needs h and w divisible by m. Swapping the two middle axes puts each window's patches next to
  // each other: on a 4 × 4 grid with m = 2 the output starts with patches 0, 1, 4, 5, then 2, 3,
  // 6, 7.
  return x.reshape({g.t, g.h / m, m, g.w / m, m, width})
      .permute({0, 1, 3, 2, 4, 5})
      .reshape({-1, width});
}

}  // namespace

at::Tensor Qwen3VLVision::tf32(const at::Tensor& x) {
  // The loop walks a flat array, so the data must be contiguous; writing to a separate tensor
  // leaves x unchanged.
  const at::Tensor in = x.to(at::kFloat).contiguous();
  at::Tensor out = at::empty_like(in);
  const float* src = in.data_ptr<float>();
  float* dst = out.data_ptr<float>();
  at::parallel_for(0, in.numel(), 65536, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      uint32_t bits;
      std::memcpy(&bits, src + i, sizeof bits);
      // Adds half of the 13 dropped bits' range, then clears those bits. Low bits 0x1000 round up
      // and 0x0FFF round down, in magnitude, as the sign is a separate bit. A carry out of the
      // mantissa raises the exponent, so a value just below 2 becomes 2.
      bits = (bits + 0x1000u) & 0xFFFFE000u;
      std::memcpy(dst + i, &bits, sizeof bits);
    }
  });
  return out;
}

at::Tensor Qwen3VLVision::positionEmbedding(const Grid& grid) const {
  const int64_t side = gridSide_;
  const std::vector<float> rows = coordinates(grid.h, side), cols = coordinates(grid.w, side);
  const auto n = static_cast<int64_t>(rows.size() * cols.size());
  std::vector<at::Tensor> index(4), weight(4);
  for (int k = 0; k < 4; ++k) {
    index[k] = at::empty({n}, at::kInt);
    weight[k] = at::empty({n}, at::kFloat);
  }
  int64_t slot = 0;
  for (const float r : rows) {
    const auto r0 = static_cast<int64_t>(r);
    // At the last table row r0 + 1 would lie outside, so it is clamped; dr is 0 there and the
    // repeated row adds nothing.
    const int64_t r1 = std::min(side - 1, r0 + 1);
    const float dr = r - static_cast<float>(r0);
    for (const float c : cols) {
      const auto c0 = static_cast<int64_t>(c);
      const int64_t c1 = std::min(side - 1, c0 + 1);
      const float dc = c - static_cast<float>(c0);
      const int64_t corners[4] = {r0 * side + c0, r0 * side + c1, r1 * side + c0, r1 * side + c1};
      // The four weights sum to 1 up to rounding. For r = 15.67 the rows are 15 and 16, weighted
      // about 0.33 and 0.67.
      const float weights[4] = {(1 - dr) * (1 - dc), (1 - dr) * dc, dr * (1 - dc), dr * dc};
      for (int k = 0; k < 4; ++k) {
        index[k].data_ptr<int32_t>()[slot] = static_cast<int32_t>(corners[k]);
        weight[k].data_ptr<float>()[slot] = weights[k];
      }
      ++slot;
    }
  }
  at::Tensor sum;
  for (int k = 0; k < 4; ++k) {
    const at::Tensor corner = posEmbed_.index_select(0, index[k]) *
                              weight[k].to(posEmbed_.scalar_type()).view({-1, 1});
    sum = k == 0 ? corner : sum + corner;
  }
  at::Tensor table = sum.to(dtype_);
  // Positions depend on row and column alone, so each frame gets the same table.
  if (grid.t >= 2) table = table.repeat({grid.t, 1});
  return toPatchOrder(table, grid, config_.mergeSize);
}

std::pair<at::Tensor, at::Tensor> Qwen3VLVision::rotaryTable(const Grid& grid) const {
  const int64_t m = config_.mergeSize, d = config_.hidden / config_.heads;
  const int64_t n = grid.patches();
  at::Tensor rows = at::empty({n}, at::kFloat), cols = at::empty({n}, at::kFloat);
  float* rp = rows.data_ptr<float>();
  float* cp = cols.data_ptr<float>();
  int64_t i = 0;
  // The nesting must produce the same order as toPatchOrder(): frame, window row, window column,
  // then row and column inside the window. The frame number does not enter the angles. With m = 2,
  // wr = 1 and a = 1 give row 3.
  for (int64_t f = 0; f < grid.t; ++f)
    for (int64_t wr = 0; wr < grid.h / m; ++wr)
      for (int64_t wc = 0; wc < grid.w / m; ++wc)
        for (int64_t a = 0; a < m; ++a)
          for (int64_t b = 0; b < m; ++b, ++i) {
            rp[i] = static_cast<float>(wr * m + a);
            cp[i] = static_cast<float>(wc * m + b);
          }
  // d/4 frequencies 10000^(−2k/(d/2)) per axis: the row angles, then the column angles.
  const auto [rowCos, rowSin] = core::ropeTable(rows, d / 2, 10000.0f);
  const auto [colCos, colSin] = core::ropeTable(cols, d / 2, 10000.0f);
  const at::Tensor cos = at::cat({rowCos, colCos}, -1), sin = at::cat({rowSin, colSin}, -1);
  // Row and column angles fill d / 2 columns; repeating them gives both halves of the rotation the
  // same angle. For d = 72 that is 18 + 18 = 36, doubled to 72.
  return {at::cat({cos, cos}, -1).to(dtype_), at::cat({sin, sin}, -1).to(dtype_)};
}

}  // namespace qwen3vl
