#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/Softmax.hpp"

#include <ATen/Parallel.h>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <string>

namespace core {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// Score tiles stay within this many floats, so memory grows with the key count, not its square.
constexpr int64_t kScoreBudget = int64_t(1) << 23;

std::string shapeText(const at::Tensor& t) {
  std::string s = "[";
  for (int64_t i = 0; i < t.dim(); ++i) s += (i ? ", " : "") + std::to_string(t.size(i));
  return s + "]";
}

[[noreturn]] void fail(const std::string& what) {
  throw std::invalid_argument("attention: " + what);
}

struct Geometry {
  int64_t batch, heads, queries, width, kvHeads, keys, valueWidth, ratio;
};

Geometry check(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  if (q.dim() != 4 || k.dim() != 4 || v.dim() != 4) {
    fail("q, k and v need four axes, got " + shapeText(q) + ", " + shapeText(k) + " and " +
         shapeText(v));
  }
  Geometry g{q.size(0), q.size(1), q.size(2), q.size(3), k.size(1), k.size(2), v.size(3), 0};
  if (k.size(0) != g.batch || v.size(0) != g.batch || v.size(1) != g.kvHeads ||
      k.size(3) != g.width || v.size(2) != g.keys || g.kvHeads == 0 || g.heads % g.kvHeads != 0) {
    fail("shapes " + shapeText(q) + ", " + shapeText(k) + " and " + shapeText(v) + " don't match");
  }
  for (const auto* t : {&q, &k, &v}) {
    const auto dt = t->scalar_type();
    if (dt != at::kFloat && dt != at::kBFloat16 && dt != at::kHalf) {
      fail("unsupported dtype " + std::string(c10::toString(dt)));
    }
  }
  g.ratio = g.heads / g.kvHeads;
  return g;
}

// The mask as a [B, H, Lq, Lk] view (broadcast strides), float32 (additive) or bool.
struct MaskView {
  AttentionMask kind = AttentionMask::none;
  at::Tensor data;
  bool additive = false;
  int64_t sb = 0, sh = 0, sq = 0, sk = 0;
};

MaskView prepareMask(const AttentionOptions& options, const Geometry& g) {
  MaskView m;
  m.kind = options.kind;
  if (options.kind != AttentionMask::array) return m;
  if (!options.mask.defined()) fail("mask array missing");
  at::Tensor mask = options.mask;
  if (mask.dim() > 4) fail("mask " + shapeText(mask) + " has more than four axes");
  m.additive = mask.scalar_type() != at::kBool;
  if (m.additive) mask = mask.to(at::kFloat);
  while (mask.dim() < 4) mask = mask.unsqueeze(0);
  for (int64_t i = 0; i < 4; ++i) {
    const int64_t want = std::array<int64_t, 4>{g.batch, g.heads, g.queries, g.keys}[i];
    if (mask.size(i) != 1 && mask.size(i) != want) {
      fail("mask " + shapeText(options.mask) + " doesn't broadcast to [" +
           std::to_string(g.batch) + ", " + std::to_string(g.heads) + ", " +
           std::to_string(g.queries) + ", " + std::to_string(g.keys) + "]");
    }
  }
  m.data = mask.expand({g.batch, g.heads, g.queries, g.keys});
  m.sb = m.data.stride(0);
  m.sh = m.data.stride(1);
  m.sq = m.data.stride(2);
  m.sk = m.data.stride(3);
  return m;
}

// Applies scale and mask to one score row and normalises it.
void finishRow(float* row, const Geometry& g, const MaskView& m, float scale, int64_t b,
               int64_t h, int64_t query) {
  const int64_t n = g.keys;
  switch (m.kind) {
    case AttentionMask::none:
      detail::softmaxRow(row, n, scale);
      return;
    case AttentionMask::causal: {
      const int64_t visible = std::clamp<int64_t>(query + (g.keys - g.queries) + 1, 0, n);
      detail::softmaxRow(row, visible, scale);
      std::fill(row + visible, row + n, 0.0f);
      return;
    }
    case AttentionMask::array: {
      const int64_t base = b * m.sb + h * m.sh + query * m.sq;
      if (m.additive) {
        const float* add = m.data.data_ptr<float>() + base;
        for (int64_t j = 0; j < n; ++j) row[j] = row[j] * scale + add[j * m.sk];
      } else {
        const bool* keep = m.data.data_ptr<bool>() + base;
        for (int64_t j = 0; j < n; ++j) row[j] = keep[j * m.sk] ? row[j] * scale : kNegInf;
      }
      detail::softmaxRow(row, n, 1.0f);
      return;
    }
  }
}

}  // namespace

at::Tensor scaledDotProductAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                     float scale, const AttentionOptions& options) {
  const Geometry g = check(q, k, v);
  if (!(scale > 0.0f)) fail("scale must be positive");
  const MaskView mask = prepareMask(options, g);
  const int64_t groups = g.batch * g.kvHeads;
  at::Tensor out = at::empty({groups, g.ratio, g.queries, g.valueWidth}, q.options());
  if (out.numel() == 0) return out.view({g.batch, g.heads, g.queries, g.valueWidth});
  if (g.keys == 0) return out.zero_().view({g.batch, g.heads, g.queries, g.valueWidth});

  const at::Tensor qg = q.contiguous().view({groups, g.ratio, g.queries, g.width});
  const at::Tensor kt = k.to(at::kFloat).reshape({groups, g.keys, g.width}).transpose(1, 2);
  const at::Tensor vf = v.to(at::kFloat).reshape({groups, g.keys, g.valueWidth}).contiguous();

  const int64_t rowFloats = g.ratio * g.keys;
  const int64_t groupChunk = std::clamp<int64_t>(kScoreBudget / rowFloats, 1, groups);
  const int64_t tileRows =
      std::clamp<int64_t>(kScoreBudget / (groupChunk * rowFloats), 1, kAttentionQueryBlock);

  // One set of tile buffers per call: fresh pages are expensive, tiles reuse them.
  const int64_t tileQueries = groupChunk * g.ratio * tileRows;
  at::Tensor qBuf = at::empty({tileQueries * g.width}, at::kFloat);
  at::Tensor sBuf = at::empty({tileQueries * g.keys}, at::kFloat);
  at::Tensor oBuf = at::empty({tileQueries * g.valueWidth}, at::kFloat);

  for (int64_t n0 = 0; n0 < groups; n0 += groupChunk) {
    const int64_t nn = std::min(groupChunk, groups - n0);
    for (int64_t block = 0; block < g.queries; block += kAttentionQueryBlock) {
      const int64_t blockEnd = std::min(block + kAttentionQueryBlock, g.queries);
      for (int64_t t0 = block; t0 < blockEnd; t0 += tileRows) {
        const int64_t tt = std::min(tileRows, blockEnd - t0);
        const int64_t rows = nn * g.ratio * tt;
        at::Tensor qt = qBuf.narrow(0, 0, rows * g.width).view({nn, g.ratio, tt, g.width});
        qt.copy_(qg.narrow(0, n0, nn).narrow(2, t0, tt));
        at::Tensor scores = sBuf.narrow(0, 0, rows * g.keys).view({nn, g.ratio * tt, g.keys});
        at::bmm_out(scores, qt.view({nn, g.ratio * tt, g.width}), kt.narrow(0, n0, nn));
        float* base = scores.data_ptr<float>();
        at::parallel_for(0, rows, 1, [&](int64_t begin, int64_t end) {
          for (int64_t r = begin; r < end; ++r) {
            const int64_t n = n0 + r / (g.ratio * tt);
            const int64_t head = (n % g.kvHeads) * g.ratio + (r / tt) % g.ratio;
            finishRow(base + r * g.keys, g, mask, scale, n / g.kvHeads, head, t0 + r % tt);
          }
        });
        at::Tensor o = oBuf.narrow(0, 0, rows * g.valueWidth).view({nn, g.ratio * tt, g.valueWidth});
        at::bmm_out(o, scores, vf.narrow(0, n0, nn));
        out.narrow(0, n0, nn).narrow(2, t0, tt).copy_(o.view({nn, g.ratio, tt, g.valueWidth}));
      }
    }
  }
  return out.view({g.batch, g.heads, g.queries, g.valueWidth});
}

}  // namespace core
