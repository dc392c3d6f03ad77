#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/AttentionInto.hpp"
#include "VelmoraCore/ShapeText.hpp"
#include "VelmoraCore/Compute/AttentionShape.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"
#include "VelmoraCore/Compute/FewQueryAttention.hpp"
#include "VelmoraCore/Compute/FlashAttention.hpp"
#include "VelmoraCore/Compute/Softmax.hpp"

#include <ATen/Parallel.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace core {
namespace {

// A portable tile's scores stay within this many floats (4 MiB a thread), so memory grows with the
// key count and the threads, not the key count's square; a tile has at most kPortableTileRows rows.
constexpr int64_t kTileScores = int64_t(1) << 20;
constexpr int64_t kPortableTileRows = 256;

[[noreturn]] void failAttention(const std::string& what) {
  throw std::invalid_argument("attention: " + what);
}

using Geometry = detail::AttentionGeometry;
using detail::MaskView;

Geometry check(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  if (q.dim() != 4 || k.dim() != 4 || v.dim() != 4) {
    failAttention("q, k and v need four axes, got " + shapeText(q) + ", " + shapeText(k) + " and " +
         shapeText(v));
  }
  Geometry g{q.size(0), q.size(1), q.size(2), q.size(3), k.size(1), k.size(2), v.size(3), 0};
  if (k.size(0) != g.batch || v.size(0) != g.batch || v.size(1) != g.kvHeads ||
      k.size(3) != g.width || v.size(2) != g.keys || g.kvHeads == 0 || g.heads % g.kvHeads != 0) {
    failAttention("shapes " + shapeText(q) + ", " + shapeText(k) + " and " + shapeText(v) + " don't match");
  }
  for (const auto* t : {&q, &k, &v}) {
    const auto dt = t->scalar_type();
    if (dt != at::kFloat && dt != at::kBFloat16 && dt != at::kHalf) {
      failAttention("unsupported dtype " + std::string(c10::toString(dt)));
    }
  }
  g.ratio = g.heads / g.kvHeads;
  return g;
}

MaskView prepareMask(const AttentionOptions& options, const Geometry& g) {
  MaskView m;
  m.kind = options.kind;
  if (options.kind != AttentionMask::array) return m;
  if (!options.mask.defined()) failAttention("mask array missing");
  at::Tensor mask = options.mask;
  if (mask.dim() > 4) failAttention("mask " + shapeText(mask) + " has more than four axes");
  m.additive = mask.scalar_type() != at::kBool;
  if (m.additive) mask = mask.to(at::kFloat);
  while (mask.dim() < 4) mask = mask.unsqueeze(0);
  for (int64_t i = 0; i < 4; ++i) {
    const int64_t want = std::array<int64_t, 4>{g.batch, g.heads, g.queries, g.keys}[i];
    if (mask.size(i) != 1 && mask.size(i) != want) {
      failAttention("mask " + shapeText(options.mask) + " doesn't broadcast to [" +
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
void finishRow(float* row, const Geometry& g, const MaskView& m, float scale, int64_t b, int64_t h,
               int64_t query) {
  const detail::MaskedScores masked = m.apply(row, 0, g.keys, g, scale, b, h, query);
  detail::softmaxRow(row, masked.live, masked.expScale);
  std::fill(row + masked.live, row + g.keys, 0.0f);
}

// The portable path: float32 products, scores and values for every dtype, so that its results
// stay within rounding of the kernels' (bfloat16 products are exact in float32). out is
// [B * Hk, H / Hk, Lq, Dv], contiguous.
//
// Per key/value head, the query rows of all the heads that share it are stacked into tiles (a
// single decoded token of a grouped-query model then costs one product per key/value head, not
// one per query head), and the threads share out the tiles. Each tile's products run on the
// thread that holds it (a BLAS call inside a parallel region runs on its caller alone), and the
// tiles' rows follow from the shapes alone: a row's result never depends on the thread count,
// which would otherwise decide how the BLAS splits its sums.
void portableAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, float scale,
                       const Geometry& g, const MaskView& mask, at::Tensor& out) {
  const int64_t groups = g.batch * g.kvHeads;
  const at::TensorOptions opts = at::TensorOptions().dtype(at::kFloat);
  const at::Tensor qRows = q.contiguous().view({groups, g.ratio * g.queries, g.width});
  const at::Tensor kt = k.to(at::kFloat).reshape({groups, g.keys, g.width}).transpose(1, 2);
  const at::Tensor vf = v.to(at::kFloat).reshape({groups, g.keys, g.valueWidth}).contiguous();
  const int64_t rows = g.ratio * g.queries;
  const int64_t tileRows = std::clamp<int64_t>(kTileScores / g.keys, 1, kPortableTileRows);
  const int64_t tilesPerGroup = (rows + tileRows - 1) / tileRows;
  const at::Tensor outRows = out.view({groups, rows, g.valueWidth});
  at::parallel_for(0, groups * tilesPerGroup, 1, [&](int64_t begin, int64_t end) {
    at::Tensor qBuf = at::empty({tileRows, g.width}, opts);
    at::Tensor sBuf = at::empty({tileRows, g.keys}, opts);
    at::Tensor oBuf = at::empty({tileRows, g.valueWidth}, opts);
    for (int64_t task = begin; task < end; ++task) {
      const int64_t n = task / tilesPerGroup, r0 = (task % tilesPerGroup) * tileRows;
      const int64_t tt = std::min(tileRows, rows - r0);
      const int64_t b = n / g.kvHeads, firstHead = (n % g.kvHeads) * g.ratio;
      at::Tensor qt = qBuf.narrow(0, 0, tt);
      qt.copy_(qRows[n].narrow(0, r0, tt));
      at::Tensor scores = sBuf.narrow(0, 0, tt);
      at::mm_out(scores, qt, kt[n]);
      float* base = scores.data_ptr<float>();
      for (int64_t r = 0; r < tt; ++r) {
        const int64_t row = r0 + r;
        finishRow(base + r * g.keys, g, mask, scale, b, firstHead + row / g.queries, row % g.queries);
      }
      at::Tensor o = oBuf.narrow(0, 0, tt);
      at::mm_out(o, scores, vf[n]);
      outRows[n].narrow(0, r0, tt).copy_(o);
    }
  });
}

// The checked operands' attention into out [B, H, Lq, Dv] of q's dtype. The flash kernels write
// `out` in place when its last axis is contiguous; the other paths fill a contiguous array.
void attend(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, float scale, const Geometry& g,
            const MaskView& mask, at::Tensor& out) {
  if (out.numel() == 0) return;
  if (g.keys == 0) {
    out.zero_();
    return;
  }
  // A decoded token reads a long cache once per key/value head where it lies; the flash kernels
  // would first copy and repack the whole cache for a single query row.
  const bool fewQueries = detail::fewQueryAttentionTakes(k, v, g);
  if (!fewQueries && out.stride(3) == 1 && detail::flashAttentionTakes()) {
    return detail::flashAttention(q, k, v, scale, g, mask, out);
  }
  const int64_t groups = g.batch * g.kvHeads;
  at::Tensor dense = out.is_contiguous() ? out : at::empty(out.sizes(), q.options());
  at::Tensor grouped = dense.view({groups, g.ratio, g.queries, g.valueWidth});
  if (fewQueries) {
    detail::fewQueryAttention(q, k, v, g, [&](float* row, int64_t b, int64_t h, int64_t query) {
      finishRow(row, g, mask, scale, b, h, query);
    }, grouped);
  } else {
    portableAttention(q, k, v, scale, g, mask, grouped);
  }
  if (!dense.is_same(out)) out.copy_(dense);
}

}  // namespace

at::Tensor scaledDotProductAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                     float scale, const AttentionOptions& options) {
  const Geometry g = check(q, k, v);
  if (!(scale > 0.0f)) failAttention("scale must be positive");
  at::Tensor out = at::empty({g.batch, g.heads, g.queries, g.valueWidth}, q.options());
  attend(q, k, v, scale, g, prepareMask(options, g), out);
  return out;
}

void scaledDotProductAttentionInto(at::Tensor& out, const at::Tensor& q, const at::Tensor& k,
                                   const at::Tensor& v, float scale, const AttentionOptions& options) {
  const Geometry g = check(q, k, v);
  if (!(scale > 0.0f)) failAttention("scale must be positive");
  if (out.sizes() != at::IntArrayRef{g.batch, g.heads, g.queries, g.valueWidth} ||
      out.scalar_type() != q.scalar_type()) {
    failAttention("out " + shapeText(out) + " " + std::string(c10::toString(out.scalar_type())) + " is not [" +
         std::to_string(g.batch) + ", " + std::to_string(g.heads) + ", " + std::to_string(g.queries) + ", " +
         std::to_string(g.valueWidth) + "] " + std::string(c10::toString(q.scalar_type())));
  }
  attend(q, k, v, scale, g, prepareMask(options, g), out);
}

}  // namespace core
