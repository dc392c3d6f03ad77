// Stand-ins until the quantised layer kinds land; each is replaced by its layer's own file.
#include "VelmoraCore/LoadError.hpp"
#include "VelmoraCore/QuantizedLayers.hpp"

namespace core {

// The tensor arguments stay unnamed because nothing reads them: the call ends in a LoadError whose
// message starts with the layer name, so the failing layer can be found in the checkpoint.
LinearPtr makeInt8Linear(const std::string& name, const at::Tensor&, const at::Tensor&,
                         const std::optional<at::Tensor>&, std::optional<int64_t>, Int8Storage,
                         at::ScalarType, bool) {
  throw LoadError::unsupported(name + ": int8_tensorwise layers are not built yet");
}

// Throws instead of returning null, so loading stops here rather than at the first use of a
// missing layer.
LinearPtr makeFp8Linear(const std::string& name, const at::Tensor&, const at::Tensor&,
                        const std::optional<at::Tensor>&, at::ScalarType) {
  throw LoadError::unsupported(name + ": float8_e4m3fn layers are not built yet");
}

LinearPtr makeNvfp4Linear(const std::string& name, const at::Tensor&, const at::Tensor&, const at::Tensor&,
                          const std::optional<at::Tensor>&, const std::optional<at::Tensor>&,
                          at::ScalarType) {
  throw LoadError::unsupported(name + ": nvfp4 layers are not built yet");
}

}  // namespace core
