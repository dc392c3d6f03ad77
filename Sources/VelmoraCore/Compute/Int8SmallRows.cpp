// Products of a few activation rows with an int8 weight, reading every weight byte once: the
// per-token steps of autoregressive models are bound by the weight stream, so the weight is
// never widened into a float copy.
#include <ATen/Parallel.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/Avx512.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/Int8ActivationCodes.hpp"
#include "VelmoraCore/Compute/Int8Kernels.hpp"
#include "VelmoraCore/Compute/Int8RowQuantizer.hpp"
#include "VelmoraCore/Compute/Int8SmallRows.hpp"
#include "VelmoraCore/Compute/RowChunks.hpp"
#include "VelmoraCore/Compute/SwiGLU.hpp"

namespace core::int8 {
namespace {

template <bool Unsigned>
inline float code(const uint8_t* w, int64_t k) {
  return Unsigned ? static_cast<float>(static_cast<int>(w[k]) - 128) : static_cast<float>(reinterpret_cast<const int8_t*>(w)[k]);
}

template <bool Unsigned>
void rowsPortable(const float* x, int64_t m, int64_t kDim, const uint8_t* w, float* y, int64_t n, int64_t begin, int64_t end) {
  for (int64_t o = begin; o < end; ++o) {
    const uint8_t* row = w + o * kDim;
    for (int64_t r = 0; r < m; ++r) {
      const float* xr = x + r * kDim;
      float acc = 0;
      for (int64_t k = 0; k < kDim; ++k) acc += code<Unsigned>(row, k) * xr[k];
      y[r * n + o] = acc;
    }
  }
}

template <bool Unsigned>
AVX2_TARGET inline __m256 load8(const uint8_t* w) {
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w));
  // A code + 128 with its top bit flipped is the code as a signed byte: the same exact float
  // without a float subtraction.
  if constexpr (Unsigned) {
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_xor_si128(bytes, _mm_set1_epi8(static_cast<char>(0x80)))));
  } else {
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
  }
}

// Rows r0 ... r0 + M - 1 against weight rows o ... o + N - 1, which stay in the first-level
// cache while the next group of rows reads them again. Every output keeps two accumulators (the
// first and the second eight of each sixteen codes) whatever M and N are, so the blocking only
// adds independent chains: the sums, and their bits, stay those of one row against one row.
template <bool Unsigned, int M, int N>
AVX2_TARGET void blockAvx2(const float* x, int64_t kDim, const uint8_t* w, float* y,
                           int64_t n, int64_t o) {
  const int64_t whole = kDim / 16 * 16;
  const uint8_t* ahead[N];
  for (int j = 0; j < N; ++j) ahead[j] = w + std::min(o + N + j, n - 1) * kDim;
  __m256 acc[M][N][2];
  for (int r = 0; r < M; ++r)
    for (int j = 0; j < N; ++j) acc[r][j][0] = acc[r][j][1] = _mm256_setzero_ps();
  for (int64_t k = 0; k < whole; k += 16) {
    if (k % 64 == 0)
      for (int j = 0; j < N; ++j) avx2::prefetchOuter(ahead[j] + k);
    __m256 w0[N], w1[N];
    for (int j = 0; j < N; ++j) {
      w0[j] = load8<Unsigned>(w + (o + j) * kDim + k);
      w1[j] = load8<Unsigned>(w + (o + j) * kDim + k + 8);
    }
    for (int r = 0; r < M; ++r) {
      const __m256 x0 = _mm256_loadu_ps(x + r * kDim + k), x1 = _mm256_loadu_ps(x + r * kDim + k + 8);
      for (int j = 0; j < N; ++j) {
        acc[r][j][0] = _mm256_fmadd_ps(w0[j], x0, acc[r][j][0]);
        acc[r][j][1] = _mm256_fmadd_ps(w1[j], x1, acc[r][j][1]);
      }
    }
  }
  for (int r = 0; r < M; ++r) {
    for (int j = 0; j < N; ++j) {
      const uint8_t* row = w + (o + j) * kDim;
      float total = avx2::sum8(_mm256_add_ps(acc[r][j][0], acc[r][j][1]));
      for (int64_t k = whole; k < kDim; ++k) total += code<Unsigned>(row, k) * x[r * kDim + k];
      y[r * n + o + j] = total;
    }
  }
}

// Weight rows per block for M activation rows: enough independent sums to hide the latency of
// the multiply-adds, few enough to keep them in the sixteen vector registers.
constexpr int blockRows(int m) { return m == 1 ? 4 : m == 2 ? 2 : 1; }

template <bool Unsigned, int M>
AVX2_TARGET void rowGroupAvx2(const float* x, int64_t kDim, const uint8_t* w, float* y,
                              int64_t n, int64_t begin, int64_t end) {
  constexpr int nb = blockRows(M);
  int64_t o = begin;
  for (; o + nb <= end; o += nb) blockAvx2<Unsigned, M, nb>(x, kDim, w, y, n, o);
  for (; o < end; ++o) blockAvx2<Unsigned, M, 1>(x, kDim, w, y, n, o);
}

template <bool Unsigned>
AVX2_TARGET void rowsAvx2(const float* x, int64_t m, int64_t kDim, const uint8_t* w, float* y,
                          int64_t n, int64_t begin, int64_t end) {
  // Output rows in short runs, so that a run's weight rows are still cached for the next group
  // of activation rows.
  constexpr int64_t run = 8;
  for (int64_t o0 = begin; o0 < end; o0 += run) {
    const int64_t o1 = std::min(end, o0 + run);
    for (int64_t r0 = 0; r0 < m; r0 += 4) {
      const float* xr = x + r0 * kDim;
      float* yr = y + r0 * n;
      switch (std::min<int64_t>(4, m - r0)) {
        case 1: rowGroupAvx2<Unsigned, 1>(xr, kDim, w, yr, n, o0, o1); break;
        case 2: rowGroupAvx2<Unsigned, 2>(xr, kDim, w, yr, n, o0, o1); break;
        case 3: rowGroupAvx2<Unsigned, 3>(xr, kDim, w, yr, n, o0, o1); break;
        default: rowGroupAvx2<Unsigned, 4>(xr, kDim, w, yr, n, o0, o1); break;
      }
    }
  }
}

// The AVX-512 loops also call the eight-lane helpers, so they carry AVX2 as well.
#define WIDE_TARGET AVX512_TARGET_OF("avx512f,avx512bw,avx2,fma")

template <bool Unsigned>
WIDE_TARGET inline __m512 load16(const uint8_t* w) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
  if constexpr (Unsigned) {
    return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_xor_si128(bytes, _mm_set1_epi8(static_cast<char>(0x80)))));
  } else {
    return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(bytes));
  }
}

// blockAvx2 with each output's two accumulators as the halves of one 16-lane register: lane i
// sums what lane i of the first (i < 8) or lane i - 8 of the second accumulator sums there, in the
// same order, and the halves meet as they do there, so both give the same bits at half the
// instructions.
template <bool Unsigned, int M, int N>
WIDE_TARGET void blockAvx512(const float* x, int64_t kDim, const uint8_t* w, float* y, int64_t n, int64_t o) {
  const int64_t whole = kDim / 16 * 16;
  const uint8_t* ahead[N];
  for (int j = 0; j < N; ++j) ahead[j] = w + std::min(o + N + j, n - 1) * kDim;
  __m512 acc[M][N];
  for (int r = 0; r < M; ++r)
    for (int j = 0; j < N; ++j) acc[r][j] = _mm512_setzero_ps();
  for (int64_t k = 0; k < whole; k += 16) {
    if (k % 64 == 0)
      for (int j = 0; j < N; ++j) avx2::prefetchOuter(ahead[j] + k);
    __m512 wv[N];
    for (int j = 0; j < N; ++j) wv[j] = load16<Unsigned>(w + (o + j) * kDim + k);
    for (int r = 0; r < M; ++r) {
      const __m512 xv = _mm512_loadu_ps(x + r * kDim + k);
      for (int j = 0; j < N; ++j) acc[r][j] = _mm512_fmadd_ps(wv[j], xv, acc[r][j]);
    }
  }
  for (int r = 0; r < M; ++r) {
    for (int j = 0; j < N; ++j) {
      const uint8_t* row = w + (o + j) * kDim;
      const __m256 lo = _mm512_castps512_ps256(acc[r][j]);
      const __m256 hi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc[r][j]), 1));
      float total = avx2::sum8(_mm256_add_ps(lo, hi));
      for (int64_t k = whole; k < kDim; ++k) total += code<Unsigned>(row, k) * x[r * kDim + k];
      y[r * n + o + j] = total;
    }
  }
}

// One register per output leaves room for more weight rows than the AVX2 blocks take; two rows
// take eight, so that sixteen sums in flight hide the multiply-adds' latency.
constexpr int blockRows512(int m) { return m <= 2 ? 8 : 2; }

template <bool Unsigned, int M>
WIDE_TARGET void rowGroupAvx512(const float* x, int64_t kDim, const uint8_t* w, float* y, int64_t n,
                                  int64_t begin, int64_t end) {
  constexpr int nb = blockRows512(M);
  int64_t o = begin;
  for (; o + nb <= end; o += nb) blockAvx512<Unsigned, M, nb>(x, kDim, w, y, n, o);
  for (; o < end; ++o) blockAvx512<Unsigned, M, 1>(x, kDim, w, y, n, o);
}

template <bool Unsigned>
WIDE_TARGET void rowsAvx512(const float* x, int64_t m, int64_t kDim, const uint8_t* w, float* y, int64_t n,
                              int64_t begin, int64_t end) {
  constexpr int64_t run = 8;
  for (int64_t o0 = begin; o0 < end; o0 += run) {
    const int64_t o1 = std::min(end, o0 + run);
    for (int64_t r0 = 0; r0 < m; r0 += 4) {
      const float* xr = x + r0 * kDim;
      float* yr = y + r0 * n;
      switch (std::min<int64_t>(4, m - r0)) {
        case 1: rowGroupAvx512<Unsigned, 1>(xr, kDim, w, yr, n, o0, o1); break;
        case 2: rowGroupAvx512<Unsigned, 2>(xr, kDim, w, yr, n, o0, o1); break;
        case 3: rowGroupAvx512<Unsigned, 3>(xr, kDim, w, yr, n, o0, o1); break;
        default: rowGroupAvx512<Unsigned, 4>(xr, kDim, w, yr, n, o0, o1); break;
      }
    }
  }
}

bool cpuHasAvx512() { return avx512::supported() && avx2::supported(); }

template <bool Unsigned>
void rows(Path path, const float* x, int64_t m, int64_t kDim, const uint8_t* w, float* y, int64_t n, int64_t begin,
          int64_t end) {
  switch (path) {
    case Path::vnni: return rowsAvx512<Unsigned>(x, m, kDim, w, y, n, begin, end);
    case Path::avx2: return rowsAvx2<Unsigned>(x, m, kDim, w, y, n, begin, end);
    default: return rowsPortable<Unsigned>(x, m, kDim, w, y, n, begin, end);
  }
}

// One block of g values times the g x g matrix: output j sums x[i] h[i][j] over i in order.
AVX2_TARGET void rotateBlockAvx2(const float* x, const float* h, float* y, int64_t g) {
  for (int64_t j = 0; j < g; j += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (int64_t i = 0; i < g; ++i) acc = _mm256_fmadd_ps(_mm256_set1_ps(x[i]), _mm256_loadu_ps(h + i * g + j), acc);
    _mm256_storeu_ps(y + j, acc);
  }
}

void rotateBlock(const float* x, const float* h, float* y, int64_t g) {
  if (avx2::supported() && g % 8 == 0) return rotateBlockAvx2(x, h, y, g);
  for (int64_t j = 0; j < g; ++j) {
    float acc = 0;
    for (int64_t i = 0; i < g; ++i) acc += x[i] * h[i * g + j];
    y[j] = acc;
  }
}

}  // namespace

at::Tensor rotateSmallRows(const at::Tensor& x, const at::Tensor& matrix, int64_t group) {
  if (x.dim() == 0 || group < 1 || x.size(-1) % group != 0 || matrix.dim() != 2 || matrix.size(0) != group ||
      matrix.size(1) != group) {
    throw std::invalid_argument("small-rows rotation: operands that do not fit");
  }
  const at::Tensor xf = x.to(at::kFloat).contiguous(), hf = matrix.to(at::kFloat).contiguous();
  at::Tensor y = at::empty(xf.sizes(), at::kFloat);
  const float* xp = xf.data_ptr<float>();
  const float* hp = hf.data_ptr<float>();
  float* yp = y.data_ptr<float>();
  at::parallel_for(0, xf.numel() / group, 16, [&](int64_t begin, int64_t end) {
    for (int64_t b = begin; b < end; ++b) rotateBlock(xp + b * group, hp, yp + b * group, group);
  });
  return y;
}

namespace {

Path smallRowsPath() { return cpuHasAvx512() ? Path::vnni : avx2::supported() ? Path::avx2 : Path::portable; }

// Whether rows of `width` values of `type` can rotate inside the product as rotateRows rotates
// them; otherwise rotateRows runs first (and refuses what it cannot rotate).
bool rotatesInProduct(at::ScalarType type, int64_t width, int64_t group) {
  return cpuHasAvx2() && (group == 4 || group == 16 || group == 64 || group == 256) &&
         (type == at::kBFloat16 || type == at::kFloat) && width % 16 == 0 && width % group == 0;
}

// Whether x [M, 2K] can be gated inside the product.
bool gatesInProduct(const at::Tensor& x) {
  return x.dim() == 2 && x.scalar_type() == at::kBFloat16 && x.size(1) % 2 == 0 &&
         detail::swiGLUGatesByPieces(x.size(0), x.size(1) / 2);
}

// The product's rows [M, K] as float32, made piece by piece by the product's own threads: x's
// rows, or the gated activation of x = [gate | up], widened, or rotated by groups and rounded to
// their dtype as rotateRows would; then, when quantizing, each row's w8a8 codes in a second
// stage, once its pieces' peaks are known.
class ProductInput {
 public:
  // Rows to rotate are bfloat16 or float32 (rotatesInProduct); rows of neither type widen first.
  ProductInput(const at::Tensor& x, const SmallRowsInput& steps)
      : steps_(steps), group_(steps.rotationGroup), quantize_(steps.quantize), type_(x.scalar_type()) {
    src_ = group_ > 0 || type_ == at::kBFloat16 ? contiguousAs(x, x.scalar_type()) : x.to(at::kFloat).contiguous();
    direct_ = group_ == 0 && !quantize_ && !steps.gated && src_.scalar_type() == at::kFloat;
    rows_ = src_.size(0);
    k_ = steps.gated ? src_.size(1) / 2 : src_.size(1);
    if (direct_ || k_ == 0) return;
    widened_.reset(new float[static_cast<size_t>(rows_ * k_)]);
    piece_ = group_ > 0 ? quant::rotationPiece(k_, group_) : std::min<int64_t>(k_, quant::kRotationPiece);
    perRow_ = (k_ + piece_ - 1) / piece_;
    if (quantize_) {
      peaks_.resize(static_cast<size_t>(rows_ * perRow_));
      rowScales_.resize(static_cast<size_t>(rows_));
    }
  }

  const float* data() const { return direct_ ? src_.data_ptr<float>() : widened_.get(); }
  // The codes' scales, one per row, once the stages are done; null when not quantizing.
  const float* rowScales() const { return quantize_ ? rowScales_.data() : nullptr; }

  // Pieces per stage: the rows, then their codes.
  std::array<int64_t, 2> pieces() const {
    const int64_t n = direct_ ? 0 : rows_ * perRow_;
    return {n, quantize_ ? n : 0};
  }

  void prepare(int stage, int64_t p) {
    const int64_t at = p / perRow_ * k_ + p % perRow_ * piece_, n = std::min(piece_, k_ - p % perRow_ * piece_);
    float* out = widened_.get() + at;
    if (stage == 1) return encode(p, out, n);
    const c10::BFloat16* in = steps_.gated ? gate(p, n)
                              : src_.scalar_type() == at::kBFloat16 ? src_.data_ptr<c10::BFloat16>() + at
                                                                    : nullptr;
    if (group_ == 0) {
      if (in) for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]);
      else std::copy_n(src_.data_ptr<float>() + at, n, out);
    } else {
      thread_local std::vector<float> a, b;
      a.resize(static_cast<size_t>(n));
      b.resize(static_cast<size_t>(n));
      if (in) quant::rotateRowAsFloatAvx2(in, n, group_, out, a, b);
      else quant::rotateRowAvx2(src_.data_ptr<float>() + at, n, group_, out, a, b);
    }
    if (quantize_) peaks_[static_cast<size_t>(p)] = spanPeak(out, n, type_);
  }

 private:
  // Piece p of the gated rows, in a buffer of the calling thread's.
  const c10::BFloat16* gate(int64_t p, int64_t n) const {
    thread_local std::vector<float> sig;
    thread_local std::vector<c10::BFloat16> act;
    sig.resize(static_cast<size_t>(n));
    act.resize(static_cast<size_t>(n));
    const c10::BFloat16* row = src_.data_ptr<c10::BFloat16>() + p / perRow_ * 2 * k_ + p % perRow_ * piece_;
    detail::swiGLUPiece(row, row + k_, n, steps_.roundSilu, sig.data(), act.data());
    return act.data();
  }

  void encode(int64_t p, float* out, int64_t n) {
    const int64_t r = p / perRow_;
    float peak = 0.0f;
    for (int64_t c = 0; c < perRow_; ++c) peak = nanMax(peak, peaks_[static_cast<size_t>(r * perRow_ + c)]);
    const ActivationScale s = activationScale(peak, type_);
    spanCodes(out, n, s.divisor, type_, out);
    if (p % perRow_ == 0) rowScales_[static_cast<size_t>(r)] = s.scale;
  }

  SmallRowsInput steps_;
  int64_t group_;
  bool quantize_;
  at::ScalarType type_;
  bool direct_ = false;
  at::Tensor src_;
  int64_t rows_ = 0, k_ = 0, piece_ = 1, perRow_ = 0;
  std::unique_ptr<float[]> widened_;
  std::vector<float> peaks_, rowScales_;
};

// The product's float32 sums [M, N] as fn(begin, end, input) over chunks of output columns, each
// made and handed on by the thread that claimed it, after the same threads have prepared x.
template <typename Fn>
void productChunks(const at::Tensor& x, const SmallRowsInput& steps, const at::Tensor& codes, bool offset128,
                   Path path, float* sums, const Fn& fn) {
  if ((path == Path::vnni && !cpuHasAvx512()) || (path == Path::avx2 && !avx2::supported()))
    throw std::invalid_argument("small-rows product: this CPU lacks the instructions of that path");
  const int64_t kDim = x.dim() == 2 ? x.size(1) / (steps.gated ? 2 : 1) : 0;
  if (x.dim() != 2 || codes.dim() != 2 || kDim != codes.size(1) || x.size(0) > kSmallRows ||
      codes.element_size() != 1 ||
      (steps.gated && !gatesInProduct(x))) {
    throw std::invalid_argument("small-rows product: operands that do not fit");
  }
  ProductInput input(x, steps);
  const at::Tensor w = contiguousAs(codes, codes.scalar_type());
  const int64_t m = x.size(0), n = w.size(0);
  const float* xp = input.data();
  const auto* wp = static_cast<const uint8_t*>(w.data_ptr());
  detail::forShrinkingRowChunks(
      input.pieces(), [&](int stage, int64_t p) { input.prepare(stage, p); }, n, 16,
      [&](int64_t begin, int64_t end) {
        if (offset128) rows<true>(path, xp, m, kDim, wp, sums, n, begin, end);
        else rows<false>(path, xp, m, kDim, wp, sums, n, begin, end);
        fn(begin, end, input);
      });
}

// smallRowsProduct of x prepared by `steps`, through `scaling`.
at::Tensor scaledProduct(const at::Tensor& x, const SmallRowsInput& steps, const at::Tensor& codes, bool offset128,
                         const SmallRowsScaling& scaling, Path path) {
  const int64_t m = x.dim() == 2 ? x.size(0) : 0, n = codes.dim() == 2 ? codes.size(0) : 0;
  const at::Tensor& os = scaling.outScales;
  if (!os.defined() || os.numel() != n || (os.scalar_type() != at::kFloat && os.scalar_type() != at::kBFloat16) ||
      (scaling.rowScales.defined() && (steps.quantize || scaling.rowScales.numel() != m))) {
    throw std::invalid_argument("small-rows product: scales that do not fit");
  }
  const at::Tensor outScales = contiguousAs(os, os.scalar_type());
  const at::Tensor rowScales = scaling.rowScales.defined() ? scaling.rowScales.to(at::kFloat).contiguous() : at::Tensor();
  const float* given = rowScales.defined() ? rowScales.data_ptr<float>() : nullptr;
  const bool bf16Scales = outScales.scalar_type() == at::kBFloat16;
  const auto* osb = bf16Scales ? outScales.data_ptr<c10::BFloat16>() : nullptr;
  const float* osf = bf16Scales ? nullptr : outScales.data_ptr<float>();
  const std::unique_ptr<float[]> sums(new float[static_cast<size_t>(m * n)]);
  at::Tensor y = at::empty({m, n}, at::kBFloat16);
  float* sp = sums.get();
  c10::BFloat16* yp = y.data_ptr<c10::BFloat16>();
  productChunks(x, steps, codes, offset128, path, sp, [&](int64_t begin, int64_t end, const ProductInput& input) {
    const float* rs = steps.quantize ? input.rowScales() : given;
    for (int64_t r = 0; r < m; ++r) {
      for (int64_t o = begin; o < end; ++o) {
        float v = sp[r * n + o];
        if (scaling.roundSums) v = roundBfloat16(v);
        if (rs) v *= rs[r];
        v *= bf16Scales ? static_cast<float>(osb[o]) : osf[o];
        yp[r * n + o] = c10::BFloat16(v);
      }
    }
  });
  return y;
}

}  // namespace

at::Tensor smallRowsProduct(const at::Tensor& x, const at::Tensor& codes, bool offset128) {
  return smallRowsProduct(x, codes, offset128, smallRowsPath());
}

at::Tensor smallRowsProduct(const at::Tensor& x, const at::Tensor& codes, bool offset128, Path path) {
  at::Tensor y = at::empty({x.dim() == 2 ? x.size(0) : 0, codes.dim() == 2 ? codes.size(0) : 0}, at::kFloat);
  productChunks(x, {}, codes, offset128, path, y.data_ptr<float>(), [](int64_t, int64_t, const ProductInput&) {});
  return y;
}

at::Tensor smallRowsProduct(const at::Tensor& x, const at::Tensor& codes, bool offset128,
                            const SmallRowsScaling& scaling) {
  return smallRowsProduct(x, codes, offset128, scaling, smallRowsPath());
}

at::Tensor smallRowsProduct(const at::Tensor& x, const at::Tensor& codes, bool offset128,
                            const SmallRowsScaling& scaling, Path path) {
  return scaledProduct(x, {}, codes, offset128, scaling, path);
}

at::Tensor smallRowsProduct(const at::Tensor& x, const SmallRowsInput& steps, const at::Tensor& codes,
                            bool offset128, const SmallRowsScaling& scaling) {
  // Steps the product cannot take run first, each as its own call.
  auto gatedRows = [&] {
    return swiGLU(x, at::kBFloat16, steps.roundSilu ? std::optional(at::kBFloat16) : std::nullopt);
  };
  if (steps.gated && !gatesInProduct(x))
    return smallRowsProduct(gatedRows(), {steps.rotationGroup, steps.quantize}, codes, offset128, scaling);
  const at::ScalarType type = steps.gated ? at::kBFloat16 : x.scalar_type();
  const int64_t width = x.dim() == 2 ? x.size(1) / (steps.gated ? 2 : 1) : 0;
  if (steps.rotationGroup != 0 && (x.dim() != 2 || !rotatesInProduct(type, width, steps.rotationGroup))) {
    const at::Tensor rows = steps.gated ? gatedRows() : x;
    return smallRowsProduct(rotateRows(rows, steps.rotationGroup), {0, steps.quantize}, codes, offset128, scaling);
  }
  return scaledProduct(x, steps, codes, offset128, scaling, smallRowsPath());
}

}  // namespace core::int8
