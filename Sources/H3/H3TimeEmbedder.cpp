/*
 * Turns times into embedding rows through a sinusoid and two linear layers, and separately moves a
 * sigma from one timestep shift to another. The loader takes the sinusoid width from the input
 * layer's weight, so load must run before the call operator. Both layers work in float32 whichever
 * way they were loaded.
 */
#include "H3/H3TimeEmbedder.hpp"

#include <cmath>

#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/LoadError.hpp"

namespace h3 {
namespace {

core::LinearPtr rounded(const core::Checkpoint& checkpoint, const std::string& name, at::ScalarType type) {
  // The trip through the narrower type keeps its rounding in the values, while the layer still
  // computes in float32.
  at::Tensor weight = checkpoint.tensor(name + ".weight").to(type).to(at::kFloat);
  std::optional<at::Tensor> bias;
  if (auto b = checkpoint.optionalTensor(name + ".bias")) {
    core::requireVector(checkpoint, name + ".bias", *b, weight.size(0));
    bias = b->to(type).to(at::kFloat);
  }
  return std::make_shared<core::DenseLinear>(weight, bias, at::kFloat);
}

}  // namespace

H3TimeEmbedder H3TimeEmbedder::load(const core::Checkpoint& checkpoint, const std::string& name,
                                    core::Int8Storage storage, std::optional<at::ScalarType> rounding) {
  H3TimeEmbedder e;
  if (rounding) {
    e.projIn = rounded(checkpoint, name + ".proj_in", *rounding);
    e.projOut = rounded(checkpoint, name + ".proj_out", *rounding);
  } else {
    e.projIn = checkpoint.linear(name + ".proj_in", at::kFloat, storage, false);
    e.projOut = checkpoint.linear(name + ".proj_out", at::kFloat, storage, false);
  }
  // The width comes from the checkpoint, so no separate setting has to agree with it.
  e.freqDim = e.projIn->inFeatures();
  // The sinusoid has cos and sin halves: an odd width would leave proj_in a column short.
  if (e.freqDim % 2 != 0 || e.freqDim == 0) {
    throw core::LoadError::unsupported(checkpoint.prefix() + name + ".proj_in.weight: reads " +
                                       std::to_string(e.freqDim) + ", expected an even sinusoid width (cos and sin halves)");
  }
  return e;
}

at::Tensor H3TimeEmbedder::operator()(const at::Tensor& times) const {
  int64_t half = freqDim / 2;
  auto freq = at::empty({1, half}, at::kFloat);
  // Frequencies fall geometrically as 10000^(-i / half): for half = 4 they are 1, 0.1, 0.01 and
  // 0.001.
  for (int64_t i = 0; i < half; ++i)
    freq.data_ptr<float>()[i] =
        std::exp(static_cast<float>(i) * -9.2103405f / static_cast<float>(half));
  at::Tensor a = times.to(at::kFloat).reshape({-1, 1}) * freq;
  // The cos half must come first, since proj_in's columns are tied to this order.
  at::Tensor emb = at::cat({at::cos(a), at::sin(a)}, -1);
  at::Tensor h = (*projIn)(emb);
  h = h * at::sigmoid(h);
  return (*projOut)(h);
}

float H3Schedule::timeShift(float x, float a, float b) {
  // Solves the shift formula for its input. With x = 0.75, a = 3 and b = 5, y is 0.5 and the
  // result is about 0.833.
  float y = x / (a + x * (1 - a));
  return b * y / ((b - 1) * y + 1);
}

}  // namespace h3
