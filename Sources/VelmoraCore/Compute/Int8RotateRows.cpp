// The ConvRot rotation of activation rows by the radix-4 stages of the row quantiser, in float32
// and rounded once: a few additions per value where the product by the g x g matrix spends 2g.
#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"
#include "VelmoraCore/Compute/Int8Kernels.hpp"
#include "VelmoraCore/Compute/Int8RowQuantizer.hpp"

namespace core::int8 {
namespace {

// Rotates each row of a two-axis bfloat16 or float32 tensor by groups and returns a new tensor of
// the same type. The public calls check shape, type, group and path, then flat pieces of whole
// groups are shared among threads. Each piece goes through the portable or the AVX2 step with two
// scratch rows.
[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("row rotation: " + what); }

inline void put(float v, float* out) { *out = v; }

inline void put(float v, c10::BFloat16* out) {
  // Once rounded, the upper half of the float32 pattern is the bfloat16 pattern: 1.0f is
  // 0x3F800000 and stores 0x3F80.
  const float r = roundBfloat16(v);
  uint32_t bits;
  std::memcpy(&bits, &r, 4);
  out->x = static_cast<uint16_t>(bits >> 16);
}

template <typename T>
void rotateRowPortable(const T* x, int64_t k, int64_t group, T* out, std::vector<float>& a, std::vector<float>& b) {
  for (int64_t i = 0; i < k; ++i) a[i] = detail::toFloat(x[i]);
  quant::rotatePortable(a, b, k, group);
  // The groups let through are powers of 4, so the factor is an exact power of two: 64 gives
  // 0.125.
  const float norm = 1.0f / std::sqrt(static_cast<float>(group));
  for (int64_t i = 0; i < k; ++i) put(a[i] * norm, out + i);
}

template <typename T>
void rotateAll(const at::Tensor& src, at::Tensor& dst, int64_t group, Path path) {
  const int64_t rows = src.size(0), k = src.size(1);
  const int64_t piece = quant::rotationPiece(k, group);
  const T* in = src.data_ptr<T>();
  T* out = dst.data_ptr<T>();
  // Short pieces are batched: a piece of 16 values gives a grain of 128, one of 1024 a grain of 2.
  const int64_t grain = std::max<int64_t>(1, 2 * quant::kRotationPiece / piece);
  at::parallel_for(0, rows * k / piece, grain, [&](int64_t begin, int64_t end) {
    // Allocated inside the chunk, so no two threads share scratch, and reused for its pieces.
    std::vector<float> a(piece), b(piece);
    for (int64_t u = begin; u < end; ++u) {
      const int64_t at = u * piece;
      if (path == Path::portable) {
        rotateRowPortable(in + at, piece, group, out + at, a, b);
      } else {
        quant::rotateRowAvx2(in + at, piece, group, out + at, a, b);
      }
    }
  });
}

}  // namespace

at::Tensor rotateRows(const at::Tensor& x, int64_t group) {
  return rotateRows(x, group, cpuHasAvx2() ? Path::avx2 : Path::portable);
}

at::Tensor rotateRows(const at::Tensor& x, int64_t group, Path path) {
  if (x.dim() != 2) fail("x must have two axes, got " + std::to_string(x.dim()));
  if (x.scalar_type() != at::kBFloat16 && x.scalar_type() != at::kFloat) {
    fail("x must be bfloat16 or float32, got " + std::string(c10::toString(x.scalar_type())));
  }
  if (group != 4 && group != 16 && group != 64 && group != 256) {
    fail("rotation group " + std::to_string(group) + " (4, 16, 64 or 256)");
  }
  // The AVX2 step loads 16 values at a time, so a length of 20 is refused even for group 4.
  if (x.size(1) % 16 != 0 || x.size(1) % group != 0) {
    fail("row length " + std::to_string(x.size(1)) + " (a multiple of 16 and of the group)");
  }
  if (path == Path::vnni) fail("no VNNI form; the avx2 path serves");
  if (path == Path::avx2 && !cpuHasAvx2()) fail("this CPU lacks AVX2");
  // Pieces are addressed by flat offset, which needs rows packed end to end.
  const at::Tensor src = x.contiguous();
  at::Tensor dst = at::empty_like(src);
  if (x.scalar_type() == at::kFloat) {
    rotateAll<float>(src, dst, group, path);
  } else {
    rotateAll<c10::BFloat16>(src, dst, group, path);
  }
  return dst;
}

}  // namespace core::int8
