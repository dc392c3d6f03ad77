#include "VelmoraCore/Compute/FewQueryAttention.hpp"

#include <ATen/Parallel.h>

#include <vector>

#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"

namespace core::detail {
namespace {

using avx2::load8;
using avx2::sum8;

// One key/value head's operands: row r of its queries, key or value j.
template <typename T>
struct Head {
  const float* q;  // [rows, width] float32
  const T* k;
  const T* v;
  int64_t keyStride, valueStride;
};

// scores[r * keys + j] = q_r . k_j for every row and key.
template <typename T>
AVX2_TARGET void scoresOf(const Head<T>& h, int64_t rows, int64_t keys, int64_t width, float* scores) {
  const int64_t whole = width / 8 * 8;
  for (int64_t j = 0; j < keys; ++j) {
    const T* kj = h.k + j * h.keyStride;
    for (int64_t r0 = 0; r0 < rows; r0 += 4) {
      const int64_t n = std::min<int64_t>(4, rows - r0);
      __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
      for (int64_t c = 0; c < whole; c += 8) {
        const __m256 kv = load8(kj + c);
        for (int64_t r = 0; r < n; ++r) acc[r] = _mm256_fmadd_ps(load8(h.q + (r0 + r) * width + c), kv, acc[r]);
      }
      for (int64_t r = 0; r < n; ++r) {
        float s = sum8(acc[r]);
        for (int64_t c = whole; c < width; ++c) s += h.q[(r0 + r) * width + c] * toFloat(kj[c]);
        scores[(r0 + r) * keys + j] = s;
      }
    }
  }
}

// out[r] = sum_j p[r, j] v_j; keys of weight 0 are skipped, so masked values never reach a row.
template <typename T>
AVX2_TARGET void valuesOf(const Head<T>& h, int64_t rows, int64_t keys, int64_t width, const float* p, float* out) {
  const int64_t whole = width / 8 * 8;
  std::fill(out, out + rows * width, 0.0f);
  for (int64_t j = 0; j < keys; ++j) {
    const T* vj = h.v + j * h.valueStride;
    for (int64_t r = 0; r < rows; ++r) {
      const float w = p[r * keys + j];
      if (w == 0.0f) continue;
      const __m256 wv = _mm256_set1_ps(w);
      float* o = out + r * width;
      for (int64_t c = 0; c < whole; c += 8) _mm256_storeu_ps(o + c, _mm256_fmadd_ps(wv, load8(vj + c), load8(o + c)));
      for (int64_t c = whole; c < width; ++c) o[c] += w * toFloat(vj[c]);
    }
  }
}

template <typename T, typename O>
void run(const at::Tensor& qf, const at::Tensor& k, const at::Tensor& v, const AttentionGeometry& g,
         const FinishScores& finish, O* out) {
  const int64_t rows = g.ratio * g.queries, groups = g.batch * g.kvHeads;
  const float* qp = qf.data_ptr<float>();
  const T* kp = static_cast<const T*>(k.data_ptr());
  const T* vp = static_cast<const T*>(v.data_ptr());
  at::parallel_for(0, groups, 1, [&](int64_t begin, int64_t end) {
    thread_local std::vector<float> scores, acc;
    scores.resize(static_cast<size_t>(rows * g.keys));
    acc.resize(static_cast<size_t>(rows * g.valueWidth));
    for (int64_t n = begin; n < end; ++n) {
      const int64_t b = n / g.kvHeads, kh = n % g.kvHeads, firstHead = kh * g.ratio;
      // The group's query rows are consecutive in q: heads firstHead ... + ratio, all queries.
      const Head<T> head{qp + (b * g.heads + firstHead) * g.queries * g.width, kp + b * k.stride(0) + kh * k.stride(1),
                         vp + b * v.stride(0) + kh * v.stride(1), k.stride(2), v.stride(2)};
      scoresOf(head, rows, g.keys, g.width, scores.data());
      for (int64_t r = 0; r < rows; ++r) finish(scores.data() + r * g.keys, b, firstHead + r / g.queries, r % g.queries);
      valuesOf(head, rows, g.keys, g.valueWidth, scores.data(), acc.data());
      O* o = out + n * rows * g.valueWidth;
      for (int64_t i = 0; i < rows * g.valueWidth; ++i) o[i] = fromFloat<O>(acc[i]);
    }
  });
}

template <typename T>
void runFor(const at::Tensor& qf, const at::Tensor& k, const at::Tensor& v, const AttentionGeometry& g,
            const FinishScores& finish, at::Tensor& out) {
  switch (out.scalar_type()) {
    case at::kFloat: return run<T>(qf, k, v, g, finish, out.data_ptr<float>());
    case at::kBFloat16: return run<T>(qf, k, v, g, finish, out.data_ptr<c10::BFloat16>());
    default: return run<T>(qf, k, v, g, finish, out.data_ptr<c10::Half>());
  }
}

}  // namespace

bool fewQueryAttentionTakes(const at::Tensor& k, const at::Tensor& v, const AttentionGeometry& g) {
  const auto t = k.scalar_type();
  return avx2::supported() && g.ratio * g.queries <= kFewQueryRows && t == v.scalar_type() &&
         (t == at::kFloat || t == at::kBFloat16);
}

void fewQueryAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                       const AttentionGeometry& g, const FinishScores& finish, at::Tensor& out) {
  const at::Tensor qf = q.to(at::kFloat).contiguous();
  const at::Tensor kc = k.stride(3) == 1 ? k : k.contiguous();
  const at::Tensor vc = v.stride(3) == 1 ? v : v.contiguous();
  if (k.scalar_type() == at::kBFloat16) return runFor<c10::BFloat16>(qf, kc, vc, g, finish, out);
  runFor<float>(qf, kc, vc, g, finish, out);
}

}  // namespace core::detail
