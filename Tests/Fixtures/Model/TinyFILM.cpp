/*
 * Turns the FILM tensor layout into a checkpoint of seeded random values, which write() builds and
 * saves in one call.
 */
#include "Fixtures/Model/TinyFILM.hpp"

#include <cmath>

namespace fixtures {

TinyCheckpoint TinyFILM::build() const {
  TinyCheckpoint out;
  uint64_t next = seed;
  for (const auto& tensor : filmLayout(*this)) {
    at::Tensor value = randomTensor(tensor.shape, at::kFloat, next++);
    // Weights scaled by 1/sqrt(fan-in) keep activations, and so flows, near unit size.
    if (tensor.shape.size() == 4) {
      value = value / std::sqrt(static_cast<double>(tensor.shape[1] * tensor.shape[2] * tensor.shape[3]));
    } else {
      value = value * 0.1;
    }
    // An omitted tensor has already used its seed, so leaving one out changes no other tensor's
    // values.
    if (!omit.count(tensor.name)) out.add(tensor.name, value.to(dtype));
  }
  return out;
}

std::filesystem::path TinyFILM::write(const std::filesystem::path& file) const {
  build().write(file);
  return file;
}

}  // namespace fixtures
