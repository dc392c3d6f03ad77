#pragma once
// The downloadable model files, where each lives below the models root, and the start-up
// presets that choose which to fetch.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

struct ModelFile {
  enum class Kind { dit, support, pdd, pan2, adapter };

  std::string id;
  std::string label;
  Kind kind = Kind::support;
  std::string repo;  // owner/name on the model hub
  std::string path;  // inside the repository
  std::string dest;  // below the models root
  int64_t bytes = 0;

  static constexpr std::string_view kHubBase = "https://huggingface.co/";

  // base + repo + "/resolve/main/" + path; `base` ends with "/".
  std::string url(std::string_view base = kHubBase) const;
  // The last path component of dest.
  std::string ditName() const;

  static std::string_view kindName(Kind kind);
  static std::optional<Kind> kindNamed(std::string_view name);

  friend bool operator==(const ModelFile&, const ModelFile&) = default;
};

struct ModelCatalog {
  static const std::vector<ModelFile>& support();
  static const ModelFile& olderTextEncoder();
  static const ModelFile& poseControl();
  static const std::vector<ModelFile>& dits();
  static const std::vector<ModelFile>& pdd();
  static const std::vector<ModelFile>& adapters();
  static const std::vector<ModelFile>& pan2();
  // All 23 files in table order.
  static const std::vector<ModelFile>& all();
  // The dits whose id begins with "stock-".
  static const std::vector<ModelFile>& stock();

  static constexpr const char* defaultDiT = "corvane_00001-int8-convrot.safetensors";
  static constexpr const char* textEncoderNvfp4 = "qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors";
  static constexpr const char* textEncoderInt8 = "qwen3vl_32b_minimax_h3_int8_convrot.safetensors";
  static constexpr const char* poseControlFile = "minimax_h3_fun_controlnet_union_2.0_pruned_int8_convrot.safetensors";

  // The files of a --download-models value, each once, in order of first appearance; none when
  // any piece is not a known preset.
  static std::optional<std::vector<ModelFile>> startup(std::string_view value);
};

}  // namespace server
