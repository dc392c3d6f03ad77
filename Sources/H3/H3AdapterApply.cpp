/*
 * Installs an adapter into a tower and takes it out again. Layer names are resolved to the tower's
 * own pointers, which are swapped while the previous layers are kept in adapterOriginals.
 * Replacements go in first and LoRAs on top; removal runs the other way round.
 */
#include <stdexcept>

#include "H3/H3Adapter.hpp"
#include "H3/H3Transformer.hpp"
#include "H3/H3VideoDecoder.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace h3 {
namespace {

std::string widths(const core::LinearLayer& layer) {
  return "[" + std::to_string(layer.outFeatures()) + ", " + std::to_string(layer.inFeatures()) + "]";
}

}  // namespace

// Splits the name at its dots, dropping empty pieces, and reads the second piece:
// "blocks.7.adaln_proj.linear" gives 7.
int64_t H3Transformer::blockIndex(const std::string& name) const {
  std::vector<std::string> parts;
  for (size_t start = 0; start <= name.size();) {
    const size_t dot = std::min(name.find('.', start), name.size());
    if (dot > start) parts.push_back(name.substr(start, dot - start));
    start = dot + 1;
  }
  const auto bad = [&] { return std::invalid_argument("not a layer of an H3 main block: " + name); };
  if (parts.size() < 3 || parts[0] != "blocks") throw bad();
  const std::string& index = parts[1];
  const size_t digits = (index[0] == '+' || index[0] == '-') ? 1 : 0;
  // Ten characters at most keep std::stoll from overflowing. A sign is let through here, so "-1"
  // parses and is then refused by the range check.
  if (digits == index.size() || index.size() > 10 || index.find_first_not_of("0123456789", digits) != std::string::npos)
    throw bad();
  const int64_t i = std::stoll(index);
  if (i < 0 || i >= static_cast<int64_t>(blocks.size())) throw bad();
  return i;
}

// Returns a reference to the tower's own pointer, so that setAdapterSlot can overwrite it in
// place.
core::LinearPtr& H3Transformer::adapterPlace(const std::string& name) {
  if (name == "final_layer.adaln_proj.linear") return finalAdaln;
  if (name == "final_layer.video_out") return videoOut;
  if (name == "final_layer.audio_out") {
    if (!audioOut) throw std::invalid_argument("final_layer.audio_out: this tower has no audio head");
    return audioOut;
  }
  if (name.ends_with(".adaln_proj.linear")) return blocks[static_cast<size_t>(blockIndex(name))].adaln;
  auto [index, suffix] = blockLinear(name);
  if (index >= static_cast<int64_t>(blocks.size()))
    throw std::invalid_argument("H3 layer " + name + ": the tower has " + std::to_string(blocks.size()) + " blocks");
  Block& b = blocks[static_cast<size_t>(index)];
  if (suffix == "attn.qkv_proj") return b.attn.qkv;
  if (suffix == "attn.out_proj") return b.attn.out;
  if (suffix == "mlp.fc1") return b.mlp.fc1;
  // The remaining suffix is taken to be mlp.fc2, so this relies on blockLinear yielding no others.
  return b.mlp.fc2;
}

// The cast only reuses the lookup; the pointer is copied out and the tower is not changed.
core::LinearPtr H3Transformer::adapterSlot(const std::string& name) const {
  return const_cast<H3Transformer*>(this)->adapterPlace(name);
}

core::LinearPtr H3Transformer::setAdapterSlot(const std::string& name, core::LinearPtr layer) {
  core::LinearPtr& place = adapterPlace(name);
  core::LinearPtr old = place;
  place = std::move(layer);
  return old;
}

void H3Transformer::applyAdapter(const H3RadivUroAdapter& adapter, core::Int8Storage storage) {
  // An earlier adapter has to go first, or its layers would be recorded below as the originals.
  removeAdapter();
  // The record exists before the first swap, so if a later name throws, removeAdapter can still
  // put back the layers replaced so far.
  adapterOriginals = std::make_shared<AdapterOriginals>();
  const core::Checkpoint& file = adapter.tensors;
  for (const std::string& name : adapter.replacedLinears()) {
    core::LinearPtr current;
    try {
      current = adapterSlot(name);
    } catch (const std::invalid_argument& e) {
      // Adapter files are downloads: a name no slot can hold is refused, not guessed at.
      throw core::LoadError::unsupported(adapter.path + ": " + name + " names no layer of this tower (" + e.what() + ")");
    }
    // adaLN projections and final-layer weights are loaded in float32, the other layers in
    // bfloat16.
    const bool wide = name.ends_with("adaln_proj.linear") || name.rfind("final_layer.", 0) == 0;
    core::LinearPtr layer = file.linear(name, wide ? at::kFloat : at::kBFloat16, storage, !wide);
    const auto oldDense = std::dynamic_pointer_cast<core::DenseLinear>(current);
    // A replacement without a bias keeps the bias of the layer it replaces, converted to the new
    // weight's type. That needs a dense replacement to rebuild.
    if (!file.has(name + ".bias") && oldDense && oldDense->bias()) {
      const auto newDense = std::dynamic_pointer_cast<core::DenseLinear>(layer);
      if (!newDense)
        throw core::LoadError::unsupported(adapter.path + ": " + name +
                                           " replaces a biased layer with a quantized one and no bias");
      const at::ScalarType dtype = newDense->weight().scalar_type();
      layer = std::make_shared<core::DenseLinear>(newDense->weight(), oldDense->bias()->to(dtype), dtype);
    }
    H3VideoDecoder::materialize(*layer);
    // Checked before the swap, so a layer of the wrong size is never installed.
    if (layer->inFeatures() != current->inFeatures() || layer->outFeatures() != current->outFeatures())
      throw core::LoadError::unsupported(adapter.path + ": " + name + " is " + widths(*layer) + ", the model's is " +
                                         widths(*current));
    adapterOriginals->linears[name] = setAdapterSlot(name, layer);
  }
  if (auto norm = file.optionalTensor("final_layer.norm.weight")) {
    adapterOriginals->finalNorm = finalNorm;
    finalNorm = norm->to(at::kBFloat16);
    core::eval(finalNorm);
  }
  // Applied after the swaps so that the deltas land on the replacement layers. The group name must
  // match the one removeAdapter passes.
  applyLoRAs({adapter.lora}, "adapter");
}

void H3Transformer::removeAdapter() {
  // The LoRAs leave while the layers they were applied to are still in place; only then do the
  // originals return.
  removeLoRAGroup("adapter");
  if (!adapterOriginals) return;
  for (const auto& [name, layer] : adapterOriginals->linears) setAdapterSlot(name, layer);
  if (adapterOriginals->finalNorm) finalNorm = *adapterOriginals->finalNorm;
  adapterOriginals.reset();
}

}  // namespace h3
