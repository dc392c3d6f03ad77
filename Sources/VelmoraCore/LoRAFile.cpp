/*
 * Reads a LoRA file into scaled factor pairs per model module. The constructor sorts each tensor
 * key into an ignored key, a whole output-projection tensor, or one part of a module's down, up
 * and alpha set. The parts wait in a map of pending entries until all keys are seen, because a
 * pair can only be checked and scaled once complete. Keys that fit nothing are gathered and
 * reported together, before any pair is examined.
 */
#include "VelmoraCore/LoRAFile.hpp"
#include "VelmoraCore/ShapeText.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "VelmoraCore/SafeTensors.hpp"

namespace core {

LoRALoadError LoRALoadError::lokr(const std::string& path) {
  return {Kind::lokr, path + ": LoKr (lokr_w1/lokr_w2) is not supported yet"};
}

LoRALoadError LoRALoadError::unmatched(const std::string& path, const std::vector<std::string>& keys) {
  std::string text = path + ": " + std::to_string(keys.size()) + " keys match no model module: ";
  // At most eight keys are spelled out: ten unmatched keys give the count 10, eight names and an
  // ellipsis.
  for (size_t i = 0; i < keys.size() && i < 8; ++i) text += (i ? ", " : "") + keys[i];
  if (keys.size() > 8) text += ", ...";
  return {Kind::unmatched, text};
}

LoRALoadError LoRALoadError::malformed(const std::string& path, const std::string& message) {
  return {Kind::malformed, path + ": " + message};
}

namespace {

enum class Role { down, up, alpha };

struct Suffix {
  std::string_view text;
  Role role;
};
// No entry is the ending of another, so a key matches at most one and the order of the rows does
// not matter. The A/B and down/up spellings lead to the same two roles.
constexpr Suffix kSuffixes[] = {{".lora_A.weight", Role::down},
                                {".lora_down.weight", Role::down},
                                {".lora_B.weight", Role::up},
                                {".lora_up.weight", Role::up},
                                {".alpha", Role::alpha}};

// The parts of one module found so far; any of them may still be absent when the keys run out.
struct Pending {
  std::optional<at::Tensor> down, up;
  std::optional<at::Tensor> alpha;
};

// Removes at most one prefix, so "model.diffusion_model.blocks.0.alpha" becomes "blocks.0.alpha".
// The result is a view into the key and must not outlive it.
std::string_view stripPrefix(std::string_view key) {
  for (std::string_view prefix : {"model.diffusion_model.", "diffusion_model."})
    if (key.starts_with(prefix)) return key.substr(prefix.size());
  return key;
}

bool isExtra(std::string_view key) {
  return key == "proj_out.weight" || key == "proj_out.bias" || key == "audio_proj_out.weight" ||
         key == "audio_proj_out.bias";
}

// Turning underscores back into dots is ambiguous, since a module name may contain underscores
// itself. The flattened form of each known module is therefore stored and looked up: "a.b_c" is
// found under "a_b_c".
struct ModuleIndex {
  std::unordered_set<std::string> names;
  std::unordered_map<std::string, std::string> underscored;
  explicit ModuleIndex(const std::vector<std::string>& modules) {
    for (const auto& name : modules) {
      names.insert(name);
      std::string flat = name;
      std::replace(flat.begin(), flat.end(), '.', '_');
      underscored.emplace(flat, name);  // the earlier module keeps a shared form
    }
  }
  std::optional<std::string> find(std::string_view base) const {
    constexpr std::string_view kUnet = "lora_unet_";
    // A key with this prefix is looked up only in flattened form, other keys only by their exact
    // dotted name; neither falls back to the other.
    if (base.starts_with(kUnet)) {
      auto it = underscored.find(std::string(base.substr(kUnet.size())));
      if (it != underscored.end()) return it->second;
      return std::nullopt;
    }
    if (names.count(std::string(base))) return std::string(base);
    return std::nullopt;
  }
};

// An alpha is one number, which an integer type holds as well; factors and whole tensors are floats.
constexpr std::initializer_list<DType> kAlphaTypes{DType::float16, DType::bfloat16, DType::float32, DType::float64,
                                                   DType::int8,    DType::uint8,    DType::int16,   DType::int32,
                                                   DType::int64};

// Returns a reference into the stored tensor, so the loaded file must outlive its use.
const at::Tensor& typed(const std::string& path, const std::string& key, const StoredTensor& stored,
                        std::initializer_list<DType> allowed = kFloatTypes) {
  if (auto refusal = storedTypeRefusal(key, stored.dtype, allowed)) throw LoRALoadError::malformed(path, *refusal);
  return stored.array;
}

float alphaValue(const std::string& path, const std::string& module, const at::Tensor& alpha) {
  // Counts values rather than axes, so both a scalar and a one-element vector pass.
  if (alpha.numel() != 1)
    throw LoRALoadError::malformed(path, module + ": alpha has " + std::to_string(alpha.numel()) + " values");
  return alpha.to(at::kFloat).item<float>();
}

}  // namespace

LoRAFile::LoRAFile(const std::string& filePath, float fileStrength, const std::vector<std::string>& modules,
                   const KeyFilter& ignoring)
    : path(filePath), strength(fileStrength) {
  SafeTensors file = loadSafeTensors(filePath);
  metadata = file.metadata;
  ModuleIndex index(modules);
  std::map<std::string, Pending> pending;
  std::vector<std::string> unmatched;
  for (const auto& [key, stored] : file.tensors) {
    // Tested before the ignore filter, so a LoKr key stops the load even if the filter would have
    // skipped it.
    if (key.find(".lokr_") != std::string::npos) throw LoRALoadError::lokr(filePath);
    if (ignoring && ignoring(key)) continue;
    std::string_view stripped = stripPrefix(key);
    if (isExtra(stripped)) {
      extras[std::string(stripped)] = typed(filePath, key, stored);
      continue;
    }
    const Suffix* suffix = nullptr;
    for (const auto& s : kSuffixes)
      if (stripped.ends_with(s.text)) {
        suffix = &s;
        break;
      }
    std::optional<std::string> module;
    // What precedes the suffix is the module name: "blocks.0.lora_A.weight" looks up "blocks.0".
    if (suffix) module = index.find(stripped.substr(0, stripped.size() - suffix->text.size()));
    if (!module) {
      unmatched.push_back(key);
      continue;
    }
    Pending& entry = pending[*module];
    const at::Tensor& array = typed(filePath, key, stored, suffix->role == Role::alpha ? kAlphaTypes : kFloatTypes);
    (suffix->role == Role::down ? entry.down : suffix->role == Role::up ? entry.up : entry.alpha) = array;
  }
  // Thrown after the whole scan so the message covers every stray key, sorted to keep its order
  // stable.
  if (!unmatched.empty()) {
    std::sort(unmatched.begin(), unmatched.end());
    throw LoRALoadError::unmatched(filePath, unmatched);
  }
  for (const auto& [module, entry] : pending) {
    // Entries with neither factor hold only an alpha and are left to the loop below.
    if (!entry.down && !entry.up) continue;
    if (!entry.down || !entry.up)
      throw LoRALoadError::malformed(filePath, module + " has only one of lora_A / lora_B");
    const at::Tensor& down = *entry.down;
    const at::Tensor& up = *entry.up;
    // Down is [rank, in] and up is [out, rank], so down's rows must equal up's columns for the
    // product to exist.
    if (down.dim() != 2 || up.dim() != 2 || down.size(0) != up.size(1))
      throw LoRALoadError::malformed(filePath, module + ": lora_A " + shapeText(down.sizes()) + " and lora_B " +
                                                   shapeText(up.sizes()) + " ranks differ");
    int64_t rank = down.size(0);
    // A rank of 0 would divide by zero in the scale.
    if (rank == 0) throw LoRALoadError::malformed(filePath, module + " has rank 0");
    // A missing alpha counts as the rank, which cancels the division and leaves the scale equal to
    // the strength.
    float alpha = entry.alpha ? alphaValue(filePath, module, *entry.alpha) : static_cast<float>(rank);
    // Strength 0.5, alpha 8 and rank 16 give 0.5 * 8 / 16 = 0.25.
    factors[module] = LoRAFactor{down, up, (strength * alpha) / static_cast<float>(rank), std::nullopt};
  }
  // An alpha without factors would otherwise be dropped silently, so it is refused.
  for (const auto& [module, entry] : pending)
    if (!entry.down && !entry.up && entry.alpha)
      throw LoRALoadError::malformed(filePath, module + " has alpha but no lora_A / lora_B");
}

}  // namespace core
