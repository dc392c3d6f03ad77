// The chunked gated delta rule: within a chunk every position is handled by matrix products;
// only the forward substitution and the walk over chunks are sequential.
#include <ATen/Parallel.h>

#include <cmath>
#include <stdexcept>

#include "Qwen35/GatedDeltaNet.hpp"

namespace qwen35 {
namespace {

constexpr int64_t C = GatedDeltaNet::chunk;

// For i = 1 ... C - 1 in order, row i (columns below i) += sum over m < i of row[m] * row m of
// the already updated rows; every chunk of every head at once, one square per task.
void forwardSubstitute(at::Tensor& a) {
  const int64_t squares = a.numel() / (C * C);
  float* base = a.data_ptr<float>();
  at::parallel_for(0, squares, 1, [&](int64_t begin, int64_t end) {
    float row[C];
    float sum[C];
    for (int64_t s = begin; s < end; ++s) {
      float* m = base + s * C * C;
      for (int64_t i = 1; i < C; ++i) {
        float* ri = m + i * C;
        for (int64_t j = 0; j < i; ++j) {
          row[j] = ri[j];
          sum[j] = 0.0f;
        }
        for (int64_t k = 0; k < i; ++k) {
          const float r = row[k];
          const float* sub = m + k * C;
          for (int64_t j = 0; j < i; ++j) sum[j] += r * sub[j];
        }
        for (int64_t j = 0; j < i; ++j) ri[j] = row[j] + sum[j];
      }
    }
  });
}

at::Tensor zero() { return at::zeros({}, at::kFloat); }

}  // namespace

at::Tensor GatedDeltaNet::l2(const at::Tensor& x) {
  const at::Tensor norm = at::sqrt((x * x).sum(-1, /*keepdim=*/true));
  return x / at::clamp_min(norm, 1e-12f);
}

at::Tensor GatedDeltaNet::scan(const at::Tensor& x) {
  at::Tensor out = x.to(at::kFloat).contiguous().clone();
  const int64_t n = out.dim() == 0 ? 1 : out.size(-1);
  const int64_t rows = n == 0 ? 0 : out.numel() / n;
  float* base = out.data_ptr<float>();
  at::parallel_for(0, rows, 256, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      float* row = base + r * n;
      for (int64_t i = 1; i < n; ++i) row[i] += row[i - 1];
    }
  });
  return out;
}

at::Tensor GatedDeltaNet::prep(const at::Tensor& x, int64_t pad) {
  const at::Tensor heads = x.transpose(0, 1);
  return pad == 0 ? heads.contiguous() : at::constant_pad_nd(heads, {0, 0, 0, pad});
}

at::Tensor GatedDeltaNet::prep2(const at::Tensor& x, int64_t pad) {
  const at::Tensor heads = x.transpose(0, 1);
  return pad == 0 ? heads.contiguous() : at::constant_pad_nd(heads, {0, pad});
}

at::Tensor GatedDeltaNet::chunkRule(const at::Tensor& query, const at::Tensor& key,
                                    const at::Tensor& value, const at::Tensor& g,
                                    const at::Tensor& beta) {
  if (query.dim() != 3 || query.size(0) == 0) {
    throw std::invalid_argument("chunk rule: queries must be [T, H, D] with at least one token");
  }
  const int64_t t = query.size(0), h = query.size(1), dk = query.size(2), dv = value.size(2);
  const int64_t pad = (-t) & (C - 1);
  const int64_t n = (t + pad) / C;
  const float scale = 1.0f / std::sqrt(static_cast<float>(dk));

  const at::Tensor q = (prep(l2(query.to(at::kFloat)), pad) * scale).view({h, n, C, dk});
  const at::Tensor k = prep(l2(key.to(at::kFloat)), pad).view({h, n, C, dk});
  const at::Tensor v = prep(value.to(at::kFloat), pad).view({h, n, C, dv});
  const at::Tensor b = prep2(beta.to(at::kFloat), pad).view({h, n, C, 1});
  const at::Tensor vBeta = v * b;
  const at::Tensor kBeta = k * b;
  const at::Tensor G = scan(prep2(g.to(at::kFloat), pad).view({h, n, C}));

  const at::Tensor pos = at::arange(C, at::kInt);
  const at::Tensor inclusive = pos.view({C, 1}) >= pos.view({1, C});
  const at::Tensor strict = pos.view({C, 1}) > pos.view({1, C});
  // The exponential covers the whole square; the upper triangle, which may overflow, is dropped.
  const at::Tensor decay = at::where(inclusive, at::exp(G.unsqueeze(-1) - G.unsqueeze(-2)), zero());
  const at::Tensor kT = k.transpose(-1, -2);

  at::Tensor a = at::where(strict, -(at::matmul(kBeta, kT) * decay), zero()).contiguous();
  forwardSubstitute(a);
  a += at::eye(C, at::kFloat);
  const at::Tensor expG = at::exp(G).unsqueeze(-1);
  // Chunk-major from here on, so that each chunk's slice is one contiguous block of heads.
  const auto byChunk = [](const at::Tensor& x) { return x.transpose(0, 1).contiguous(); };
  const at::Tensor u = byChunk(at::matmul(a, vBeta));
  const at::Tensor w = byChunk(at::matmul(a, kBeta * expG));
  const at::Tensor attn = byChunk(at::where(inclusive, at::matmul(q, kT) * decay, zero()));
  const at::Tensor qDecayed = byChunk(q * expG);
  const at::Tensor gLast = G.narrow(-1, C - 1, 1);  // [h, n, 1]
  const at::Tensor kDecayedT = byChunk((k * at::exp(gLast - G).unsqueeze(-1)).transpose(-1, -2));
  const at::Tensor stateDecay = byChunk(at::exp(gLast).unsqueeze(-1));  // [n, h, 1, 1]

  at::Tensor state = at::zeros({h, dk, dv}, at::kFloat);
  at::Tensor out = at::empty({n, h, C, dv}, at::kFloat);
  for (int64_t c = 0; c < n; ++c) {
    const at::Tensor vNew = u[c] - at::bmm(w[c], state);
    at::Tensor slot = out[c];
    at::add_out(slot, at::bmm(qDecayed[c], state), at::bmm(attn[c], vNew));
    state = state * stateDecay[c] + at::bmm(kDecayedT[c], vNew);
  }
  // [n, h, C, dv] -> [h, n * C, dv] -> the first t positions as [t, h, dv].
  return out.permute({1, 0, 2, 3}).reshape({h, n * C, dv}).narrow(1, 0, t).transpose(0, 1).contiguous();
}

}  // namespace qwen35
