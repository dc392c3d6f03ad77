#pragma once
// A text-encoder dump folder, read only: "te.safetensors" (arrays on the host, loaded at once)
// and "te.json" (the run's token sequence and settings, read on first use). Its members are
// named after the image and level they belong to ("img0_merged", "img1_deepstack2").
#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/Ideogram4/Ideogram4Parity.hpp"

namespace velmora {

class TextEncoderDump {
 public:
  explicit TextEncoderDump(std::string directory);

  const Ideogram4Parity::Arrays& arrays() const { return arrays_; }
  bool has(const std::string& name) const { return arrays_.count(name) != 0; }
  // The named array, else an error naming it.
  const at::Tensor& array(const std::string& name) const;

  // te.json; its top level must be an object.
  const nlohmann::json& description() const;
  // A member of te.json that must be a list, else an error naming it.
  const nlohmann::json& list(const std::string& key) const;

  // "img" + i + "_" + what.
  static std::string image(int64_t i, const std::string& what);

 private:
  std::string directory_;
  Ideogram4Parity::Arrays arrays_;
  mutable std::optional<nlohmann::json> description_;
};

}  // namespace velmora
