#pragma once
// A sinusoidal time embedder: cos/sin features of the time, then proj_in, SiLU, proj_out.
#include <ATen/ATen.h>

#include <optional>
#include <string>

#include "VelmoraCore/Checkpoint.hpp"

namespace h3 {

struct H3TimeEmbedder {
  core::LinearPtr projIn, projOut;
  int64_t freqDim = 0;

  // N + ".proj_in" and N + ".proj_out": through the layer factory in float32, or, with a
  // rounding type, as dense float32 layers of weights rounded through that type.
  static H3TimeEmbedder load(const core::Checkpoint& checkpoint, const std::string& name,
                             core::Int8Storage storage, std::optional<at::ScalarType> rounding);

  // times [N] -> [N, out] float32.
  at::Tensor operator()(const at::Tensor& times) const;
};

struct H3Schedule {
  // Undoes a timestep shift by a, then applies one by b.
  static float timeShift(float x, float a, float b);
};

}  // namespace h3
