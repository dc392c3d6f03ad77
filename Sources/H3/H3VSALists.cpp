/*
 * Turns the block means of queries and keys into per-head lists of the key blocks a sparse query
 * block attends to. Each query block is scored against every key block, an order statistic of the
 * score row becomes its threshold, and listOf walks the key blocks in ascending order to apply the
 * tests. routedLists does this per head group and hands back no scores; routeScores followed by
 * blockLists does it in steps, with the scores in the caller's hands. Those steps need the same
 * plan, because a threshold only fits the columns that plan masked.
 */
#include "H3/H3VSALists.hpp"

#include <ATen/Parallel.h>
#include <immintrin.h>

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
#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/Avx512.hpp"
#include "VelmoraCore/Compute/RowChunks.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace h3 {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("block lists: " + what); }

// Shape and dtype must match exactly; the empty tensor is made only to print the expected form.
void expectShape(const at::Tensor& t, const char* name, std::vector<int64_t> shape, at::ScalarType type) {
  if (!t.defined() || t.sizes() != at::IntArrayRef(shape) || t.scalar_type() != type)
    fail(std::string(name) + " is " + (t.defined() ? core::shapeText(t) : std::string("undefined")) + ", not " +
         core::shapeText(at::empty(shape, at::TensorOptions().dtype(type))));
}

// Bounds a keep count to 1 .. blocks - 1, or to 0 below two blocks: of 10 blocks, 0 becomes 1 and
// 12 becomes 9. The upper bound keeps the index NB - k in thresholdOf at 1 or more.
int64_t clampCount(int64_t c, int64_t blocks) {
  const int64_t k = c >= 1 ? std::min(c, blocks - 1) : std::min<int64_t>(1, blocks - 1);
  return std::max<int64_t>(k, 0);
}

// kc [NB, 128] of one head as [128][NB padded to 16] columns.
std::vector<float> columnsOf(const float* kc, int64_t nb, int64_t d, int64_t stride) {
  // Columns from nb to stride stay zero, so a vector load starting at a real column may run past
  // nb and still read owned memory.
  std::vector<float> t(static_cast<size_t>(d * stride), 0.0f);
  for (int64_t c = 0; c < nb; ++c)
    for (int64_t j = 0; j < d; ++j) t[static_cast<size_t>(j * stride + c)] = kc[c * d + j];
  return t;
}

// Each column has its own chain over j, which lets the vector versions work on many columns side
// by side and still round as this loop does.
void scoreRowPortable(const float* q, const float* kt, int64_t d, int64_t nb, int64_t stride, float* out) {
  for (int64_t c = 0; c < nb; ++c) {
    float acc = 0.0f;
    for (int64_t j = 0; j < d; ++j) acc = std::fma(q[j], kt[j * stride + c], acc);
    out[c] = acc;
  }
}

// scoreRowPortable on 16 columns at a time: the same fused steps in the same order.
AVX512_TARGET void scoreRowAvx512(const float* q, const float* kt, int64_t d, int64_t nb, int64_t stride, float* out) {
  for (int64_t c = 0; c < nb; c += 16) {
    __m512 acc = _mm512_setzero_ps();
    for (int64_t j = 0; j < d; ++j) acc = _mm512_fmadd_ps(_mm512_set1_ps(q[j]), _mm512_loadu_ps(kt + j * stride + c), acc);
    // With nb = 20 the second step has 4 columns left and the mask is 0xF. Rows of out are packed
    // nb apart, so a full store would spill into the next row, which another thread may be
    // writing.
    const __mmask16 keep = nb - c >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (nb - c)) - 1);
    _mm512_mask_storeu_ps(out + c, keep, acc);
  }
}

// scoreRowPortable on 8 columns a lane, four vectors at a time: the same fused steps in the same
// order.
AVX2_TARGET void scoreRowAvx2(const float* q, const float* kt, int64_t d, int64_t nb, int64_t stride, float* out) {
  for (int64_t c = 0; c < nb; c += 32) {
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    // Only vectors that hold a real column are computed: 20 left gives (20 + 7) / 8 = 3, reaching
    // column 24, still inside the stride of 32.
    const int64_t vectors = std::min<int64_t>(4, (nb - c + 7) / 8);
    for (int64_t j = 0; j < d; ++j) {
      const __m256 x = _mm256_set1_ps(q[j]);
      for (int64_t v = 0; v < vectors; ++v) acc[v] = _mm256_fmadd_ps(x, _mm256_loadu_ps(kt + j * stride + c + 8 * v), acc[v]);
    }
    // The last vector may carry padding columns, so results pass through a buffer and only the
    // real ones reach out.
    alignas(32) float lanes[32];
    for (int64_t v = 0; v < vectors; ++v) _mm256_store_ps(lanes + 8 * v, acc[v]);
    std::copy(lanes, lanes + std::min<int64_t>(32, nb - c), out + c);
  }
}

// col [H, NB, NB] = qc kc^T per head, each score a chain of fused multiply-adds over the channels
// in order: our own loop, because a BLAS call here leaves its threads spinning against the
// attention's own.
at::Tensor blockScores(const at::Tensor& qcIn, const at::Tensor& kcIn) {
  const at::Tensor qc = qcIn.contiguous(), kc = kcIn.contiguous();
  const int64_t heads = qc.size(0), nb = qc.size(1), d = qc.size(2), stride = (nb + 15) / 16 * 16;
  at::Tensor col = at::empty({heads, nb, nb}, at::kFloat);
  const float *q = qc.data_ptr<float>(), *k = kc.data_ptr<float>();
  float* out = col.data_ptr<float>();
  // Sized before the parallel loop, so that a task only assigns the entries of its own heads.
  std::vector<std::vector<float>> columns(static_cast<size_t>(heads));
  core::detail::forRowChunks(heads, 1, [&](int64_t begin, int64_t end) {
    for (int64_t h = begin; h < end; ++h) columns[static_cast<size_t>(h)] = columnsOf(k + h * nb * d, nb, d, stride);
  });
  const bool lanes = core::avx512::supported(), lanes8 = core::avx2::supported();
  // Work is split over head-major score rows: i / nb picks the head's columns, while i itself
  // indexes the query rows, which lie in the same order.
  core::detail::forRowChunks(heads * nb, 8, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const float* kt = columns[static_cast<size_t>(i / nb)].data();
      if (lanes) scoreRowAvx512(q + i * d, kt, d, nb, stride, out + i * nb);
      else if (lanes8) scoreRowAvx2(q + i * d, kt, d, nb, stride, out + i * nb);
      else scoreRowPortable(q + i * d, kt, d, nb, stride, out + i * nb);
    }
  });
  return col;
}

// The value at ascending position NB - k of score row i (head-major, NB per head) of `m`, the k-th
// largest once prefix columns, and with a chunk rule the columns it forbids, count as kMasked;
// +inf for k = 0. `row` is scratch of NB floats, so that the scores are never copied whole.
float thresholdOf(const float* m, int64_t i, const H3VSAPlan& plan, int64_t k, std::vector<float>& row) {
  const int64_t nb = plan.blocks(), p = plan.prefixBlocks, r = i % nb;
  // For k = 0 the index NB - k would be the end of the row. No finite score reaches +inf, so only
  // prefix and neighbour blocks are left.
  if (k <= 0) return std::numeric_limits<float>::infinity();
  std::copy(m + i * nb, m + (i + 1) * nb, row.begin());
  std::fill(row.begin(), row.begin() + std::min(p, nb), H3VSALists::kMasked);
  if (plan.seg && plan.chunkRule)
    for (int64_t c = p; c < nb; ++c)
      if (!H3VSAPlan::chunkSees(*plan.seg, nb, r, c, *plan.chunkRule)) row[static_cast<size_t>(c)] = H3VSALists::kMasked;
  // For NB = 8 and k = 3 this is ascending index 5, with 5, 6 and 7 at or above it. Equal scores
  // also pass the >= test in listOf, so a list can hold more than k scored blocks.
  auto nth = row.begin() + (nb - k);
  // Only this one position has to be in order; the shuffled scratch row is refilled by the copy at
  // the next call.
  std::nth_element(row.begin(), nth, row.end());
  return *nth;
}

// Keep counts depend on the query block alone, so all heads share perRow through i % nb. The
// scratch row is made inside the chunk body, so no two chunks share it.
at::Tensor thresholds(const at::Tensor& col, const H3VSAPlan& plan, const std::vector<int64_t>& perRow) {
  const int64_t h = col.size(0), nb = col.size(1);
  at::Tensor thr = at::empty({h, nb, 1}, at::kFloat);
  const float* m = col.data_ptr<float>();
  float* t = thr.data_ptr<float>();
  core::detail::forRowChunks(h * nb, 16, [&](int64_t begin, int64_t end) {
    std::vector<float> row(static_cast<size_t>(nb));
    for (int64_t i = begin; i < end; ++i) t[i] = thresholdOf(m, i, plan, perRow[static_cast<size_t>(i % nb)], row);
  });
  return thr;
}

// The list of sparse query block r of one head from its score row and threshold t: every key
// block the route and chunk rule let it see that is a prefix block, a neighbour or scores at
// least t, in ascending order; the first maxK go into `list` (when given). Returns the count.
int64_t listOf(const float* row, float t, const H3VSAPlan& plan, int64_t r, int32_t* list, int64_t maxK) {
  const int64_t nb = plan.blocks(), p = plan.prefixBlocks;
  const std::vector<int32_t>* seg = plan.seg ? &*plan.seg : nullptr;
  int64_t n = 0;
  for (int64_t c = 0; c < nb; ++c) {
    // The route and chunk tests come first, so a prefix or neighbour block they hide stays out
    // although it needs no score.
    if (seg && !H3VSAPlan::routeSees(*seg, nb, r, c)) continue;
    if (seg && plan.chunkRule && !H3VSAPlan::chunkSees(*seg, nb, r, c, *plan.chunkRule)) continue;
    if (!(c < p || std::llabs(c - r) <= 1 || row[c] >= t)) continue;
    // n goes on counting past maxK, so a call without a list measures the length and a second call
    // with the same row and threshold fills exactly that many entries.
    if (list && n < maxK) list[n] = static_cast<int32_t>(c);
    ++n;
  }
  return n;
}

// Per query block the keep count (from the plan's visible counts when it has them) and the largest.
std::pair<std::vector<int64_t>, int64_t> keepCounts(const H3VSAPlan& plan, double ratio) {
  const int64_t nb = plan.blocks(), p = plan.prefixBlocks;
  std::vector<int64_t> perRow(static_cast<size_t>(nb));
  int64_t kk = 0;
  if (plan.visible) {
    for (int64_t i = 0; i < nb; ++i) {
      const int64_t vis = (*plan.visible)[static_cast<size_t>(i)];
      // Ties round to even in the default mode: ratio 0.25 of 10 visible blocks is 2.5 and keeps
      // 2. The clamp is given p + vis blocks, leaving out those this query cannot see.
      perRow[static_cast<size_t>(i)] = clampCount(static_cast<int64_t>(std::nearbyint(ratio * static_cast<double>(vis))), p + vis);
      kk = std::max(kk, perRow[static_cast<size_t>(i)]);
    }
  } else {
    kk = H3VSALists::topK(nb, p, ratio);
    std::fill(perRow.begin(), perRow.end(), kk);
  }
  return {perRow, kk};
}

void recordLists(const H3VSAPlan& plan, int64_t heads, int64_t room, int64_t longest) {
  if (!H3AttentionTrace::enabled()) return;
  const auto rule = plan.chunkRule.value_or(H3VSAPlan::ChunkRule{});
  H3AttentionTrace::collector().lists(heads, plan.blocks(), plan.prefixBlocks, room, longest, plan.seg.has_value(),
                                      plan.chunkRule.has_value(), rule.radius, rule.anchor);
}

// routeScores and blockLists with exact, in two passes over the scores: thresholds and counts,
// then the lists at the longest one's room.
H3VSALists::Lists exactLists(const at::Tensor& qc, const at::Tensor& kc, const H3VSAPlan& plan, double ratio) {
  const int64_t heads = qc.size(0), nb = plan.blocks(), p = plan.prefixBlocks, nvq = nb - p;
  const at::Tensor col = blockScores(qc, kc);
  const auto [perRow, kk] = keepCounts(plan, ratio);
  const float* m = col.data_ptr<float>();
  // Kept from the first pass, so that the second repeats listOf on identical inputs and matches
  // the counts.
  std::vector<float> thr(static_cast<size_t>(heads * nb));
  at::Tensor cnt = at::empty({heads, nvq}, at::kInt);
  int32_t* np = cnt.data_ptr<int32_t>();
  core::detail::forRowChunks(heads * nb, 16, [&](int64_t begin, int64_t end) {
    std::vector<float> row(static_cast<size_t>(nb));
    for (int64_t i = begin; i < end; ++i) {
      const int64_t r = i % nb;
      thr[static_cast<size_t>(i)] = thresholdOf(m, i, plan, perRow[static_cast<size_t>(r)], row);
      // Only sparse rows have counts: with NB = 10 and p = 2, i = 13 is block 3 of head 1 and
      // lands in np[1 * 8 + 3 - 2] = np[9].
      if (r >= p) np[i / nb * nvq + r - p] = static_cast<int32_t>(listOf(m + i * nb, thr[static_cast<size_t>(i)], plan, r, nullptr, 0));
    }
  });
  const int64_t longest = std::max<int64_t>(nvq ? *std::max_element(np, np + heads * nvq) : 0, 1);
  // The room recorded is the one blockLists would start with; the lists here are sized by longest.
  recordLists(plan, heads, std::min(p + kk + H3VSALists::kSlack, nb), longest);
  at::Tensor idx = at::full({heads, nvq, longest}, static_cast<int32_t>(nb), at::kInt);
  int32_t* ip = idx.data_ptr<int32_t>();
  core::detail::forRowChunks(heads * nvq, 8, [&](int64_t begin, int64_t end) {
    for (int64_t task = begin; task < end; ++task) {
      // The way back from a sparse row to its score row: task 9 with nvq = 8 gives 1 * 10 + 2 + 1
      // = 13.
      const int64_t i = task / nvq * nb + p + task % nvq;
      listOf(m + i * nb, thr[static_cast<size_t>(i)], plan, p + task % nvq, ip + task * longest, longest);
    }
  });
  return {idx, cnt, longest};
}

void expectStats(const at::Tensor& qc, const at::Tensor& kc, const H3VSAPlan& plan) {
  if (plan.blocks() == 0) fail("a plan without blocks has no scores");
  if (qc.dim() != 3 || qc.size(1) != plan.blocks()) fail("qc " + core::shapeText(qc) + " is not [H, " + std::to_string(plan.blocks()) + ", D]");
  expectShape(kc, "kc", qc.sizes().vec(), at::kFloat);
  // Compared with its own shape, qc is checked here for its dtype only.
  expectShape(qc, "qc", qc.sizes().vec(), at::kFloat);
}

}  // namespace

// The share is taken of the non-prefix blocks: 100 blocks with 10 of prefix at ratio 0.25 give
// 22.5, rounded to 22.
int64_t H3VSALists::topK(int64_t blocks, int64_t prefix, double ratio) {
  return clampCount(static_cast<int64_t>(std::nearbyint(ratio * static_cast<double>(blocks - prefix))), blocks);
}

H3VSALists::Scores H3VSALists::routeScores(const at::Tensor& qc, const at::Tensor& kc, const H3VSAPlan& plan,
                                           double ratio) {
  expectStats(qc, kc, plan);
  at::Tensor col = blockScores(qc, kc);
  const auto [perRow, kk] = keepCounts(plan, ratio);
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
  core::detail::forRowChunks(h * nvq, 8, [&](int64_t begin, int64_t end) {
    for (int64_t task = begin; task < end; ++task) {
      const int64_t head = task / nvq, r = p + task % nvq;
      // Scores and thresholds have rows for prefix queries too, hence head * nb + r; idx and cnt
      // hold sparse rows only and go by task.
      np[task] = static_cast<int32_t>(listOf(cp + (head * nb + r) * nb, tp[head * nb + r], plan, r, ip + task * maxK, maxK));
    }
  });
  return {idx, cnt, maxK};
}

H3VSALists::Lists H3VSALists::blockLists(const at::Tensor& col, const at::Tensor& thr, int64_t kk,
                                         const H3VSAPlan& plan, bool exact) {
  const int64_t nb = plan.blocks(), p = plan.prefixBlocks;
  // With p = 2, kk = 20 and NB = 500 the room is 2 + 20 + 35 = 57. Without exact, a longer list is
  // cut there and shows it by a cnt above maxK.
  const int64_t room = std::min(p + kk + kSlack, nb);
  Lists lists = build(col, thr, plan, room);
  if (!exact) return lists;
  // Counts are true even where the first build cut a list, so one rebuild at this length is
  // enough, whether it narrows or widens.
  const int64_t longest = std::max<int64_t>(lists.cnt.numel() ? lists.cnt.max().item<int32_t>() : 0, 1);
  recordLists(plan, col.size(0), room, longest);
  if (longest == room) return lists;
  return build(col, thr, plan, longest);
}

int64_t H3VSALists::groupSize(int64_t blocks, int64_t heads) {
  if (const char* e = std::getenv("VELMORA_ROUTE_GROUP")) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(e, &end, 10);
    // strtoll skips leading blanks, stops at the first non-digit and reports overflow in errno;
    // such a value is refused and the computed size is used.
    const bool whole = *e && end && *end == '\0' && errno == 0 && !std::isspace(static_cast<unsigned char>(*e));
    if (whole && v > 0) return v;
  }
  // Four bytes for each of NB * NB scores: 4096 blocks take 64 MiB a head, so 16 heads fit. The
  // inner maximum avoids dividing by zero when there are no blocks.
  const int64_t g = std::min<int64_t>((int64_t{1} << 30) / std::max<int64_t>(4 * blocks * blocks, 1), heads);
  // When even one head is over the limit, the heads go one at a time.
  if (g == 0) return heads >= 2 ? 1 : heads;
  return g;
}

H3VSALists::Lists H3VSALists::routedLists(const at::Tensor& qc, const at::Tensor& kc, const H3VSAPlan& plan,
                                          double ratio) {
  expectStats(qc, kc, plan);
  const int64_t heads = qc.size(0), nb = plan.blocks();
  const int64_t g = groupSize(nb, heads);
  if (g >= heads) return exactLists(qc.contiguous(), kc.contiguous(), plan, ratio);
  std::vector<Lists> groups;
  int64_t maxK = 0;
  for (int64_t s = 0; s < heads; s += g) {
    const int64_t e = std::min(s + g, heads);
    // A list depends on its own head's rows only, so grouping changes no entry; the group's scores
    // do not outlive this call.
    groups.push_back(exactLists(qc.slice(0, s, e).contiguous(), kc.slice(0, s, e).contiguous(), plan, ratio));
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
  // Cloned because the prefix columns are overwritten next and the scores belong to the caller.
  at::Tensor masked = col.clone();
  masked.slice(2, 0, p).fill_(kMasked);
  at::Tensor r = at::arange(nb, at::kLong).unsqueeze(1), c = at::arange(nb, at::kLong).unsqueeze(0);
  // Brings the masked prefix columns back and opens the whole row of a prefix query, for which
  // build makes no list.
  at::Tensor fixed = (r - c).abs().le(1) | c.lt(p) | r.lt(p);
  return masked.ge(thr) | fixed.unsqueeze(0);
}

at::Tensor H3VSALists::route(const at::Tensor& qc, const at::Tensor& kc, const H3VSAPlan& plan, double ratio) {
  Scores s = routeScores(qc, kc, plan, ratio);
  return routeMask(s.col, s.thr, plan);
}

}  // namespace h3
