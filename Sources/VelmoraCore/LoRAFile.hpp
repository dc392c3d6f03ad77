#pragma once
// LoRA files: low-rank factor pairs keyed onto a model's linear layers by module name, each
// with its scale (strength × alpha ÷ rank).
#include <ATen/ATen.h>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace core {

struct LoRAFactor {
  at::Tensor a;  // down factor [rank, inFeatures]
  at::Tensor b;  // up factor [outFeatures, rank]
  float scale = 1.0f;
  std::optional<at::Tensor> bias;  // [outFeatures]; files never carry one
  int64_t rank() const { return a.size(0); }
};

class LoRALoadError : public std::runtime_error {
 public:
  enum class Kind { lokr, unmatched, malformed };
  static LoRALoadError lokr(const std::string& path);
  static LoRALoadError unmatched(const std::string& path, const std::vector<std::string>& keys);
  static LoRALoadError malformed(const std::string& path, const std::string& message);
  Kind kind() const { return kind_; }

 private:
  LoRALoadError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

struct LoRAFile {
  using LoadError = LoRALoadError;
  using KeyFilter = std::function<bool(const std::string&)>;

  std::string path;
  float strength = 1.0f;
  std::map<std::string, LoRAFactor> factors;
  std::map<std::string, at::Tensor> extras;  // whole output-projection tensors by stripped key
  std::map<std::string, std::string> metadata;

  // `modules` are the model's dotted linear-layer names; keys for which `ignoring` holds are
  // passed over. Throws LoRALoadError or the safetensors reader's error.
  LoRAFile(const std::string& path, float strength, const std::vector<std::string>& modules,
           const KeyFilter& ignoring = {});
};

// "[4, 64]"
std::string shapeText(at::IntArrayRef shape);

}  // namespace core
