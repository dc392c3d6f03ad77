#pragma once
// The elementwise steps of an H3 block as single fused loops, with the rounding points of the
// chained bfloat16 operations they stand for (every intermediate rounded to the inputs' type).
// The modulation forms read their per-token rows from a [rows of pairs, width] table through
// a row index, so that the per-token gathers never exist as arrays.
#include <ATen/ATen.h>

#include <utility>

namespace h3 {

// n * (1 + scale) + shift.
at::Tensor fusedModulate(const at::Tensor& n, const at::Tensor& scale, const at::Tensor& shift);
// The same with scale = scaleTable[index[i]] and shift = shiftTable[index[i]] for row i.
at::Tensor fusedModulate(const at::Tensor& n, const at::Tensor& scaleTable, const at::Tensor& shiftTable,
                         const at::Tensor& index);
// x + y * gate in float32, returned in x's dtype.
at::Tensor fusedGatedAdd(const at::Tensor& x, const at::Tensor& y, const at::Tensor& gate);
at::Tensor fusedGatedAdd(const at::Tensor& x, const at::Tensor& y, const at::Tensor& gateTable,
                         const at::Tensor& index);
// a * sigmoid(a) * b with (a, b) the halves of the last axis.
at::Tensor fusedSwiGLU(const at::Tensor& h);
// y [n, 3, heads, headDim] -> RMS-normalised queries and keys (eps 1e-5), values as they are.
std::tuple<at::Tensor, at::Tensor, at::Tensor> fusedQKV(const at::Tensor& y, const at::Tensor& qNorm,
                                                        const at::Tensor& kNorm);
// Rotates channel j with j + half (half = cos's width) of every head; the rest pass through.
std::pair<at::Tensor, at::Tensor> compiledRope(const at::Tensor& q, const at::Tensor& k, const at::Tensor& cos,
                                               const at::Tensor& sin);

}  // namespace h3
