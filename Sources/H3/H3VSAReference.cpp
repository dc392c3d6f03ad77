/*
 * Computes masked softmax attention in float32 over block-ordered rows. Both entry points check q,
 * then hand run a callback that scores one head's query rows against its keys; run validates the
 * rest, masks, normalises and multiplies by v. The two callbacks differ only in which query tensor
 * scores which key columns. Work goes head by head in steps of queryChunk rows, a setting that
 * bounds the score matrix and not which keys a row sees.
 */
#include "H3/H3VSAReference.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace h3 {
namespace {

[[noreturn]] void failReference(const std::string& what) { throw std::invalid_argument("reference sparse attention: " + what); }

// q is the yardstick for the other arrays, so a caller must have checked q's own shape first.
void check(const at::Tensor& x, const char* name, const H3VSAPlan& plan, const at::Tensor& q) {
  if (x.dim() != 3 || x.size(0) != plan.paddedRows() || x.sizes() != q.sizes())
    failReference(std::string(name) + " " + core::shapeText(x) + " is not [" + std::to_string(plan.paddedRows()) + ", H, D] like q");
}

// The shared body: scores of one step come from `scores` (rows a..b-1 of one head).
template <typename Scores>
at::Tensor run(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const H3VSAPlan& plan,
               const at::Tensor& exact, const std::vector<int64_t>& heads, int64_t queryChunk, const Scores& scores) {
  check(k, "k", plan, q);
  check(v, "v", plan, q);
  const int64_t nb = plan.blocks(), rows = plan.paddedRows(), h = q.size(1), d = q.size(2);
  // A step below 1 would keep the row loop from advancing.
  if (queryChunk < 1) failReference("queryChunk " + std::to_string(queryChunk));
  if (exact.sizes() != at::IntArrayRef({h, nb, nb}) || exact.scalar_type() != at::kBool)
    failReference("exact " + core::shapeText(exact) + " is not bool [" + std::to_string(h) + ", " + std::to_string(nb) + ", " +
         std::to_string(nb) + "]");
  for (int64_t head : heads)
    if (head < 0 || head >= h) failReference("head " + std::to_string(head) + " of " + std::to_string(h));
  // Empty slots are masked as keys only; as queries they still get an output row, which keeps the
  // result at paddedRows.
  const at::Tensor kv = plan.srcTensor().ge(0).unsqueeze(0);
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  std::vector<at::Tensor> out;
  for (int64_t head : heads) {
    const at::Tensor kh = k.select(1, head).to(at::kFloat), vh = v.select(1, head).to(at::kFloat);
    std::vector<at::Tensor> steps;
    for (int64_t a = 0; a < rows; a += queryChunk) {
      const int64_t b = std::min(a + queryChunk, rows);
      at::Tensor s = scores(head, a, b, kh) * scale;
      // Widens the block mask to rows: a query row picks its block's line, and each block column
      // repeats 64 times. With queryChunk 100, the step 100..199 takes block 1 up to row 127,
      // block 2 up to 191 and block 3 after that, so a step need not start on a block edge.
      at::Tensor qb = at::arange(a, b, at::kLong).div(64, "floor");
      at::Tensor m = exact[head].index_select(0, qb).repeat_interleave(64, 1) & kv;
      // Minus infinity becomes a weight of exactly zero in the softmax. A row with every key
      // masked has nothing to normalise and turns into NaN.
      s.masked_fill_(m.logical_not(), -std::numeric_limits<float>::infinity());
      at::Tensor o = at::matmul(at::softmax(s, -1), vh);
      core::eval(o);
      steps.push_back(o);
    }
    out.push_back(steps.empty() ? at::zeros({0, d}, at::kFloat) : at::cat(steps, 0));
  }
  // Axis 1 follows the order of the head list, which must not be empty because at::stack needs at
  // least one tensor.
  return at::stack(out, 1);
}

}  // namespace

at::Tensor H3VSAReference::attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                     const H3VSAPlan& plan, const at::Tensor& exact,
                                     const std::optional<std::vector<int64_t>>& heads, int64_t queryChunk) {
  if (q.dim() != 3 || q.size(0) != plan.paddedRows()) failReference("q " + core::shapeText(q) + " is not [" + std::to_string(plan.paddedRows()) + ", H, D]");
  std::vector<int64_t> list;
  if (heads) list = *heads;
  else
    for (int64_t i = 0; i < q.size(1); ++i) list.push_back(i);
  return run(q, k, v, plan, exact, list, queryChunk, [&](int64_t head, int64_t a, int64_t b, const at::Tensor& kh) {
    return at::matmul(q.select(1, head).slice(0, a, b).to(at::kFloat), kh.t());
  });
}

at::Tensor H3VSAReference::attentionSplit(const at::Tensor& q, const at::Tensor& qRot, const at::Tensor& k,
                                          const at::Tensor& v, const H3VSAPlan& plan, const at::Tensor& exact,
                                          const std::vector<bool>& globalKey, const std::vector<int64_t>& heads,
                                          int64_t queryChunk) {
  if (q.dim() != 3 || q.size(0) != plan.paddedRows()) failReference("q " + core::shapeText(q) + " is not [" + std::to_string(plan.paddedRows()) + ", H, D]");
  check(qRot, "qRot", plan, q);
  if (static_cast<int64_t>(globalKey.size()) != plan.blocks())
    failReference("globalKey has " + std::to_string(globalKey.size()) + " entries for " + std::to_string(plan.blocks()) + " blocks");
  at::Tensor gkBlocks = at::empty({plan.blocks()}, at::kBool);
  for (size_t i = 0; i < globalKey.size(); ++i) gkBlocks[static_cast<int64_t>(i)] = static_cast<bool>(globalKey[i]);
  const at::Tensor gk = gkBlocks.repeat_interleave(64).unsqueeze(0);
  // Both products cover every key, and gk, shaped [1, rows], picks by column. With globalKey
  // {true, false}, columns 0 to 63 come from qRot and 64 to 127 from q.
  return run(q, k, v, plan, exact, heads, queryChunk, [&](int64_t head, int64_t a, int64_t b, const at::Tensor& kh) {
    at::Tensor rot = at::matmul(qRot.select(1, head).slice(0, a, b).to(at::kFloat), kh.t());
    at::Tensor plain = at::matmul(q.select(1, head).slice(0, a, b).to(at::kFloat), kh.t());
    return at::where(gk, rot, plain);
  });
}

}  // namespace h3
