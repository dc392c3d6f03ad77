#pragma once
// Block lists of block-sparse attention: from the per-block means of queries and keys, every
// sparse query block keeps the best share of the non-prefix key blocks, plus the prefix blocks
// and its two neighbours; a time route and its chunk rule hide what the block may not see.
// Lists are int32 [H, NVQ, maxK] in ascending order, filled past their end with NB.
#include <ATen/ATen.h>

#include <cstdint>

#include "H3/H3VSAPlan.hpp"

namespace h3 {

struct H3VSALists {
  struct Lists {
    at::Tensor idx;  // int32 [H, NVQ, maxK]
    at::Tensor cnt;  // int32 [H, NVQ]: the true counts, which may exceed maxK
    int64_t maxK = 0;
  };
  struct Scores {
    at::Tensor col;  // float32 [H, NB, NB], unscaled block-mean products
    at::Tensor thr;  // float32 [H, NB, 1]
    int64_t kk = 0;  // the largest per-block keep count
  };

  static constexpr float kMasked = -1e30f;
  static constexpr int64_t kSlack = 3 + 32;

  static int64_t topK(int64_t blocks, int64_t prefix, double ratio);
  // qc, kc float32 [H, NB, 128]. Throws std::invalid_argument for arrays not of the plan.
  static Scores routeScores(const at::Tensor& qc, const at::Tensor& kc, const H3VSAPlan& plan, double ratio);
  // With `exact`, rebuilt to the longest list's length and recorded in the attention trace.
  static Lists blockLists(const at::Tensor& col, const at::Tensor& thr, int64_t kk, const H3VSAPlan& plan,
                          bool exact);
  // Scores and exact lists in head groups (VELMORA_ROUTE_GROUP, else as many heads as fit their
  // scores into 1 GiB), joined with the narrower groups widened by NB entries.
  static Lists routedLists(const at::Tensor& qc, const at::Tensor& kc, const H3VSAPlan& plan, double ratio);
  // The score, neighbour and prefix choice as a dense mask over all query blocks, bool [H, NB, NB],
  // without the route and chunk tests.
  static at::Tensor routeMask(const at::Tensor& col, const at::Tensor& thr, const H3VSAPlan& plan);
  static at::Tensor route(const at::Tensor& qc, const at::Tensor& kc, const H3VSAPlan& plan, double ratio);

  // The list builder with a room of maxK; counts past the room.
  static Lists build(const at::Tensor& col, const at::Tensor& thr, const H3VSAPlan& plan, int64_t maxK);
  // The head-group size routedLists uses for NB blocks and H heads.
  static int64_t groupSize(int64_t blocks, int64_t heads);
};

}  // namespace h3
