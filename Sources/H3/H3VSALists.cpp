#include "H3/H3VSALists.hpp"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "H3/H3AttentionTrace.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace h3 {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("block lists: " + what); }

void expectShape(const at::Tensor& t, const char* name, std::vector<int64_t> shape, at::ScalarType type) {
  if (!t.defined() || t.sizes() != at::IntArrayRef(shape) || t.scalar_type() != type)
    fail(std::string(name) + " is " + (t.defined() ? core::shapeText(t) : std::string("undefined")) + ", not " +
         core::shapeText(at::empty(shape, at::TensorOptions().dtype(type))));
}

int64_t clampCount(int64_t c, int64_t blocks) {
  const int64_t k = c >= 1 ? std::min(c, blocks - 1) : std::min<int64_t>(1, blocks - 1);
  return std::max<int64_t>(k, 0);
}

// The value at ascending position NB - k of each row of the masked scores (the k-th largest), +inf
// for k = 0. Prefix columns, and with a chunk rule the columns it forbids, count as kMasked; each
// row is masked in its own buffer so that the scores are never copied whole.
at::Tensor thresholds(const at::Tensor& col, const H3VSAPlan& plan, const std::vector<int64_t>& perRow) {
  const int64_t h = col.size(0), nb = col.size(1), p = plan.prefixBlocks;
  const bool chunked = plan.seg && plan.chunkRule;
  at::Tensor thr = at::empty({h, nb, 1}, at::kFloat);
  const float* m = col.data_ptr<float>();
  float* t = thr.data_ptr<float>();
  at::parallel_for(0, h * nb, 16, [&](int64_t begin, int64_t end) {
    std::vector<float> row(static_cast<size_t>(nb));
    for (int64_t i = begin; i < end; ++i) {
      const int64_t r = i % nb, k = perRow[static_cast<size_t>(r)];
      if (k <= 0) {
        t[i] = std::numeric_limits<float>::infinity();
        continue;
      }
      std::copy(m + i * nb, m + (i + 1) * nb, row.begin());
      std::fill(row.begin(), row.begin() + std::min(p, nb), H3VSALists::kMasked);
      if (chunked)
        for (int64_t c = p; c < nb; ++c)
          if (!H3VSAPlan::chunkSees(*plan.seg, nb, r, c, *plan.chunkRule)) row[static_cast<size_t>(c)] = H3VSALists::kMasked;
      auto nth = row.begin() + (nb - k);
      std::nth_element(row.begin(), nth, row.end());
      t[i] = *nth;
    }
  });
  return thr;
}

void expectStats(const at::Tensor& qc, const at::Tensor& kc, const H3VSAPlan& plan) {
  if (plan.blocks() == 0) fail("a plan without blocks has no scores");
  if (qc.dim() != 3 || qc.size(1) != plan.blocks()) fail("qc " + core::shapeText(qc) + " is not [H, " + std::to_string(plan.blocks()) + ", D]");
  expectShape(kc, "kc", qc.sizes().vec(), at::kFloat);
  expectShape(qc, "qc", qc.sizes().vec(), at::kFloat);
}

}  // namespace

int64_t H3VSALists::topK(int64_t blocks, int64_t prefix, double ratio) {
  return clampCount(static_cast<int64_t>(std::nearbyint(ratio * static_cast<double>(blocks - prefix))), blocks);
}

H3VSALists::Scores H3VSALists::routeScores(const at::Tensor& qc, const at::Tensor& kc, const H3VSAPlan& plan,
                                           double ratio) {
  expectStats(qc, kc, plan);
  const int64_t nb = plan.blocks(), p = plan.prefixBlocks;
  at::Tensor col = at::matmul(qc, kc.transpose(1, 2)).contiguous();
  std::vector<int64_t> perRow(static_cast<size_t>(nb));
  int64_t kk = 0;
  if (plan.visible) {
    for (int64_t i = 0; i < nb; ++i) {
      const int64_t vis = (*plan.visible)[static_cast<size_t>(i)];
      perRow[static_cast<size_t>(i)] = clampCount(static_cast<int64_t>(std::nearbyint(ratio * static_cast<double>(vis))), p + vis);
      kk = std::max(kk, perRow[static_cast<size_t>(i)]);
    }
  } else {
    kk = topK(nb, p, ratio);
    std::fill(perRow.begin(), perRow.end(), kk);
  }
  return {col, thresholds(col, plan, perRow), kk};
}

H3VSALists::Lists H3VSALists::build(const at::Tensor& colIn, const at::Tensor& thrIn, const H3VSAPlan& plan,
                                    int64_t maxK) {
  const int64_t nb = plan.blocks(), p = plan.prefixBlocks, nvq = nb - p;
  if (nb == 0) fail("a plan without blocks has no lists");
  if (colIn.dim() != 3) fail("col " + core::shapeText(colIn) + " is not [H, NB, NB]");
  const int64_t h = colIn.size(0);
  expectShape(colIn, "col", {h, nb, nb}, at::kFloat);
  expectShape(thrIn, "thr", {h, nb, 1}, at::kFloat);
  if (maxK < 1) fail("a list room of " + std::to_string(maxK));
  const at::Tensor col = colIn.contiguous(), thr = thrIn.contiguous();
  at::Tensor idx = at::full({h, nvq, maxK}, static_cast<int32_t>(nb), at::kInt);
  at::Tensor cnt = at::zeros({h, nvq}, at::kInt);
  const float* cp = col.data_ptr<float>();
  const float* tp = thr.data_ptr<float>();
  int32_t* ip = idx.data_ptr<int32_t>();
  int32_t* np = cnt.data_ptr<int32_t>();
  const std::vector<int32_t>* seg = plan.seg ? &*plan.seg : nullptr;
  at::parallel_for(0, h * nvq, 8, [&](int64_t begin, int64_t end) {
    for (int64_t task = begin; task < end; ++task) {
      const int64_t head = task / nvq, r = p + task % nvq;
      const float t = tp[head * nb + r];
      const float* row = cp + (head * nb + r) * nb;
      int32_t* list = ip + task * maxK;
      int64_t n = 0;
      for (int64_t c = 0; c < nb; ++c) {
        if (seg && !H3VSAPlan::routeSees(*seg, nb, r, c)) continue;
        if (seg && plan.chunkRule && !H3VSAPlan::chunkSees(*seg, nb, r, c, *plan.chunkRule)) continue;
        if (!(c < p || std::llabs(c - r) <= 1 || row[c] >= t)) continue;
        if (n < maxK) list[n] = static_cast<int32_t>(c);
        ++n;
      }
      np[task] = static_cast<int32_t>(n);
    }
  });
  return {idx, cnt, maxK};
}

H3VSALists::Lists H3VSALists::blockLists(const at::Tensor& col, const at::Tensor& thr, int64_t kk,
                                         const H3VSAPlan& plan, bool exact) {
  const int64_t nb = plan.blocks(), p = plan.prefixBlocks;
  const int64_t room = std::min(p + kk + kSlack, nb);
  Lists lists = build(col, thr, plan, room);
  if (!exact) return lists;
  const int64_t longest = std::max<int64_t>(lists.cnt.numel() ? lists.cnt.max().item<int32_t>() : 0, 1);
  if (H3AttentionTrace::enabled()) {
    const auto rule = plan.chunkRule.value_or(H3VSAPlan::ChunkRule{});
    H3AttentionTrace::collector().lists(col.size(0), nb, p, room, longest, plan.seg.has_value(),
                                        plan.chunkRule.has_value(), rule.radius, rule.anchor);
  }
  if (longest == room) return lists;
  return build(col, thr, plan, longest);
}

int64_t H3VSALists::groupSize(int64_t blocks, int64_t heads) {
  if (const char* e = std::getenv("VELMORA_ROUTE_GROUP")) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(e, &end, 10);
    const bool whole = *e && end && *end == '\0' && errno == 0 && !std::isspace(static_cast<unsigned char>(*e));
    if (whole && v > 0) return v;
  }
  const int64_t g = std::min<int64_t>((int64_t{1} << 30) / std::max<int64_t>(4 * blocks * blocks, 1), heads);
  if (g == 0) return heads >= 2 ? 1 : heads;
  return g;
}

H3VSALists::Lists H3VSALists::routedLists(const at::Tensor& qc, const at::Tensor& kc, const H3VSAPlan& plan,
                                          double ratio) {
  expectStats(qc, kc, plan);
  const int64_t heads = qc.size(0), nb = plan.blocks();
  const int64_t g = groupSize(nb, heads);
  if (g >= heads) {
    Scores s = routeScores(qc, kc, plan, ratio);
    return blockLists(s.col, s.thr, s.kk, plan, true);
  }
  std::vector<Lists> groups;
  int64_t maxK = 0;
  for (int64_t s = 0; s < heads; s += g) {
    const int64_t e = std::min(s + g, heads);
    Scores sc = routeScores(qc.slice(0, s, e).contiguous(), kc.slice(0, s, e).contiguous(), plan, ratio);
    groups.push_back(blockLists(sc.col, sc.thr, sc.kk, plan, true));
    core::eval({groups.back().idx, groups.back().cnt});
    maxK = std::max(maxK, groups.back().maxK);
  }
  std::vector<at::Tensor> idx, cnt;
  for (auto& l : groups) {
    at::Tensor i = l.idx;
    if (l.maxK < maxK) {
      i = at::cat({i, at::full({i.size(0), i.size(1), maxK - l.maxK}, static_cast<int32_t>(nb), at::kInt)}, 2);
    }
    idx.push_back(i);
    cnt.push_back(l.cnt);
  }
  return {at::cat(idx, 0), at::cat(cnt, 0), maxK};
}

at::Tensor H3VSALists::routeMask(const at::Tensor& col, const at::Tensor& thr, const H3VSAPlan& plan) {
  const int64_t nb = plan.blocks(), p = plan.prefixBlocks;
  at::Tensor masked = col.clone();
  masked.slice(2, 0, p).fill_(kMasked);
  at::Tensor r = at::arange(nb, at::kLong).unsqueeze(1), c = at::arange(nb, at::kLong).unsqueeze(0);
  at::Tensor fixed = (r - c).abs().le(1) | c.lt(p) | r.lt(p);
  return masked.ge(thr) | fixed.unsqueeze(0);
}

at::Tensor H3VSALists::route(const at::Tensor& qc, const at::Tensor& kc, const H3VSAPlan& plan, double ratio) {
  Scores s = routeScores(qc, kc, plan, ratio);
  return routeMask(s.col, s.thr, plan);
}

}  // namespace h3
