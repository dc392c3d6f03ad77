#pragma once
// Writes small synthetic checkpoints in the real tensor layout: named tensors, metadata, the
// "_quantization_metadata" records and ".comfy_quant" tensors, and whole linear layers
// (float, int8 with row scales) filled with seeded random values.
#include <ATen/ATen.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "VelmoraCore/StoredTensor.hpp"

namespace fixtures {

// Seeded normal values of the given shape, converted to dtype.
at::Tensor randomTensor(at::IntArrayRef shape, at::ScalarType dtype = at::kFloat, uint64_t seed = 1);

class TinyCheckpoint {
 public:
  TinyCheckpoint& add(const std::string& name, const at::Tensor& tensor);
  TinyCheckpoint& add(const std::string& name, const at::Tensor& tensor, core::DType stored);
  TinyCheckpoint& metadata(const std::string& key, const std::string& value);
  // One member of "_quantization_metadata"'s "layers" object.
  TinyCheckpoint& quantRecord(const std::string& layer, const nlohmann::json& record);
  // The record as a uint8 tensor `layer`.comfy_quant holding the JSON text.
  TinyCheckpoint& comfyQuant(const std::string& layer, const std::string& jsonText);

  // `layer`.weight [out, in] (and `layer`.bias [out]) of random values.
  TinyCheckpoint& dense(const std::string& layer, int64_t out, int64_t in, bool bias = true,
                        at::ScalarType dtype = at::kFloat, uint64_t seed = 1);
  // `layer`.weight int8 [out, in] and `layer`.weight_scale float32 [out, 1]; with a format, a
  // "_quantization_metadata" record (convrot when a group is given).
  TinyCheckpoint& int8(const std::string& layer, int64_t out, int64_t in,
                       std::optional<std::string> format = "int8_tensorwise",
                       std::optional<int64_t> convrotGroup = std::nullopt, bool bias = false,
                       uint64_t seed = 1);

  const std::map<std::string, core::StoredTensor>& tensors() const { return tensors_; }
  void write(const std::filesystem::path& file) const;

 private:
  std::map<std::string, core::StoredTensor> tensors_;
  std::map<std::string, std::string> metadata_;
  nlohmann::json layers_ = nlohmann::json::object();
};

// Rewrites a safetensors file without the tensors whose names start with `prefix` (its metadata
// kept): a checkpoint with a gap, as a damaged download or a bad conversion leaves one.
void dropTensors(const std::filesystem::path& file, const std::string& prefix);

// An int8 ConvRot layer (group `group`) whose products keep their input's magnitude; its record
// goes into the metadata, or into a ".comfy_quant" tensor when `comfy` is set.
void int8Layer(TinyCheckpoint& out, const std::string& name, int64_t rows, int64_t cols, int64_t group,
               bool comfy, uint64_t& seed);

}  // namespace fixtures
