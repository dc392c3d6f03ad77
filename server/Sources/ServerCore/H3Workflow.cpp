/*
 * Answers what each way of running the model needs from one fixed table, indexed by the enum value
 * held in H3Workflow. A name from a job goes through fromRawValue, or through legacy for an older
 * lane, and the resulting value then picks its row for the accessors. The sigma, adapter and DiT
 * lookups are static and return no value when a step count or file is not available, which leaves
 * the error to the caller. Enum, allCases() and rows() must list the workflows in the same order.
 */
#include "ServerCore/H3Workflow.hpp"

#include <filesystem>

#include "Support/NumberText.hpp"

namespace server {
namespace {

struct Row {
  const char* name;
  std::vector<std::string> dits;
  const char* pdd;
  bool hyperflow, takesFrames, framesOptional;
};

// rows() copies this list on its first call, and piH3RefDits() hands out the same names, so an
// edit here reaches h3, pika-h3 and pi-h3's reference list together.
const std::vector<std::string> kRef2va = {"minimax_h3_ref2va_pruned_int8_convrot.safetensors",
                                          "minimax_h3_ref2va_pruned_bf16.safetensors"};
const std::vector<std::string> kFl2va = {"minimax_h3_fl2va_pruned_int8_convrot.safetensors",
                                         "minimax_h3_fl2va_pruned_bf16.safetensors"};

// Row n belongs to the enum value n, with nothing checking the match at run time: h3 has the value
// 1 and reads the second row. A new case needs its row at the same position and a larger array
// size here and in allCases().
const std::array<Row, 10>& rows() {
  static const std::array<Row, 10> table = {{
      {"corvane-h3", {"corvane_00001-int8-convrot.safetensors", "corvane_00001.safetensors"}, nullptr, false, false, true},
      {"h3", kRef2va, H3Workflow::pddFile, false, false, false},
      {"pika-h3", kRef2va, nullptr, false, false, false},
      {"prism-h3", {}, nullptr, false, false, false},
      {"trevik-h3", {H3Workflow::trevikH3File}, nullptr, false, false, true},
      {"hyperflow-h3", {H3Workflow::hyperflowFile}, nullptr, true, false, false},
      {"hyperflow-h3-fl2va", {H3Workflow::hyperflowFL2VAFile}, nullptr, true, true, false},
      {"h3-i2v", kFl2va, H3Workflow::i2vPddFile, false, true, false},
      {"pi-h3", kFl2va, nullptr, false, true, false},
      {"h3-tiny", {H3Workflow::h3TinyFile}, nullptr, false, false, false},
  }};
  return table;
}

}  // namespace

const std::array<H3Workflow, 10>& H3Workflow::allCases() {
  static const std::array<H3Workflow, 10> cases = {corvaneH3, h3, pikaH3, prismH3, trevikH3,
                                                   hyperflowH3, hyperflowH3FL2VA, h3I2V, piH3, h3Tiny};
  return cases;
}

std::optional<H3Workflow> H3Workflow::fromRawValue(std::string_view name) {
  for (auto workflow : allCases()) {
    // A linear scan over ten names; comparing against the table keeps parsing and choiceList() in
    // step.
    if (workflow.rawValue() == name) return workflow;
  }
  return std::nullopt;
}

H3Workflow H3Workflow::legacy(const std::optional<std::string>& lane) {
  // Only a missing lane or the exact text "Corvane" picks corvaneH3; "corvane" or an empty text
  // gives h3.
  return !lane || *lane == "Corvane" ? corvaneH3 : h3;
}

const std::string& H3Workflow::choiceList() {
  static const std::string list = [] {
    std::string out;
    for (auto workflow : allCases()) {
      if (!out.empty()) out += " or ";
      out += workflow.rawValue();
    }
    return out;
  }();
  return list;
}

std::string_view H3Workflow::rawValue() const { return rows()[value_].name; }
const std::vector<std::string>& H3Workflow::dits() const { return rows()[value_].dits; }
std::optional<std::string> H3Workflow::pdd() const {
  // A null entry must become nullopt here, because building a std::string from a null pointer is
  // undefined.
  auto file = rows()[value_].pdd;
  return file ? std::optional<std::string>(file) : std::nullopt;
}
bool H3Workflow::isHyperFlow() const { return rows()[value_].hyperflow; }
bool H3Workflow::takesFrames() const { return rows()[value_].takesFrames; }
bool H3Workflow::framesOptional() const { return rows()[value_].framesOptional; }

const std::vector<std::string>& H3Workflow::piH3RefDits() { return kRef2va; }

// Each text holds one more sigma than its key, since n steps run between n + 1 levels: key 6 has
// seven values.
const std::map<int, std::string>& H3Workflow::hyperflowSigmas() {
  static const std::map<int, std::string> table = {
      {6, "1.0,0.98265594,0.91464257,0.6747557,0.38522375,0.15905532,0.0"},
      {8, "1.0,0.9939098,0.9842875,0.96606374,0.9230769,0.8349424,0.69685203,0.4687533,0.0"}};
  return table;
}

std::optional<std::string> H3Workflow::h3TinySigmas(int64_t steps) {
  if (steps < 4 || steps > 8) return std::nullopt;
  std::string out;
  for (int64_t i = 0; i <= steps; ++i) {
    // t falls evenly from 1 to 0 and the next line bends it towards 1, keeping both ends fixed.
    // For 4 steps, t = 0.75 gives 9 / 9.25 = 0.972973, 0.5 gives 0.923077 and 0.25 gives 0.8.
    double t = 1.0 - static_cast<double>(i) / static_cast<double>(steps);
    double s = 12.0 * t / (11.0 * t + 1.0);
    if (i) out += ',';
    out += support::formatFloat(static_cast<float>(s));
  }
  return out;
}

std::optional<std::string> H3Workflow::piH3Adapter(int64_t steps) {
  // The step count becomes part of the file name, so other counts are refused before a name is
  // built.
  if (steps != 2 && steps != 4) return std::nullopt;
  return "h3/pi-h3/pi_h3_" + std::to_string(steps) + "step_dwd_adapter_int8_convrot.safetensors";
}

std::optional<std::string> H3Workflow::findDiT(const std::vector<std::string>& dits,
                                               const std::optional<std::string>& models) {
  if (!models) return std::nullopt;
  for (const auto& name : dits) {
    // The error_code overload makes an unreadable path count as absent instead of throwing. An
    // empty list, as prism-h3 has, finds nothing.
    std::error_code error;
    if (std::filesystem::exists(*models + "/diffusion_models/h3/" + name, error)) return name;
  }
  return std::nullopt;
}

bool H3Workflow::hasLinkedReferences(const PromptNode& node) {
  for (const auto& [name, value] : node.inputs) {
    // rfind with position 0 tests the prefix alone. An "image_1" input holding a plain value
    // rather than a link does not count.
    if ((name.rfind("image_", 0) == 0 || name.rfind("audio_", 0) == 0) && Link::from(value)) return true;
  }
  return false;
}

}  // namespace server
