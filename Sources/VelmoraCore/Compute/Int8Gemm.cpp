#include "VelmoraCore/Compute/ElementAccess.hpp"
#include "VelmoraCore/Compute/Int8Kernels.hpp"

#include <ATen/Parallel.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace core::int8 {
namespace {

constexpr int64_t kMr = 6;        // rows per micro tile
constexpr int64_t kNr = 64;       // columns per micro tile: four 16-lane panels
constexpr int64_t kMBlock = 96;   // rows per task

[[noreturn]] void fail(const std::string& what) {
  throw std::invalid_argument("int8 scaled matmul: " + what);
}

struct Operands {
  int64_t m, n, k;
  const int8_t* xq;
  const int8_t* w;
  const float* xs;
  const float* ws;
  const float* bias;  // already rounded to the output dtype, or null
  at::ScalarType outDtype;
  void* out;
};

// The one rounding sequence of every path: scales multiplied first, then the output dtype's
// rounding, then the bias added in the output dtype.
template <typename T>
inline void storeRow(const Operands& op, int64_t m, int64_t n0, int64_t count, const int32_t* acc) {
  T* dst = static_cast<T*>(op.out) + m * op.n + n0;
  const float xs = op.xs[m];
  for (int64_t j = 0; j < count; ++j) {
    float v = detail::toFloat(detail::fromFloat<T>(static_cast<float>(acc[j]) * (xs * op.ws[n0 + j])));
    if (op.bias) v = v + op.bias[n0 + j];
    dst[j] = detail::fromFloat<T>(v);
  }
}

inline void store(const Operands& op, int64_t m, int64_t n0, int64_t count, const int32_t* acc) {
  if (op.outDtype == at::kBFloat16) {
    storeRow<c10::BFloat16>(op, m, n0, count, acc);
  } else {
    storeRow<float>(op, m, n0, count, acc);
  }
}

void gemmPortable(const Operands& op) {
  constexpr int64_t kCols = 32;
  const int64_t nBlocks = (op.n + kCols - 1) / kCols;
  at::parallel_for(0, op.m * nBlocks, 1, [&](int64_t begin, int64_t end) {
    int32_t acc[kCols];
    for (int64_t t = begin; t < end; ++t) {
      const int64_t m = t / nBlocks, n0 = (t % nBlocks) * kCols;
      const int64_t count = std::min(kCols, op.n - n0);
      const int8_t* x = op.xq + m * op.k;
      for (int64_t j = 0; j < count; ++j) {
        const int8_t* w = op.w + (n0 + j) * op.k;
        int32_t sum = 0;
        for (int64_t i = 0; i < op.k; ++i) sum += int32_t(x[i]) * int32_t(w[i]);
        acc[j] = sum;
      }
      store(op, m, n0, count, acc);
    }
  });
}

// Weights packed for vpdpbusd: per panel of 16 columns, K in steps of 4, [16 columns][4 bytes].
// Columns past N are zero. colSum[n] corrects for the +128 offset of the unsigned activations.
struct PackedWeight {
  int64_t panels = 0, k4 = 0;
  std::vector<int8_t> data;
  std::vector<int32_t> colSum;
};

PackedWeight packWeight(const Operands& op) {
  PackedWeight p;
  p.k4 = (op.k + 3) / 4;
  p.panels = (op.n + kNr - 1) / kNr * (kNr / 16);
  p.data.assign(static_cast<size_t>(p.panels * p.k4 * 64), 0);
  p.colSum.assign(static_cast<size_t>(p.panels * 16), 0);
  at::parallel_for(0, p.panels, 1, [&](int64_t begin, int64_t end) {
    for (int64_t panel = begin; panel < end; ++panel) {
      int8_t* dst = p.data.data() + panel * p.k4 * 64;
      for (int64_t c = 0; c < 16; ++c) {
        const int64_t n = panel * 16 + c;
        if (n >= op.n) continue;
        const int8_t* src = op.w + n * op.k;
        int32_t sum = 0;
        for (int64_t i = 0; i < op.k; ++i) {
          dst[(i / 4) * 64 + c * 4 + i % 4] = src[i];
          sum += src[i];
        }
        p.colSum[n] = sum;
      }
    }
  });
  return p;
}

// Activations as unsigned bytes (x + 128), each row padded with zero values to a multiple of 4.
std::vector<uint8_t> packActivations(const Operands& op, int64_t k4) {
  std::vector<uint8_t> a(static_cast<size_t>(op.m * k4 * 4), 0x80);
  at::parallel_for(0, op.m, 64, [&](int64_t begin, int64_t end) {
    for (int64_t m = begin; m < end; ++m) {
      const int8_t* src = op.xq + m * op.k;
      uint8_t* dst = a.data() + m * k4 * 4;
      for (int64_t i = 0; i < op.k; ++i) dst[i] = static_cast<uint8_t>(src[i]) ^ 0x80u;
    }
  });
  return a;
}

template <int MR>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void microVnni(
    const uint8_t* a, int64_t lda, const int8_t* b, int64_t panelBytes, int64_t k4, int32_t* acc) {
  __m512i c[MR][4];
  for (int r = 0; r < MR; ++r)
    for (int j = 0; j < 4; ++j) c[r][j] = _mm512_setzero_si512();
  for (int64_t kk = 0; kk < k4; ++kk) {
    const __m512i b0 = _mm512_loadu_si512(b + kk * 64);
    const __m512i b1 = _mm512_loadu_si512(b + panelBytes + kk * 64);
    const __m512i b2 = _mm512_loadu_si512(b + 2 * panelBytes + kk * 64);
    const __m512i b3 = _mm512_loadu_si512(b + 3 * panelBytes + kk * 64);
    for (int r = 0; r < MR; ++r) {
      int32_t quad;
      std::memcpy(&quad, a + r * lda + kk * 4, 4);
      const __m512i av = _mm512_set1_epi32(quad);
      c[r][0] = _mm512_dpbusd_epi32(c[r][0], av, b0);
      c[r][1] = _mm512_dpbusd_epi32(c[r][1], av, b1);
      c[r][2] = _mm512_dpbusd_epi32(c[r][2], av, b2);
      c[r][3] = _mm512_dpbusd_epi32(c[r][3], av, b3);
    }
  }
  for (int r = 0; r < MR; ++r)
    for (int j = 0; j < 4; ++j) _mm512_storeu_si512(acc + r * kNr + j * 16, c[r][j]);
}

using MicroKernel = void (*)(const uint8_t*, int64_t, const int8_t*, int64_t, int64_t, int32_t*);
constexpr MicroKernel kMicro[kMr + 1] = {nullptr,       microVnni<1>, microVnni<2>, microVnni<3>,
                                          microVnni<4>, microVnni<5>, microVnni<6>};

void gemmVnni(const Operands& op) {
  const PackedWeight pw = packWeight(op);
  const std::vector<uint8_t> a = packActivations(op, pw.k4);
  const int64_t lda = pw.k4 * 4, panelBytes = pw.k4 * 64;
  const int64_t nTiles = pw.panels / 4;
  const int64_t mBlocks = (op.m + kMBlock - 1) / kMBlock;
  at::parallel_for(0, nTiles * mBlocks, 1, [&](int64_t begin, int64_t end) {
    alignas(64) int32_t acc[kMr * kNr];
    for (int64_t task = begin; task < end; ++task) {
      const int64_t tile = task / mBlocks, mb = task % mBlocks;
      const int64_t n0 = tile * kNr, count = std::min(kNr, op.n - n0);
      const int8_t* b = pw.data.data() + tile * 4 * panelBytes;
      const int64_t mEnd = std::min(op.m, (mb + 1) * kMBlock);
      for (int64_t m0 = mb * kMBlock; m0 < mEnd; m0 += kMr) {
        const int64_t rows = std::min(kMr, mEnd - m0);
        kMicro[rows](a.data() + m0 * lda, lda, b, panelBytes, pw.k4, acc);
        for (int64_t r = 0; r < rows; ++r) {
          int32_t* row = acc + r * kNr;
          // The accumulators wrap modulo 2^32; the corrected sum fits in int32.
          for (int64_t j = 0; j < count; ++j) {
            row[j] = static_cast<int32_t>(static_cast<uint32_t>(row[j]) -
                                          128u * static_cast<uint32_t>(pw.colSum[n0 + j]));
          }
          store(op, m0 + r, n0, count, row);
        }
      }
    }
  });
}

at::Tensor vectorOf(const at::Tensor& t, int64_t count, const char* name) {
  if (t.scalar_type() != at::kFloat || t.numel() != count) {
    fail(std::string(name) + " must be float32 with " + std::to_string(count) + " values");
  }
  return t.contiguous();
}

}  // namespace

bool cpuHasVnni() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vnni");
  return has;
}

at::Tensor scaledGemm(const at::Tensor& xq, const at::Tensor& w, const at::Tensor& xs,
                      const at::Tensor& ws, const std::optional<at::Tensor>& bias,
                      at::ScalarType outDtype, Path path) {
  if (xq.dim() != 2 || w.dim() != 2 || xq.scalar_type() != at::kChar ||
      w.scalar_type() != at::kChar) {
    fail("xq and w must be two-axis int8 arrays");
  }
  const int64_t m = xq.size(0), n = w.size(0), k = xq.size(1);
  if (w.size(1) != k) {
    fail("K differs: " + std::to_string(k) + " and " + std::to_string(w.size(1)));
  }
  if (m < 1 || n < 1 || k < 1 || k >= 131072 || m * n > 2147483647) {
    fail("shape M=" + std::to_string(m) + " N=" + std::to_string(n) + " K=" + std::to_string(k) +
         " out of range");
  }
  if (outDtype != at::kFloat && outDtype != at::kBFloat16) {
    fail("output dtype must be float32 or bfloat16");
  }
  if (path == Path::vnni && !cpuHasVnni()) fail("this CPU lacks AVX-512 VNNI");
  const at::Tensor x = xq.contiguous(), wc = w.contiguous();
  const at::Tensor xsc = vectorOf(xs, m, "xs"), wsc = vectorOf(ws, n, "ws");
  at::Tensor b;
  if (bias) {
    if (bias->numel() != n) fail("bias must have " + std::to_string(n) + " values");
    b = bias->reshape({n}).to(outDtype).to(at::kFloat).contiguous();
  }
  at::Tensor out = at::empty({m, n}, at::TensorOptions().dtype(outDtype));
  const Operands op{m, n, k, x.data_ptr<int8_t>(), wc.data_ptr<int8_t>(), xsc.data_ptr<float>(),
                    wsc.data_ptr<float>(), b.defined() ? b.data_ptr<float>() : nullptr, outDtype,
                    out.data_ptr()};
  if (path == Path::vnni) {
    gemmVnni(op);
  } else {
    gemmPortable(op);
  }
  return out;
}

}  // namespace core::int8
