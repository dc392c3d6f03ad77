#pragma once
// A model's weights: one safetensors file or a directory of shards, looked up by name under a
// prefix, with the per-layer quantisation records the checkpoint carries. Tensors stay mapped
// and unread until used; the factory `linear` decides every layer's kind.
#include <ATen/ATen.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VelmoraCore/Int8Storage.hpp"
#include "VelmoraCore/LinearLayer.hpp"
#include "VelmoraCore/LoadError.hpp"
#include "VelmoraCore/LowRankPlan.hpp"
#include "VelmoraCore/StoredTensor.hpp"

namespace core {

class Checkpoint {
 public:
  using LoadError = core::LoadError;

  struct LayerQuant {
    std::string format;               // "int8_tensorwise", "float8_e4m3fn", "nvfp4", or empty
    std::optional<int64_t> convrotGroup;  // the rotation group when the layer was rotated
    bool operator==(const LayerQuant&) const = default;
  };

  // Opens the file, or every ".safetensors" file of the directory in name order; an earlier
  // shard's tensor or metadata value wins, a later shard's quantisation record wins.
  explicit Checkpoint(std::string path, std::string prefix = "");
  // Checkpoints opened by this process so far, failed opens included: how tests see that a
  // cached model was reused rather than read again.
  static int64_t openCount();
  // The stored shape of the tensor `name` (a full name) in the file or shard folder at `path`,
  // read from the headers alone, so that files can be checked against each other before any
  // loads (not counted as an open); nothing when no shard holds it.
  static std::optional<std::vector<int64_t>> storedShape(const std::string& path, const std::string& name);
  // The input width of the linear layer stored under `name` in the file or shard folder at
  // `path`, whatever its kind, from the stored shapes and quantisation records alone (not counted
  // as an open); nothing when the file holds no such layer or one the factory would refuse.
  // The length of the one-axis tensor `name` (a norm's width), read as storedShape reads it;
  // nothing when no shard holds it or it has more axes.
  static std::optional<int64_t> storedLength(const std::string& path, const std::string& name);
  static std::optional<int64_t> storedInFeatures(const std::string& path, const std::string& name);

  const std::string& path() const { return path_; }
  const std::string& prefix() const { return prefix_; }
  // Full stored names, prefix included.
  const std::map<std::string, StoredTensor>& arrays() const { return arrays_; }
  const std::map<std::string, LayerQuant>& quant() const { return quant_; }
  const std::map<std::string, std::string>& metadata() const { return metadata_; }

  // Consulted by `linear`; absent after construction.
  std::optional<LowRankPlan> lowRank;

  // Same path, prefix and metadata, every key of `arrays` and `quant` mapped; tensors shared.
  Checkpoint rekeyed(const std::function<std::string(const std::string&)>& map) const;

  // Names are relative to the prefix: the key is prefix + name.
  bool has(const std::string& name) const;
  std::vector<std::string> names() const;
  // The types a float tensor (a weight, a norm, a scale, a table) may be stored in.
  static constexpr std::initializer_list<DType> kFloatTypes = core::kFloatTypes;

  // Throws LoadError missing with prefix + name, and LoadError unsupported naming the file and
  // the tensor when it is stored in a type outside `allowed`: integer or boolean data where a
  // float belongs would otherwise be read as numbers.
  at::Tensor tensor(const std::string& name, std::initializer_list<DType> allowed = kFloatTypes) const;
  std::optional<at::Tensor> optionalTensor(const std::string& name,
                                           std::initializer_list<DType> allowed = kFloatTypes) const;
  // The stored shape, whatever the type; throws LoadError missing.
  std::vector<int64_t> shape(const std::string& name) const;

  // Runs `build`, a loader taking its tensors from this checkpoint: an error of the array engine
  // there (a stored shape the loader's arithmetic cannot take) leaves as LoadError unsupported
  // naming the file and the tensor the loader took last, instead of bare engine text.
  template <typename Build>
  decltype(auto) loading(Build&& build) const {
    try {
      return std::forward<Build>(build)();
    } catch (...) {
      rethrowLoading();
    }
  }
  // The stored element type; throws LoadError missing.
  DType storedDType(const std::string& name) const;
  // The type as the array library reads it (float8 as uint8); throws LoadError missing.
  DType dtype(const std::string& name) const;

  // The "_quantization_metadata" record, else the ".comfy_quant" tensor's record.
  std::optional<LayerQuant> quantization(const std::string& layer) const;
  std::optional<LayerQuant> comfyQuant(const std::string& layer) const;

  // Drops every tensor whose key starts with prefix + name (a plain string prefix).
  void forget(const std::string& name);
  // Drops every tensor; metadata, quant and lowRank stay.
  void release();
  // Reads every tensor's pages, `batch` tensors at a time in name order; returns their bytes.
  int64_t materializeAll(int64_t batch = 64);

  // The factory: builds the layer stored under name (see LinearFactory.cpp for the probes).
  LinearPtr linear(const std::string& name, at::ScalarType dtype,
                   Int8Storage storage = Int8Storage::resident, bool metalH3 = false) const;
  // Whether `linear` finds a layer under name: a weight, stored factors or the low-rank plan.
  bool storesLinear(const std::string& name) const;
  // The input width of the layer `linear` would build under name, read off the stored shapes;
  // nothing when no weight is stored under name. Throws the factory's load errors.
  std::optional<int64_t> linearInFeatures(const std::string& name) const;

 private:
  Checkpoint() = default;
  struct Uncounted {};
  Checkpoint(std::string path, std::string prefix, Uncounted);
  void readShards();
  const StoredTensor& stored(const std::string& name) const;
  // The layer `linear` makes, its bias not yet held to its width.
  LinearPtr build(const std::string& name, const std::optional<at::Tensor>& bias, at::ScalarType dtype,
                  Int8Storage storage, bool metalH3) const;
  const at::Tensor& checked(const std::string& key, const StoredTensor& t, std::initializer_list<DType> allowed) const;
  [[noreturn]] void rethrowLoading() const;
  std::string path_;
  std::string prefix_;
  std::map<std::string, StoredTensor> arrays_;
  std::map<std::string, LayerQuant> quant_;
  std::map<std::string, std::string> metadata_;
  mutable std::string lastRead_;  // the key of the tensor handed out last
};

}  // namespace core
