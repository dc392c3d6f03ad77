#pragma once
// The 64-row block grouping of one H3 sequence for block-sparse attention: which sequence row
// each block slot holds (video as 4 x 4 x 4 tiles of frames, patch rows and patch columns,
// everything else as runs of 64 rows), which leading blocks attend densely, and for a
// time-routed prompt the per-block routing and chunk data the block lists are built from.
// Index tables are Int32: -1 marks an empty slot, and a block list is filled past its end with
// the block count.
#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "H3/H3Layout.hpp"
#include "H3/H3VSARoute.hpp"

namespace h3 {

struct H3VSAPlan {
  static constexpr int64_t block = 64;

  struct Segment {
    int64_t start = 0, stop = 0;
    bool video = false;
  };
  struct ChunkRule {
    int64_t radius = 0, anchor = 0;
  };
  // A run of sparse query blocks [rowStart, rowStop) of one chunk and the key blocks it may see.
  struct Band {
    int64_t rowStart = 0, rowStop = 0;
    std::vector<int32_t> cols;
  };

  std::vector<int32_t> src;       // [paddedRows]: the row of every slot, -1 when empty
  std::vector<int32_t> inv;       // [seqLen]: the slot of every row (0 for a row no block holds)
  std::vector<int32_t> blockLen;  // [blocks]: real slots of every block, which come first
  int64_t prefixBlocks = 0;
  // Routing table of a routed plan: query masks, key routes, then with chunks the query and key
  // chunks, NB entries each.
  std::optional<std::vector<int32_t>> seg;
  std::optional<std::vector<int32_t>> visible;
  std::optional<ChunkRule> chunkRule;
  std::optional<std::vector<Band>> bands;

  int64_t blocks() const { return static_cast<int64_t>(blockLen.size()); }
  int64_t paddedRows() const { return static_cast<int64_t>(src.size()); }

  // All throw std::invalid_argument for inputs that cannot make a plan (a video segment whose
  // rows are not latentT x h x w, a segment ending before it starts, a route for another text
  // length, a routed layout without video, indices beyond Int32).
  static H3VSAPlan fromSegments(const std::vector<Segment>& segments, int64_t latentT, int64_t latentH,
                                int64_t latentW, int64_t seqLen);
  static H3VSAPlan fromLayout(const H3Layout& layout);
  static H3VSAPlan routed(const H3Layout& layout, const H3VSARoute& route, bool flat);
  static H3VSAPlan dense(int64_t rows);

  static std::vector<std::vector<int32_t>> videoTiles(int64_t start, int64_t count, int64_t latentT,
                                                      int64_t latentH, int64_t latentW);
  static std::vector<int32_t> inverse(const std::vector<int32_t>& src, int64_t seqLen);
  static std::vector<int32_t> visibleCounts(const std::vector<int32_t>& seg, int64_t prefix, ChunkRule rule);
  static std::optional<std::vector<Band>> bandsOf(const std::vector<int32_t>& seg, int64_t prefix, ChunkRule rule);

  // Whether query block i may see key block k under the route (and the chunk rule when given).
  static bool routeSees(const std::vector<int32_t>& seg, int64_t nb, int64_t i, int64_t k);
  static bool chunkSees(const std::vector<int32_t>& seg, int64_t nb, int64_t i, int64_t k, ChunkRule rule);

  // Int32 tensors of the tables.
  at::Tensor srcTensor() const;
  at::Tensor invTensor() const;
};

struct H3VSA {
  // Rows of x (axis 0 = sequence rows) in block order, [paddedRows, ...], empty slots zero.
  static at::Tensor toTiles(const at::Tensor& x, const H3VSAPlan& plan);
  // Block-ordered rows [paddedRows, ...] back in sequence order, [seqLen, ...].
  static at::Tensor fromTiles(const at::Tensor& x, const H3VSAPlan& plan);
};

}  // namespace h3
