/*
 * Collects tensors, metadata and per-layer quantisation records in maps keyed by name, which
 * write() turns into one safetensors file. The member calls chain and may come in any order before
 * write(), and a repeated name replaces the earlier entry. Random contents depend only on the
 * shape, dtype and seed passed in, while dropTensors works on a file already written.
 */
#include "Fixtures/Model/TinyCheckpoint.hpp"

#include <ATen/CPUGeneratorImpl.h>

#include <cmath>
#include <cstring>

#include "VelmoraCore/SafeTensors.hpp"

namespace fixtures {

at::Tensor randomTensor(at::IntArrayRef shape, at::ScalarType dtype, uint64_t seed) {
  // A generator of its own leaves the global random state alone. Drawing in float32 first means
  // one seed gives the same values in each dtype, apart from rounding.
  auto generator = at::detail::createCPUGenerator(seed);
  return at::randn(shape, generator, at::TensorOptions().dtype(at::kFloat)).to(dtype);
}

TinyCheckpoint& TinyCheckpoint::add(const std::string& name, const at::Tensor& tensor) {
  tensors_[name] = core::StoredTensor(tensor);
  return *this;
}

TinyCheckpoint& TinyCheckpoint::add(const std::string& name, const at::Tensor& tensor, core::DType stored) {
  tensors_[name] = core::StoredTensor(tensor, stored);
  return *this;
}

TinyCheckpoint& TinyCheckpoint::metadata(const std::string& key, const std::string& value) {
  metadata_[key] = value;
  return *this;
}

TinyCheckpoint& TinyCheckpoint::quantRecord(const std::string& layer, const nlohmann::json& record) {
  layers_[layer] = record;
  return *this;
}

// The JSON text is stored as a one-dimensional uint8 tensor, one element per byte and no
// terminator.
TinyCheckpoint& TinyCheckpoint::comfyQuant(const std::string& layer, const std::string& jsonText) {
  auto bytes = at::empty({static_cast<int64_t>(jsonText.size())}, at::kByte);
  std::memcpy(bytes.data_ptr(), jsonText.data(), jsonText.size());
  return add(layer + ".comfy_quant", bytes);
}

TinyCheckpoint& TinyCheckpoint::dense(const std::string& layer, int64_t out, int64_t in, bool bias,
                                      at::ScalarType dtype, uint64_t seed) {
  add(layer + ".weight", randomTensor({out, in}, dtype, seed));
  // The bias takes seed + 1, so a following layer should start at seed + 2 or later to get fresh
  // numbers.
  if (bias) add(layer + ".bias", randomTensor({out}, dtype, seed + 1));
  return *this;
}

TinyCheckpoint& TinyCheckpoint::int8(const std::string& layer, int64_t out, int64_t in,
                                     std::optional<std::string> format,
                                     std::optional<int64_t> convrotGroup, bool bias, uint64_t seed) {
  // Codes have a spread of about 40, so few reach the clamp, which must come before the cast to
  // int8.
  at::Tensor codes = (randomTensor({out, in}, at::kFloat, seed) * 40).round().clamp(-128, 127).to(at::kChar);
  add(layer + ".weight", codes);
  add(layer + ".weight_scale", randomTensor({out, 1}, at::kFloat, seed + 1).abs() * 0.01 + 0.001);
  if (bias) add(layer + ".bias", randomTensor({out}, at::kFloat, seed + 2));
  // Without a format no record is written, and convrotGroup has no effect.
  if (format) {
    nlohmann::json record{{"format", *format}};
    if (convrotGroup) {
      record["convrot"] = true;
      record["convrot_groupsize"] = *convrotGroup;
    }
    quantRecord(layer, record);
  }
  return *this;
}

// An int8 ConvRot layer whose products keep their input's magnitude.
void int8Layer(TinyCheckpoint& out, const std::string& name, int64_t rows, int64_t cols, int64_t group,
               bool comfy, uint64_t& seed) {
  out.add(name + ".weight", (randomTensor({rows, cols}, at::kFloat, seed++) * 40).round().clamp(-127, 127).to(at::kChar));
  // A product sums cols terms with codes of spread 40, so it grows by about 40 * sqrt(cols);
  // dividing by that leaves a row factor of at least 0.75. For 256 columns the divisor is 640 and
  // the smallest scale about 0.00117.
  out.add(name + ".weight_scale",
          (randomTensor({rows, 1}, at::kFloat, seed++).abs() * 0.25 + 0.75) / (40 * std::sqrt(double(cols))));
  const nlohmann::json record{{"format", "int8_tensorwise"}, {"convrot", true}, {"convrot_groupsize", group}};
  // The same record goes either into a tensor beside the weight or into the file's metadata.
  if (comfy) {
    out.comfyQuant(name, record.dump());
  } else {
    out.quantRecord(name, record);
  }
}

void TinyCheckpoint::write(const std::filesystem::path& file) const {
  auto metadata = metadata_;
  // Metadata values are strings, so the records are dumped to JSON text. This replaces a value set
  // under the same key through metadata(), but only in the local copy.
  if (!layers_.empty()) metadata["_quantization_metadata"] = nlohmann::json{{"layers", layers_}}.dump();
  core::saveSafeTensors(file, tensors_, metadata);
}

void dropTensors(const std::filesystem::path& file, const std::string& prefix) {
  core::SafeTensors read = core::loadSafeTensors(file);
  std::map<std::string, core::StoredTensor> kept;
  for (auto& [name, tensor] : read.tensors) {
    // The prefix is plain text: "blocks.1" also drops "blocks.10.weight". Clones give the kept
    // tensors their own memory before the same file is written again, and passing the dtype keeps
    // the stored type.
    if (!name.starts_with(prefix)) kept.emplace(name, core::StoredTensor(tensor.array.clone(), tensor.dtype));
  }
  core::saveSafeTensors(file, kept, read.metadata);
}

}  // namespace fixtures
