/*
 * Computes reference results in float64 with plain tensor arithmetic, for tests that hold a
 * model's output against them. Weights turns a checkpoint's stored layers into dense matrices, and
 * the free functions apply norms, activations, rotary turns and attention to what comes out of
 * them. expectAgreement then compares the model's tensor with the reference, within the limits
 * that a Precision entry sets.
 */
#include "Fixtures/Model/Float64Reference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace fixtures::f64 {

// g must be a power of 4, as each Kronecker step multiplies the size by 4: g = 16 takes one step,
// g = 64 two.
at::Tensor hadamard(int64_t g) {
  const at::Tensor h4 = at::tensor({1.0, 1.0, 1.0, -1.0, 1.0, 1.0, -1.0, 1.0, 1.0, -1.0, 1.0, 1.0, -1.0, 1.0, 1.0, 1.0},
                                   at::kDouble)
                            .reshape({4, 4});
  at::Tensor h = h4;
  while (h.size(0) < g) h = at::kron(h, h4);
  // The rows become unit length. H_4 is symmetric with orthogonal rows, and so is each product, so
  // the scaled matrix is its own inverse.
  return h / std::sqrt(static_cast<double>(g));
}

at::Tensor Weights::weight(const std::string& layer) const {
  const at::Tensor stored =
      ck.tensor(layer + ".weight", {core::DType::float16, core::DType::bfloat16, core::DType::float32, core::DType::int8});
  // Only int8 codes need a scale; float weights are usable once widened.
  if (stored.scalar_type() != at::kChar) return stored.to(at::kDouble);
  at::Tensor w = stored.to(at::kDouble) * ck.tensor(layer + ".weight_scale").to(at::kDouble).reshape({-1, 1});
  const auto quant = ck.quantization(layer);
  if (quant && quant->convrotGroup) {
    const int64_t g = *quant->convrotGroup;
    // Each row is cut into runs of g columns and each run is multiplied by the Hadamard matrix,
    // which undoes the rotation because that matrix is its own inverse. The input width must be a
    // multiple of g: 512 columns with g = 256 make two runs per row.
    w = at::matmul(w.reshape({w.size(0), -1, g}), hadamard(g)).reshape({w.size(0), -1});
  }
  return w;
}

at::Tensor Weights::linear(const std::string& layer, const at::Tensor& x) const {
  at::Tensor y = at::matmul(x.to(at::kDouble), weight(layer).t());
  if (ck.has(layer + ".bias")) y = y + tensor(layer + ".bias");
  return y;
}

at::Tensor rmsNorm(const at::Tensor& x, const at::Tensor& weight, double eps) {
  return x / at::sqrt(x.pow(2).mean(-1, true) + eps) * weight;
}

at::Tensor layerNorm(const at::Tensor& x, double eps) {
  // The mean square of the centred values is the variance divided by n, not n - 1.
  const at::Tensor centred = x - x.mean(-1, true);
  return centred / at::sqrt(centred.pow(2).mean(-1, true) + eps);
}

at::Tensor silu(const at::Tensor& x) { return x / (1 + at::exp(-x)); }

at::Tensor geluTanh(const at::Tensor& x) {
  return 0.5 * x * (1 + at::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x.pow(3))));
}

std::vector<std::pair<double, int>> ropeFrequencies(const std::vector<int64_t>& axes, double theta) {
  std::vector<std::pair<double, int>> out;
  for (size_t a = 0; a < axes.size(); ++a) {
    const int64_t d = axes[a], half = d / 2;
    for (int64_t j = 0; j < half; ++j) {
      // For d = 8 the exponents are j * (6 / 8) / 3 = 0, 0.25, 0.5, 0.75, which is 2j / d. An axis
      // of 2 has one frequency, and the formula would divide by zero there, so its exponent is set
      // to 0. The pair's second value records which coordinate of a position the frequency
      // multiplies.
      const double e = half == 1 ? 0.0 : static_cast<double>(j) * (double(d - 2) / double(d)) / double(half - 1);
      out.emplace_back(std::pow(theta, -e), static_cast<int>(a));
    }
  }
  return out;
}

at::Tensor ropePairs(const at::Tensor& x, const std::vector<std::array<double, 3>>& positions,
                     const std::vector<std::pair<double, int>>& frequencies) {
  const auto n = static_cast<int64_t>(positions.size());
  const auto half = static_cast<int64_t>(frequencies.size());
  // The middle dimension of 1 lets one angle table broadcast over the heads; x's last dimension
  // must be twice the number of frequencies.
  at::Tensor angle = at::empty({n, 1, half}, at::kDouble);
  for (int64_t s = 0; s < n; ++s)
    for (int64_t r = 0; r < half; ++r) angle[s][0][r] = frequencies[r].first * positions[s][frequencies[r].second];
  const at::Tensor even = x.slice(-1, 0, x.size(-1), 2), odd = x.slice(-1, 1, x.size(-1), 2);
  const at::Tensor c = at::cos(angle), s = at::sin(angle);
  // Stacking on a new last dimension puts each turned pair side by side, so the reshape restores
  // the even, odd, even, odd order.
  return at::stack({c * even - s * odd, s * even + c * odd}, -1).reshape(x.sizes());
}

at::Tensor attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& allowed) {
  // With 8 query heads and 2 key heads, group is 4: heads 0 to 3 read key head 0, heads 4 to 7 key
  // head 1.
  const int64_t heads = q.size(1), group = heads / k.size(1);
  std::vector<at::Tensor> outs;
  for (int64_t h = 0; h < heads; ++h) {
    at::Tensor scores = at::matmul(q.select(1, h), k.select(1, h / group).t()) / std::sqrt(double(q.size(2)));
    // Minus infinity before the softmax gives a hidden key a weight of exactly 0. A query that may
    // see no key at all gets NaN.
    if (allowed.defined()) scores = scores.masked_fill(allowed.logical_not(), -std::numeric_limits<double>::infinity());
    outs.push_back(at::matmul(at::softmax(scores, -1), v.select(1, h / group)));
  }
  return at::stack(outs, 1);
}

double relativeError(const at::Tensor& ours, const at::Tensor& reference) {
  // The largest error is set against the reference's largest value, not element by element, so
  // entries near zero do not inflate it.
  return (ours.to(at::kDouble) - reference).abs().max().item<double>() / reference.abs().max().item<double>();
}

double cosine(const at::Tensor& ours, const at::Tensor& reference) {
  const at::Tensor a = ours.to(at::kDouble).reshape({-1}), b = reference.reshape({-1});
  return (a * b).sum().item<double>() / (a.norm().item<double>() * b.norm().item<double>());
}

const std::vector<Precision>& precisions() {
  static const std::vector<Precision> all = {{core::Int8Storage::resident, at::kFloat, 1e-4, 1 - 1e-8},
                                             {core::Int8Storage::int8, at::kBFloat16, 0.05, 0.999}};
  return all;
}

void expectAgreement(const at::Tensor& ours, const at::Tensor& reference, const Precision& precision) {
  // A shape mismatch returns here, before the subtraction below could broadcast or throw; the
  // caller goes on running.
  ASSERT_EQ(ours.sizes(), reference.sizes());
  EXPECT_LT(relativeError(ours, reference), precision.relative) << precision.dtype;
  EXPECT_GT(cosine(ours, reference), precision.cosine) << precision.dtype;
}

}  // namespace fixtures::f64
