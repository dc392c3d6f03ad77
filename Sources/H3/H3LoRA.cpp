/*
 * Attaches LoRA factors to the transformer's linear layers by target name, and switches or removes
 * them by tag. applyLoRAs clears the tag, checks and gathers the factors per target, then
 * attachGroup either merges them into a dense layer or adds them to a LoRALinear wrapper. Layers
 * are read and replaced through loraSlot, which resolves a name to the pointer held in a block.
 * Removal, switching and counting walk the names from loraTargets, so a layer missing from that
 * list is out of their reach.
 */
#include <cstdlib>
#include <stdexcept>

#include "H3/H3Transformer.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LoRALinear.hpp"

namespace h3 {
namespace {

constexpr const char* kAdaln = "adaln_proj.linear";

struct Target {
  bool refiner = false;
  size_t block = 0;
  std::string kind;
};

// Splits a name at its first two dots after the optional refiner prefix:
// "token_refiner.blocks.3.mlp.fc1" gives refiner true, block 3 and kind "mlp.fc1". The block's
// range and the kind are left for loraSlot to check.
Target parseTarget(const std::string& name) {
  const auto bad = [&] { return std::invalid_argument("not an H3 LoRA target: " + name); };
  Target t;
  std::string rest = name;
  if (rest.rfind("token_refiner.", 0) == 0) {
    t.refiner = true;
    rest = rest.substr(14);
  }
  const size_t a = rest.find('.');
  const size_t b = a == std::string::npos ? a : rest.find('.', a + 1);
  if (b == std::string::npos || rest.substr(0, a) != "blocks") throw bad();
  const std::string index = rest.substr(a + 1, b - a - 1);
  // Nine digits at most keep stoul from overflowing, and the digit test refuses the signs and
  // spaces stoul would accept.
  if (index.empty() || index.size() > 9 || index.find_first_not_of("0123456789") != std::string::npos) throw bad();
  t.block = static_cast<size_t>(std::stoul(index));
  t.kind = rest.substr(b + 1);
  return t;
}

// Serves the main blocks too, since loraSlot passes them here once it has dealt with the adaLN
// layer. An unknown kind gives null, which loraSlot turns into an exception.
core::LinearPtr* refinerSlot(H3Transformer::RefinerBlock& block, const std::string& kind) {
  if (kind == "attn.qkv_proj") return &block.attn.qkv;
  if (kind == "attn.out_proj") return &block.attn.out;
  if (kind == "mlp.fc1") return &block.mlp.fc1;
  if (kind == "mlp.fc2") return &block.mlp.fc2;
  return nullptr;
}

bool mergeRequested() {
  const char* v = std::getenv("VELMORA_LORA_MERGE");
  return v && std::string(v) == "1";
}

// W + Σ scale·B·A and the summed biases, in float32, back in the weight's dtype.
core::LinearPtr merged(const core::DenseLinear& layer, const std::vector<core::LoRAFactor>& factors) {
  // Summing in float32 means the weight is rounded to its own dtype once, after the last factor,
  // instead of after each one.
  at::Tensor w = layer.weight().to(at::kFloat);
  std::optional<at::Tensor> bias;
  if (layer.bias()) bias = layer.bias()->to(at::kFloat);
  for (const auto& f : factors) {
    w = w + at::matmul(f.b.to(at::kFloat), f.a.to(at::kFloat)) * f.scale;
    // The scale applies to the matrix product only; a bias is added as it is. A layer without a
    // bias starts from zeros.
    if (f.bias) bias = (bias ? *bias : at::zeros({layer.outFeatures()}, at::kFloat)) + f.bias->to(at::kFloat);
  }
  const at::ScalarType dtype = layer.weight().scalar_type();
  auto out = std::make_shared<core::DenseLinear>(w.to(dtype), bias ? std::optional(bias->to(dtype)) : std::nullopt, dtype);
  core::eval(out->weight());
  return out;
}

}  // namespace

// Lists the refiner blocks first, with four layers each, then the main blocks with five: 2 refiner
// and 10 main blocks give 58 names. Each name must be one that loraSlot resolves.
std::vector<std::string> H3Transformer::loraTargets(int blocks, int refiner) {
  static const char* const kShared[] = {"attn.qkv_proj", "attn.out_proj", "mlp.fc1", "mlp.fc2"};
  std::vector<std::string> targets;
  targets.reserve(static_cast<size_t>(4 * refiner + 5 * blocks));
  for (int i = 0; i < refiner; ++i)
    for (const char* kind : kShared) targets.push_back("token_refiner.blocks." + std::to_string(i) + "." + kind);
  for (int i = 0; i < blocks; ++i) {
    std::string prefix = "blocks." + std::to_string(i) + ".";
    for (const char* kind : kShared) targets.push_back(prefix + kind);
    targets.push_back(prefix + kAdaln);
  }
  return targets;
}

std::vector<std::string> H3Transformer::loraTargets() const {
  return loraTargets(static_cast<int>(blocks.size()), static_cast<int>(refiner.size()));
}

core::LinearPtr H3Transformer::loraLayer(const std::string& target) const {
  // The cast only reuses the lookup; the caller gets a copy of the pointer, so the slot itself is
  // not exposed.
  return const_cast<H3Transformer*>(this)->loraSlot(target);
}

void H3Transformer::setLoRALayer(const std::string& target, core::LinearPtr layer) {
  loraSlot(target) = std::move(layer);
}

// Returns a reference to the block's own pointer, so assigning to it replaces the layer in the
// tower.
core::LinearPtr& H3Transformer::loraSlot(const std::string& target) {
  const Target t = parseTarget(target);
  const auto outOfRange = [&](size_t count) {
    return std::invalid_argument("H3 LoRA target " + target + ": the tower has " + std::to_string(count) +
                                 (t.refiner ? " refiner blocks" : " blocks"));
  };
  if (t.refiner) {
    if (t.block >= refiner.size()) throw outOfRange(refiner.size());
    if (core::LinearPtr* slot = refinerSlot(refiner[t.block], t.kind)) return *slot;
    throw std::invalid_argument("not an H3 LoRA target: " + target);
  }
  if (t.block >= blocks.size()) throw outOfRange(blocks.size());
  if (t.kind == kAdaln) return blocks[t.block].adaln;
  if (core::LinearPtr* slot = refinerSlot(blocks[t.block], t.kind)) return *slot;
  throw std::invalid_argument("not an H3 LoRA target: " + target);
}

void H3Transformer::applyLoRAs(const std::vector<core::LoRAFile>& files, const std::string& tag,
                               const RebaseAdaln& rebaseAdaln) {
  // Applying a tag again replaces its group instead of adding to it. This runs before the checks
  // below, so a refused file leaves the tag without a group.
  removeLoRAGroup(tag);
  std::map<std::string, std::vector<core::LoRAFactor>> byTarget;  // sorted by name
  // Every factor is checked before the first is attached. Factors from several files for one
  // target are gathered in file order and attached in one call.
  for (const auto& file : files)
    for (const auto& [target, factor] : file.factors) {
      requireFit(file.path, target, factor);
      byTarget[target].push_back(factor);
    }
  try {
    for (auto& [target, factors] : byTarget) attachGroup(target, factors, tag, rebaseAdaln);
  } catch (...) {
    // A half-attached group would reach every later render of a cached tower.
    removeLoRAGroup(tag);
    throw;
  }
}

// A file made for a tower of other widths is refused naming it, before anything is attached or
// merged; an adaLN factor of another input width is rebased or refused in attachGroup.
void H3Transformer::requireFit(const std::string& file, const std::string& target, const core::LoRAFactor& f) {
  // The lookup also throws for a name that is no target of this tower. For a layer from 4096 to
  // 1024, a rank 16 pair has b as [1024, 16] and a as [16, 4096].
  const core::LinearPtr layer = loraLayer(target);
  const bool widths =
      f.b.size(0) == layer->outFeatures() && (target.ends_with(kAdaln) || f.a.size(1) == layer->inFeatures());
  if (!widths)
    throw core::LoRALoadError::malformed(file, target + ": LoRA is [" + std::to_string(f.b.size(0)) + ", " +
                                                   std::to_string(f.a.size(1)) + "], the layer is [" +
                                                   std::to_string(layer->outFeatures()) + ", " +
                                                   std::to_string(layer->inFeatures()) + "]");
}

void H3Transformer::attachGroup(const std::string& target, std::vector<core::LoRAFactor> factors,
                                const std::string& tag, const RebaseAdaln& rebaseAdaln) {
  core::LinearPtr layer = loraLayer(target);
  const bool adaln = target.ends_with(kAdaln);
  if (adaln)
    for (auto& f : factors) {
      // Only adaLN factors can arrive here with another input width, as requireFit has refused the
      // rest. The list was passed by value, so rebasing leaves the caller's factors alone.
      if (f.a.size(1) == layer->inFeatures()) continue;
      if (!rebaseAdaln)
        throw core::LoRALoadError::malformed(tag, target + ": adaLN LoRA is " + std::to_string(f.a.size(1)) +
                                                      " wide, the layer takes " + std::to_string(layer->inFeatures()) +
                                                      " curve coordinates, and this tower has no curve basis to "
                                                      "rebase it");
      f = rebaseAdaln(target, f);
    }
  // The "adapter" tag is never merged. A layer that is not a DenseLinear goes on to the wrapper
  // even when merging is requested.
  if (tag != "adapter" && mergeRequested())
    if (auto dense = std::dynamic_pointer_cast<core::DenseLinear>(layer)) {
      setLoRALayer(target, merged(*dense, factors));
      return;
    }
  // An existing wrapper is reused, so groups of different tags share one wrapper over the same
  // base instead of nesting.
  auto wrapper = std::dynamic_pointer_cast<core::LoRALinear>(layer);
  if (!wrapper) {
    wrapper = std::make_shared<core::LoRALinear>(layer, adaln ? at::kFloat : at::kBFloat16);
    setLoRALayer(target, wrapper);
  }
  wrapper->add(tag, factors, target);
}

void H3Transformer::removeLoRAGroup(const std::string& tag) {
  for (const std::string& target : loraTargets()) {
    auto wrapper = std::dynamic_pointer_cast<core::LoRALinear>(loraLayer(target));
    if (!wrapper) continue;
    wrapper->remove(tag);
    // Once the last group is gone the base layer goes back into its slot, and the tower no longer
    // passes through a wrapper there.
    if (wrapper->groups().empty()) setLoRALayer(target, wrapper->base());
  }
}

void H3Transformer::setLoRAGroup(const std::string& tag, bool enabled) {
  for (const std::string& target : loraTargets())
    if (auto wrapper = std::dynamic_pointer_cast<core::LoRALinear>(loraLayer(target))) wrapper->setEnabled(tag, enabled);
}

std::map<std::string, int> H3Transformer::loraGroups() const {
  std::map<std::string, int> counts;
  for (const std::string& target : loraTargets())
    if (auto wrapper = std::dynamic_pointer_cast<core::LoRALinear>(loraLayer(target))) {
      // The set counts a tag once per layer even if the wrapper holds several of its groups, so
      // each result is a number of layers.
      std::set<std::string> tags;
      for (const auto& g : wrapper->groups()) tags.insert(g.tag);
      for (const auto& t : tags) ++counts[t];
    }
  return counts;
}

}  // namespace h3
