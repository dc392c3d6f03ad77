// The one place that decides a layer's kind from what the checkpoint stores.
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/FactoredLinear.hpp"
#include "VelmoraCore/QuantizedLayers.hpp"

namespace core {

LinearPtr Checkpoint::linear(const std::string& name, at::ScalarType dtype, Int8Storage storage,
                             bool metalH3) const {
  const std::string full = prefix_ + name;
  auto bias = optionalTensor(name + ".bias");
  if (lowRank)
    if (auto layer = lowRank->linear(name, bias, dtype)) return layer;
  if (has(name + ".svd_b.weight"))
    return std::make_shared<FactoredLinear>(linear(name + ".svd_b", dtype, storage, false),
                                            linear(name + ".svd_a", dtype, storage, false), full);
  if (has(name + ".down.weight"))
    return std::make_shared<FactoredLinear>(linear(name + ".down", dtype, storage, false),
                                            linear(name + ".up", dtype, storage, false), full);
  at::Tensor w = tensor(name + ".weight");
  switch (this->dtype(name + ".weight")) {
    case DType::float16:
    case DType::float32:
    case DType::bfloat16:
      return std::make_shared<DenseLinear>(w, bias, dtype);
    case DType::uint8: {
      auto q = quantization(name);
      const std::string noConfig = full + ": uint8 weight without a float8_e4m3fn or nvfp4 config";
      if (!q) throw LoadError::unsupported(noConfig);
      if (q->format == "nvfp4") {
        at::Tensor scale = tensor(name + ".weight_scale");
        at::Tensor scale2 = tensor(name + ".weight_scale_2");
        auto preScale = optionalTensor(name + ".pre_quant_scale");
        return makeNvfp4Linear(full, w, scale, scale2, preScale, bias, dtype);
      }
      if (q->format == "float8_e4m3fn") return makeFp8Linear(full, w, tensor(name + ".weight_scale"), bias, dtype);
      throw LoadError::unsupported(noConfig);
    }
    case DType::int8: {
      auto q = quantization(name);
      if (q && q->format != "int8_tensorwise")
        throw LoadError::unsupported(full + ": quant format " + q->format + " not supported");
      return makeInt8Linear(full, w, tensor(name + ".weight_scale"), bias,
                            q ? q->convrotGroup : std::nullopt, storage, dtype, metalH3);
    }
    default:
      throw LoadError::unsupported(full + ": weight dtype " + std::string(dtypeName(this->dtype(name + ".weight"))));
  }
}

}  // namespace core
