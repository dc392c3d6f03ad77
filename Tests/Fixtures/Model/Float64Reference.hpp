#pragma once
// Plain float64 building blocks for whole-model references: a checkpoint's weights read back from
// the stored tensors without the model's layers (int8 codes times their row scales, turned back
// by the normalised block Hadamard when the layer was rotated), and the textbook forms of the
// norms, activations, rotations and softmax attention, written out rather than fused.
#include <ATen/ATen.h>

#include <array>
#include <string>
#include <vector>

#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Int8Storage.hpp"

namespace fixtures::f64 {

struct Weights {
  const core::Checkpoint& ck;

  // The layer's weight [out, in].
  at::Tensor weight(const std::string& layer) const;
  // x W^T (+ bias when the layer has one).
  at::Tensor linear(const std::string& layer, const at::Tensor& x) const;
  at::Tensor tensor(const std::string& name) const { return ck.tensor(name).to(at::kDouble); }
};

// The normalised Hadamard matrix of size g = 4^k, H_4 the innermost Kronecker factor.
at::Tensor hadamard(int64_t g);

at::Tensor rmsNorm(const at::Tensor& x, const at::Tensor& weight, double eps);
// Without weight or bias.
at::Tensor layerNorm(const at::Tensor& x, double eps);
at::Tensor silu(const at::Tensor& x);
at::Tensor geluTanh(const at::Tensor& x);

// Per-axis rotary frequencies, axis by axis: theta^-(j ((a - 2) / a) / (a/2 - 1)).
std::vector<std::pair<double, int>> ropeFrequencies(const std::vector<int64_t>& axes, double theta);
// x [S, heads, D] turned pairwise (2r, 2r + 1) by position s's angles.
at::Tensor ropePairs(const at::Tensor& x, const std::vector<std::array<double, 3>>& positions,
                     const std::vector<std::pair<double, int>>& frequencies);

// Softmax attention of q [S, heads, D] over k, v [S', kvHeads, D]; query head h reads key head
// h / (heads / kvHeads); allowed(i, j) says whether query i sees key j (all when empty).
at::Tensor attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                     const at::Tensor& allowed = {});

double relativeError(const at::Tensor& ours, const at::Tensor& reference);
double cosine(const at::Tensor& ours, const at::Tensor& reference);

// A model's precision and how close it must come to the reference: float32 over dequantised
// weights, where only rounding parts the two, and the renders' int8 storage in bfloat16.
struct Precision {
  core::Int8Storage storage;
  at::ScalarType dtype;
  double relative, cosine;  // largest error over the reference's largest value; least cosine
};
const std::vector<Precision>& precisions();
// The shapes, the relative error and the cosine of the model's output against the reference.
void expectAgreement(const at::Tensor& ours, const at::Tensor& reference, const Precision& precision);

}  // namespace fixtures::f64
