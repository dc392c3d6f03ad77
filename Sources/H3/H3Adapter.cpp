/*
 * Reads one adapter file both as a plain checkpoint and as LoRA factors, and sorts its names so
 * that replacement weights, LoRA parts and pixel-head tensors can be fetched separately.
 */
#include "H3/H3Adapter.hpp"

#include <algorithm>

#include "H3/H3Transformer.hpp"

namespace h3 {
namespace {

bool isLoRATensor(const std::string& name) {
  return name.ends_with(".lora_A.weight") || name.ends_with(".lora_B.weight") || name.ends_with(".alpha");
}

}  // namespace

H3RadivUroAdapter::H3RadivUroAdapter(const std::string& file, float strength)
    : path(file),
      tensors(file),
      lora(file, strength, H3Transformer::loraTargets(50, 2),
           [](const std::string& name) { return !isLoRATensor(name); }) {}

std::unique_ptr<H3DWDHead> H3RadivUroAdapter::dwdHead() const {
  if (!hasDWD()) return nullptr;
  return std::make_unique<H3DWDHead>(tensors);
}

std::vector<std::string> H3RadivUroAdapter::replacedLinears() const {
  std::vector<std::string> names;
  for (const std::string& name : tensors.names()) {
    if (!name.ends_with(".weight") || isLoRATensor(name) || name.rfind("dwd_", 0) == 0 ||
        name == "final_layer.norm.weight")
      continue;
    // Drops the 7 characters of ".weight": "blocks.0.mlp.fc1.weight" becomes "blocks.0.mlp.fc1",
    // the form in which layers are looked up.
    names.push_back(name.substr(0, name.size() - 7));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace h3
