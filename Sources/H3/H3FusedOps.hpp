#pragma once
// The elementwise steps of the H3 blocks (the transformer's and the video decoder's) as single
// fused loops, with the rounding points of the chained operations they stand for. The modulation
// and gate forms read their per-token rows from a [rows of pairs, width] table through a row
// index, so that the per-token gathers never exist as arrays. bfloat16 rows take 16-lane AVX-512
// loops where the CPU has them, with the portable loops' bits.
#include <ATen/ATen.h>

#include <utility>

namespace h3 {

// n * (1 + scale) + shift, every step rounded to n's type.
at::Tensor fusedModulate(const at::Tensor& n, const at::Tensor& scale, const at::Tensor& shift);
// The same with scale = scaleTable[index[i]] and shift = shiftTable[index[i]] for row i.
at::Tensor fusedModulate(const at::Tensor& n, const at::Tensor& scaleTable, const at::Tensor& shiftTable,
                         const at::Tensor& index);
// x + y * gate in float32, returned in x's dtype; the gate has x's shape or is one row [D] for
// every row of x.
at::Tensor fusedGatedAdd(const at::Tensor& x, const at::Tensor& y, const at::Tensor& gate);
// The same with gate = gateTable[index[i]] for row i.
at::Tensor fusedGatedAdd(const at::Tensor& x, const at::Tensor& y, const at::Tensor& gateTable,
                         const at::Tensor& index);

// Where a * sigmoid(a) * b rounds to the input's type.
enum class SwiGLURounding {
  // The sigmoid, a * sigmoid(a) and the product each rounded (the transformer's MLP).
  eachStep,
  // ATen's silu(a) (one rounding), then the product rounded; float16 computes both in float32
  // and rounds once (the video decoder's feed-forward).
  silu,
};
// a * sigmoid(a) * b with (a, b) the halves of the last axis.
at::Tensor fusedSwiGLU(const at::Tensor& h, SwiGLURounding rounding = SwiGLURounding::eachStep);

// y [n, 3, heads, headDim] -> RMS-normalised queries and keys (eps 1e-5), values as they are.
std::tuple<at::Tensor, at::Tensor, at::Tensor> fusedQKV(const at::Tensor& y, const at::Tensor& qNorm,
                                                        const at::Tensor& kNorm);
// Rotates channel j with j + half (half = cos's width) of every head; the rest pass through.
std::pair<at::Tensor, at::Tensor> compiledRope(const at::Tensor& q, const at::Tensor& k, const at::Tensor& cos,
                                               const at::Tensor& sin);
// fusedQKV, then compiledRope of its queries and keys, in one pass over the rows: the same values.
std::tuple<at::Tensor, at::Tensor, at::Tensor> fusedQKVRope(const at::Tensor& y, const at::Tensor& qNorm,
                                                            const at::Tensor& kNorm, const at::Tensor& cos,
                                                            const at::Tensor& sin);

}  // namespace h3
