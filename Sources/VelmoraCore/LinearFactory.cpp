// The one place that decides a layer's kind from what the checkpoint stores.
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/FactoredLinear.hpp"
#include "VelmoraCore/QuantizedLayers.hpp"

#include <stdexcept>

namespace core {
namespace {

enum class Kind { factoredSvd, factoredDown, dense, nvfp4, fp8, int8 };

// Which layer the tensors under `name` make; throws the factory's load errors.
Kind kindOf(const Checkpoint& ck, const std::string& name) {
  const std::string full = ck.prefix() + name;
  // Factor pairs are looked for before the plain weight, so a name that stores both is built from
  // its factors, with svd_b ahead of down.
  if (ck.has(name + ".svd_b.weight")) return Kind::factoredSvd;
  if (ck.has(name + ".down.weight")) return Kind::factoredDown;
  switch (ck.dtype(name + ".weight")) {
    case DType::float16:
    case DType::float32:
    case DType::bfloat16:
      return Kind::dense;
    case DType::uint8: {
      // A uint8 weight could hold either format, so the quantization entry has to decide; without
      // one the load is refused.
      auto q = ck.quantization(name);
      if (q && q->format == "nvfp4") return Kind::nvfp4;
      if (q && q->format == "float8_e4m3fn") return Kind::fp8;
      throw LoadError::unsupported(full + ": uint8 weight without a float8_e4m3fn or nvfp4 config");
    }
    case DType::int8: {
      auto q = ck.quantization(name);
      // An int8 weight may come without a quantization entry; only an entry naming another format
      // is refused.
      if (q && q->format != "int8_tensorwise")
        throw LoadError::unsupported(full + ": quant format " + q->format + " not supported");
      return Kind::int8;
    }
    default:
      throw LoadError::unsupported(full + ": weight dtype " + std::string(dtypeName(ck.dtype(name + ".weight"))));
  }
}

// The stored weight's last axis, whatever its type.
int64_t columns(const Checkpoint& ck, const std::string& name) {
  const auto shape = ck.shape(name + ".weight");
  // A scalar has no last axis, and back() on an empty shape would be undefined.
  if (shape.empty()) throw LoadError::unsupported(ck.prefix() + name + ".weight: a weight without axes");
  return shape.back();
}

}  // namespace

LinearPtr Checkpoint::linear(const std::string& name, at::ScalarType dtype, Int8Storage storage,
                             bool metalH3) const {
  const auto bias = optionalTensor(name + ".bias");
  // For a factored layer, build calls this method again for each factor, so the bias lookup and
  // width check also run on names such as "x.svd_b".
  LinearPtr layer = build(name, bias, dtype, storage, metalH3);
  // A bias of another width would fail only in the first forward, as engine text naming no file.
  if (bias) requireVector(*this, name + ".bias", *bias, layer->outFeatures());
  return layer;
}

LinearPtr Checkpoint::build(const std::string& name, const std::optional<at::Tensor>& bias, at::ScalarType dtype,
                            Int8Storage storage, bool metalH3) const {
  const std::string full = prefix_ + name, described = path_ + ": " + full;
  // The low-rank plan goes first and replaces whatever the checkpoint stores for this name. A null
  // result means the plan does not list the layer, and the stored tensors decide.
  if (lowRank)
    if (auto layer = lowRank->linear(name, bias, dtype)) return layer;
  switch (kindOf(*this, name)) {
    case Kind::factoredSvd:
      // The input-side factor comes first, then the output-side one. Each goes through linear
      // under its own name, so a factor can itself be dense or quantised.
      return std::make_shared<FactoredLinear>(linear(name + ".svd_b", dtype, storage, false),
                                              linear(name + ".svd_a", dtype, storage, false), full);
    case Kind::factoredDown:
      return std::make_shared<FactoredLinear>(linear(name + ".down", dtype, storage, false),
                                              linear(name + ".up", dtype, storage, false), full);
    case Kind::dense:
      return std::make_shared<DenseLinear>(tensor(name + ".weight"), bias, dtype);
    case Kind::nvfp4: {
      const at::Tensor scale = tensor(name + ".weight_scale", {DType::float8_e4m3fn, DType::uint8});
      const at::Tensor scale2 = tensor(name + ".weight_scale_2");
      // This maker is given the tensor name without the file, so the rethrow puts the path in
      // front of its message.
      try {
        return makeNvfp4Linear(full, tensor(name + ".weight", {DType::uint8}), scale, scale2,
                               optionalTensor(name + ".pre_quant_scale"), bias, dtype);
      } catch (const LoadError& error) {
        throw LoadError::unsupported(described + ": " + error.text());
      }
    }
    case Kind::fp8:
      return makeFp8Linear(described, tensor(name + ".weight", {DType::float8_e4m3fn, DType::uint8}),
                           tensor(name + ".weight_scale"), bias, dtype);
    case Kind::int8: {
      const auto q = quantization(name);
      // Without a quantization entry the rotation group is passed as nullopt.
      return makeInt8Linear(described, tensor(name + ".weight", {DType::int8}), tensor(name + ".weight_scale"), bias,
                            q ? q->convrotGroup : std::nullopt, storage, dtype, metalH3);
    }
  }
  // Each case above returns or throws, so this is reached only if a new Kind gets no case.
  throw std::logic_error(full + ": unknown layer kind");
}

// Checks presence only, not whether the dtype or format can be loaded. A layer the low-rank plan
// lists counts even when the checkpoint has no tensors for it.
bool Checkpoint::storesLinear(const std::string& name) const {
  return has(name + ".weight") || has(name + ".svd_b.weight") || has(name + ".down.weight") ||
         (lowRank && lowRank->layers.count(name));
}

// Reads the width from the stored tensors alone, without building the layer or asking the low-rank
// plan. Nothing stored gives nullopt, while a dtype or format that kindOf refuses still throws.
std::optional<int64_t> Checkpoint::linearInFeatures(const std::string& name) const {
  if (!has(name + ".weight") && !has(name + ".svd_b.weight") && !has(name + ".down.weight")) return std::nullopt;
  switch (kindOf(*this, name)) {
    case Kind::factoredSvd:
      // The input-side factor carries the layer's input width, and it may be quantised itself,
      // hence the recursion.
      return linearInFeatures(name + ".svd_b");
    case Kind::factoredDown:
      return linearInFeatures(name + ".down");
    case Kind::nvfp4:  // two codes a byte
      // A stored row of 2048 bytes therefore means 4096 input features.
      return columns(*this, name) * 2;
    case Kind::dense:
    case Kind::fp8:
    case Kind::int8:
      return columns(*this, name);
  }
  return std::nullopt;
}

std::optional<int64_t> Checkpoint::storedInFeatures(const std::string& path, const std::string& name) {
  try {
    // Opening the file is inside the try as well, so a LoadError from there also becomes nullopt;
    // exceptions of other types pass through to the caller.
    return Checkpoint(path, "", Uncounted{}).linearInFeatures(name);
  } catch (const LoadError&) {
    return std::nullopt;  // the load itself reports it, in its stage
  }
}

}  // namespace core
