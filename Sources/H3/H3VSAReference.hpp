#pragma once
// Block-sparse attention written with plain float32 array operations: the definition, block by
// block and row by row, of what the INT8 kernels approximate. Inputs are in block order
// (H3VSA::toTiles); the block choice is an explicit mask, such as H3VSALists::route gives.
#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "H3/H3VSAPlan.hpp"

namespace h3 {

struct H3VSAReference {
  // q, k, v [paddedRows, H, D]; exact bool [H, NB, NB]; heads in output order (all when absent).
  // Returns float32 [paddedRows, heads, D] in block order. A query row that sees no key gets NaN.
  // Throws std::invalid_argument for arrays not of the plan or a queryChunk below 1.
  static at::Tensor attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const H3VSAPlan& plan,
                              const at::Tensor& exact, const std::optional<std::vector<int64_t>>& heads,
                              int64_t queryChunk);
  // Keys of the blocks marked in globalKey (NB bools) are scored with qRot instead of q.
  static at::Tensor attentionSplit(const at::Tensor& q, const at::Tensor& qRot, const at::Tensor& k,
                                   const at::Tensor& v, const H3VSAPlan& plan, const at::Tensor& exact,
                                   const std::vector<bool>& globalKey, const std::vector<int64_t>& heads,
                                   int64_t queryChunk);
};

}  // namespace h3
