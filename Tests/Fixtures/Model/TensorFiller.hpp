#pragma once
// Seeded tensors for tiny checkpoints, each with a fresh seed, scaled so that activations stay
// near unit size.
#include <cmath>
#include <string>

#include "Fixtures/Model/TinyCheckpoint.hpp"

namespace fixtures {

class TensorFiller {
 public:
  TensorFiller(TinyCheckpoint& tiny, at::ScalarType dtype, uint64_t seed)
      : tiny_(tiny), dtype_(dtype), seed_(seed) {}

  at::Tensor make(at::IntArrayRef shape, double scale, double offset = 0) {
    return (randomTensor(shape, at::kFloat, seed_++) * scale + offset).to(dtype_);
  }
  at::Tensor random(const std::string& name, at::IntArrayRef shape, double scale, double offset = 0) {
    auto t = make(shape, scale, offset);
    tiny_.add(name, t);
    return t;
  }
  // name.weight [out, in] scaled by 1/sqrt(in), name.bias [out].
  void linear(const std::string& name, int64_t out, int64_t in, bool bias = true) {
    random(name + ".weight", {out, in}, 1.0 / std::sqrt(static_cast<double>(in)));
    if (bias) random(name + ".bias", {out}, 0.1);
  }
  // name.weight [out, in, k...] scaled by 1/sqrt(fan in), name.bias [out].
  void conv(const std::string& name, at::IntArrayRef shape, bool bias = true) {
    double fan = 1;
    for (size_t i = 1; i < shape.size(); ++i) fan *= static_cast<double>(shape[i]);
    random(name + ".weight", shape, 1.0 / std::sqrt(fan));
    if (bias) random(name + ".bias", {shape[0]}, 0.1);
  }
  void norm(const std::string& name, int64_t width, bool bias = true) {
    random(name + ".weight", {width}, 0.1, 1.0);
    if (bias) random(name + ".bias", {width}, 0.1);
  }
  TinyCheckpoint& tiny() { return tiny_; }

 private:
  TinyCheckpoint& tiny_;
  at::ScalarType dtype_;
  uint64_t seed_;
};

}  // namespace fixtures
