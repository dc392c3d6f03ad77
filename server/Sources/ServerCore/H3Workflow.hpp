#pragma once
// The ways the server runs the H3 video model: DiT files, PDD heads, sigma schedules and
// whether a workflow renders from first and last frames.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ServerCore/Prompt.hpp"

namespace server {

class H3Workflow {
 public:
  enum Case { corvaneH3, h3, pikaH3, prismH3, trevikH3, hyperflowH3, hyperflowH3FL2VA, h3I2V, piH3, h3Tiny };

  constexpr H3Workflow(Case value) : value_(value) {}
  constexpr Case value() const { return value_; }
  friend constexpr bool operator==(H3Workflow a, H3Workflow b) { return a.value_ == b.value_; }

  static const std::array<H3Workflow, 10>& allCases();
  // Exact, case-sensitive names only.
  static std::optional<H3Workflow> fromRawValue(std::string_view name);
  // For jobs that name an older lane: corvane-h3 for none or exactly "Corvane", else h3.
  static H3Workflow legacy(const std::optional<std::string>& lane);
  // "corvane-h3 or h3 or ... or h3-tiny".
  static const std::string& choiceList();

  std::string_view rawValue() const;
  // DiT files below diffusion_models/h3/, in order of preference.
  const std::vector<std::string>& dits() const;
  // PDD head file below pdd_acc/.
  std::optional<std::string> pdd() const;
  bool isHyperFlow() const;
  bool takesFrames() const;
  bool framesOptional() const;

  static constexpr const char* trevikH3File = "TrevikH3-V1.safetensors";
  static constexpr const char* hyperflowFile =
      "hyperflow/minimax_h3_ref2va_hyperflow_flash_int8_convrot_comfy.safetensors";
  static constexpr const char* hyperflowFL2VAFile =
      "hyperflow/minimax_h3_fl2va_hyperflow_flash_int8_convrot_comfy.safetensors";
  static constexpr const char* h3TinyFile = "h3-tiny/minimax_h3_tiny_17b_fewstep_ref2va_int8_convrot.safetensors";
  static constexpr const char* pddFile = "minimax_h3_ref2va_pdd_acc_8step_comfyui.safetensors";
  static constexpr const char* i2vPddFile = "minimax_h3_fl2va_pdd_acc_8step_comfyui.safetensors";
  static const std::vector<std::string>& piH3RefDits();

  static constexpr const char* pikaSigmas = "1.0,0.972973,0.923077,0.8,0.571429,0.333333,0.0";
  static constexpr const char* prismSigmas =
      "1.0,0.9898054,0.96860987,0.93271464,0.871939,0.7635054,0.563135,0.23529413,0.0";
  // Keys 6 and 8 only.
  static const std::map<int, std::string>& hyperflowSigmas();
  // n + 1 float texts from 1.0 to 0.0 for 4 to 8 steps.
  static std::optional<std::string> h3TinySigmas(int64_t steps);
  // Below loras/: "h3/pi-h3/pi_h3_<n>step_dwd_adapter_int8_convrot.safetensors" for 2 and 4.
  static std::optional<std::string> piH3Adapter(int64_t steps);

  // The first name of `dits` present under <models>/diffusion_models/h3/.
  static std::optional<std::string> findDiT(const std::vector<std::string>& dits,
                                            const std::optional<std::string>& models);
  // Any "image_" or "audio_" input of the node holds a link.
  static bool hasLinkedReferences(const PromptNode& node);

 private:
  Case value_;
};

}  // namespace server
