/*
 * Packs float weights into 2-, 4- or 8-bit codes, unpacks them again, and multiplies an input by a
 * packed weight. Each run of groupSize values on the last axis shares one scale and one bias, and
 * a value decodes as code * scale + bias. Both decoding entry points check the operands into a
 * Layout, then make the arrays contiguous and the scales and biases float32 before the row decoder
 * reads them through raw pointers. The arrays don't record group size or bits, so decoding must be
 * given the values used for encoding.
 */
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace core {
namespace {

using detail::fromFloat;
using detail::toFloat;

// Dequantised weight chunks stay within this many elements per product.
constexpr int64_t kChunkElements = int64_t(1) << 24;

[[noreturn]] void fail(const std::string& what) {
  throw std::invalid_argument("affine quantisation: " + what);
}

// Every accepted pair fills whole 32-bit words per group: the smallest, 32 values of 2 bits, takes
// exactly two. The packing and the word counts rely on this.
void checkFormat(int64_t groupSize, int64_t bits) {
  if (bits != 2 && bits != 4 && bits != 8) fail("bits " + std::to_string(bits) + " (2, 4 or 8)");
  if (groupSize != 32 && groupSize != 64 && groupSize != 128) {
    fail("group size " + std::to_string(groupSize) + " (32, 64 or 128)");
  }
}

// Sizes of the weight seen as a matrix, with all leading axes folded into rows; in, words and
// groups are counts per row of decoded values, packed words and scales.
struct Layout {
  int64_t rows, in, words, groups;
};

// Derives the row width from the packed words: 16 words at 4 bits hold 128 values, so a group size
// of 64 needs two scales and two biases per row. Empty rows count as zero rows, which avoids
// dividing by zero.
Layout checkOperands(const at::Tensor& codes, const at::Tensor& scales, const at::Tensor& biases,
                     int64_t groupSize, int64_t bits) {
  checkFormat(groupSize, bits);
  if (codes.scalar_type() != at::kInt || codes.dim() < 1) fail("codes must be uint32 words");
  const int64_t words = codes.size(-1);
  const int64_t in = words * 32 / bits;
  const int64_t rows = words == 0 ? 0 : codes.numel() / words;
  const int64_t groups = in / groupSize;
  if (in % groupSize != 0 || scales.numel() != rows * groups || biases.numel() != rows * groups ||
      scales.size(-1) != groups || biases.size(-1) != groups) {
    fail("codes of " + std::to_string(in) + " values per row don't match scales and biases of " +
         std::to_string(scales.size(-1)) + " groups");
  }
  return {rows, in, words, groups};
}

// Rows [r0, r1) of the dequantised weight into `out` (row-major, `in` columns), rounded to T.
template <typename T>
void dequantizeRows(const uint32_t* codes, const float* scales, const float* biases,
                    const Layout& l, int64_t groupSize, int64_t bits, int64_t r0, int64_t r1,
                    T* out) {
  // At 4 bits the mask is 15 and a word holds eight codes, the first column in the lowest bits.
  const uint32_t mask = (1u << bits) - 1u;
  const int64_t perWord = 32 / bits;
  at::parallel_for(r0, r1, 16, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      const uint32_t* wr = codes + r * l.words;
      // Codes and scales are indexed by the absolute row, but out starts at r0, so a chunk's
      // buffer holds only its own rows.
      T* dst = out + (r - r0) * l.in;
      for (int64_t wi = 0; wi < l.words; ++wi) {
        const uint32_t word = wr[wi];
        for (int64_t e = 0; e < perWord; ++e) {
          const int64_t col = wi * perWord + e;
          const int64_t g = r * l.groups + col / groupSize;
          const float code = static_cast<float>((word >> (bits * e)) & mask);
          dst[col] = fromFloat<T>(code * scales[g] + biases[g]);
        }
      }
    }
  });
}

template <typename T>
at::Tensor dequantizeAs(const at::Tensor& codes, const at::Tensor& scales,
                        const at::Tensor& biases, const Layout& l, int64_t groupSize,
                        int64_t bits, int64_t r0, int64_t r1, at::ScalarType dtype) {
  at::Tensor out = at::empty({r1 - r0, l.in}, at::TensorOptions().dtype(dtype));
  // Raw pointers ignore strides, so the callers must pass contiguous arrays and float32 scales and
  // biases.
  dequantizeRows(reinterpret_cast<const uint32_t*>(codes.data_ptr<int32_t>()),
                 scales.data_ptr<float>(), biases.data_ptr<float>(), l, groupSize, bits, r0, r1,
                 out.data_ptr<T>());
  return out;
}

at::Tensor dequantizeRange(const at::Tensor& codes, const at::Tensor& scales,
                           const at::Tensor& biases, const Layout& l, int64_t groupSize,
                           int64_t bits, int64_t r0, int64_t r1, at::ScalarType dtype) {
  switch (dtype) {
    case at::kFloat:
      return dequantizeAs<float>(codes, scales, biases, l, groupSize, bits, r0, r1, dtype);
    case at::kBFloat16:
      return dequantizeAs<c10::BFloat16>(codes, scales, biases, l, groupSize, bits, r0, r1, dtype);
    case at::kHalf:
      return dequantizeAs<c10::Half>(codes, scales, biases, l, groupSize, bits, r0, r1, dtype);
    default:
      fail("unsupported dtype " + std::string(c10::toString(dtype)));
  }
}

}  // namespace

AffineQuantized affineQuantize(const at::Tensor& w, int64_t groupSize, int64_t bits) {
  checkFormat(groupSize, bits);
  if (w.dim() < 1 || w.size(-1) % groupSize != 0) {
    fail("last axis " + std::to_string(w.dim() ? w.size(-1) : 0) + " is not a multiple of " +
         std::to_string(groupSize));
  }
  const int64_t in = w.size(-1);
  const at::Tensor grouped = w.to(at::kFloat).reshape({-1, in / groupSize, groupSize});
  const at::Tensor lo = std::get<0>(grouped.min(-1, true));
  const at::Tensor hi = std::get<0>(grouped.max(-1, true));
  const float levels = static_cast<float>((1 << bits) - 1);
  // Scales and biases are rounded to the weight's dtype before the codes are chosen.
  const at::Tensor scale = roundThrough(at::clamp_min((hi - lo) / levels, 1e-7), w.scalar_type());
  const at::Tensor bias = roundThrough(lo, w.scalar_type());
  // Dividing by the rounded scale and bias makes the codes fit the values decoding will use. The
  // clamp matters because that rounding can push a quotient just outside the range, and an
  // oversized code would spill into its neighbour's bits. With 4 bits and a group from -1 to 2,
  // the scale is 0.2 and 0.6 becomes code 8.
  const at::Tensor q = at::clamp(at::round((grouped - bias) / scale), 0, levels)
                           .to(at::kLong).reshape({-1, in * bits / 32, 32 / bits});
  std::vector<int64_t> powers;
  // Multiplying by these powers and summing acts as shift-and-or, since the codes' bits don't
  // overlap. For 4 bits they are 1, 16, 256 and so on, matching the decoder's shift of bits * e.
  for (int64_t shift = 0; shift < 32; shift += bits) powers.push_back(int64_t(1) << shift);
  const at::Tensor place = at::tensor(powers, at::kLong);
  // The sum fits in 32 unsigned bits; the int32 cast keeps that bit pattern.
  const at::Tensor words = (q * place).sum(-1).to(at::kInt);
  std::vector<int64_t> shape(w.sizes().begin(), w.sizes().end());
  shape.back() = in * bits / 32;
  std::vector<int64_t> groupShape(w.sizes().begin(), w.sizes().end());
  groupShape.back() = in / groupSize;
  return {words.reshape(shape), scale.reshape(groupShape).to(w.scalar_type()),
          bias.reshape(groupShape).to(w.scalar_type())};
}

at::Tensor affineDequantize(const at::Tensor& codes, const at::Tensor& scales,
                            const at::Tensor& biases, int64_t groupSize, int64_t bits) {
  const Layout l = checkOperands(codes, scales, biases, groupSize, bits);
  const at::Tensor c = codes.contiguous();
  const at::Tensor s = scales.to(at::kFloat).contiguous();
  const at::Tensor b = biases.to(at::kFloat).contiguous();
  // The result takes the scales' dtype, which affineQuantize set to that of the original weight.
  at::Tensor out = dequantizeRange(c, s, b, l, groupSize, bits, 0, l.rows, scales.scalar_type());
  std::vector<int64_t> shape(codes.sizes().begin(), codes.sizes().end());
  shape.back() = l.in;
  return out.reshape(shape);
}

at::Tensor quantizedMatmul(const at::Tensor& x, const at::Tensor& codes, const at::Tensor& scales,
                           const at::Tensor& biases, bool transpose, int64_t groupSize,
                           int64_t bits) {
  const Layout l = checkOperands(codes, scales, biases, groupSize, bits);
  if (codes.dim() != 2) fail("codes must have two axes");
  const int64_t in = transpose ? l.in : l.rows;
  const int64_t out = transpose ? l.rows : l.in;
  if (x.dim() < 1 || x.size(-1) != in) {
    fail("input width " + std::to_string(x.dim() ? x.size(-1) : 0) + " for a weight of " +
         std::to_string(in) + " inputs");
  }
  const at::ScalarType xt = x.scalar_type();
  // Bfloat16 input is multiplied as bfloat16; any other type goes through float32, and the product
  // returns to x's type at the end.
  const at::ScalarType compute = xt == at::kBFloat16 ? at::kBFloat16 : at::kFloat;
  const at::Tensor x2 = x.reshape({-1, in}).to(compute);
  const at::Tensor c = codes.contiguous();
  const at::Tensor s = scales.to(at::kFloat).contiguous();
  const at::Tensor b = biases.to(at::kFloat).contiguous();
  at::Tensor y;
  if (!transpose) {
    // Here the sum runs over the weight's rows, so one product needs all of them and the whole
    // weight is decoded at once.
    y = at::mm(x2, dequantizeRange(c, s, b, l, groupSize, bits, 0, l.rows, compute));
  } else {
    y = at::empty({x2.size(0), out}, x2.options());
    // For 4096 inputs a chunk is 4096 rows; a row wider than the limit still goes through one at a
    // time.
    const int64_t chunk = std::max<int64_t>(1, kChunkElements / std::max<int64_t>(in, 1));
    for (int64_t r0 = 0; r0 < l.rows; r0 += chunk) {
      const int64_t r1 = std::min(l.rows, r0 + chunk);
      const at::Tensor w = dequantizeRange(c, s, b, l, groupSize, bits, r0, r1, compute);
      // Each weight row yields one output column, so a chunk fills columns r0 to r1 independently
      // of the others.
      y.narrow(1, r0, r1 - r0).copy_(at::mm(x2, w.t()));
    }
  }
  std::vector<int64_t> shape(x.sizes().begin(), x.sizes().end());
  shape.back() = out;
  return y.reshape(shape).to(xt);
}

}  // namespace core
