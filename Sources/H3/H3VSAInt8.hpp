#pragma once
// Softmax attention over a plan's 64-row tiles with 8-bit operands: queries and centred keys
// as int8, values + 128 as uint8, int32 sums, per-tile key, per-16-row query and per-channel
// value scales, a base-2 softmax with 8-bit probabilities relative to the tile maximum and a
// lazy rescale of the running maximum, bfloat16 output written through the plan's slots.
// Dense (every query tile sees every key tile) or block-sparse through block lists.
#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "H3/H3VSALists.hpp"
#include "H3/H3VSAPlan.hpp"

namespace h3 {

struct H3VSAInt8 {
  struct Stats {
    at::Tensor qc, kc, ksum, vmax;  // float32 [H, NB, 128]
  };
  struct Tiles {
    at::Tensor q8;   // int8 [H, NB*64, 128]
    at::Tensor qsc;  // float32 [H, NB*4]
    at::Tensor k8;   // int8 [H, NB, 64, 128]
    at::Tensor ksc;  // float32 [H, NB]
    at::Tensor v8;   // uint8 [H, NB, 64, 128]
    at::Tensor vsc;  // float32 [H, 128]
    // Where q, k or v held values that are not finite, or undefined when none did: int64 [H, NB,
    // 4] of each tile's query slots, key flag (all ones) and value channels (two words).
    at::Tensor notFinite;
  };
  enum class Path { portable, avx2, vnni };
  // How one call runs: the integer path, staging (K/V tiles packed once per group of all-dense
  // query tiles) and the query tiles per group.
  struct Launch {
    Path path = Path::portable;
    bool staged = true;
    int64_t qbs = 1;
  };

  static constexpr int64_t kHeadDim = 128;

  // Process-wide settings, first read from VELMORA_METAL_ATTN_STAGE ("0" turns staging off) and
  // VELMORA_METAL_ATTN_QBS (an integer of at least 1, else 4).
  static bool stageKV();
  static void setStageKV(bool on);
  static int64_t denseQueryBlocksPerGroup();
  static void setDenseQueryBlocksPerGroup(int64_t n);
  static int64_t parseQueryBlocks(const char* value);
  // VNNI where the CPU has AVX-512 VNNI and BW, else AVX2 where it has AVX2 and FMA, else the
  // portable path; all give the same bits.
  static Path defaultPath();
  static const char* pathName(Path path);  // "portable", "AVX2", "VNNI"

  // q, k, v [rows, H, 128] of one shape, any floating type (cast to bfloat16 first). All throw
  // std::invalid_argument naming the argument that does not fit. Values that are not finite are
  // left out of the sums, maxima and scales; the outputs they reach are NaN.
  static Stats stats(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const H3VSAPlan& plan);
  static std::pair<at::Tensor, at::Tensor> meanAndScale(const at::Tensor& ksum, const at::Tensor& vmax, int64_t rows);
  static Tiles quant(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const H3VSAPlan& plan,
                     const at::Tensor& kmean, const at::Tensor& vsc);
  // The tile attention with the process settings (and the trace record), or with an explicit
  // launch. `prefix` query tiles are dense; the others visit their lists. bfloat16 [rows, H, 128].
  static at::Tensor attentionTiles(const Tiles& tiles, const H3VSAPlan& plan, int64_t rows, int64_t prefix,
                                   const std::optional<H3VSALists::Lists>& lists,
                                   std::optional<float> initValue = std::nullopt);
  static at::Tensor attentionTiles(const Tiles& tiles, const H3VSAPlan& plan, int64_t rows, int64_t prefix,
                                   const std::optional<H3VSALists::Lists>& lists, std::optional<float> initValue,
                                   const Launch& launch);
  // The whole path: statistics, scales, quantisation, block lists when sparse, the tiles.
  // A rotation (window clocks) cannot be applied to quantised tiles and is refused.
  static at::Tensor attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const H3VSAPlan& plan,
                              bool sparse, double ratio,
                              const std::optional<std::pair<at::Tensor, at::Tensor>>& rot = std::nullopt);
};

}  // namespace h3
