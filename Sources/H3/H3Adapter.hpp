#pragma once
// An adapter checkpoint: full replacement weights for some linear layers, an optional final
// norm weight, LoRA deltas on the LoRA targets and optionally a DWD pixel head, all in one
// file. H3Transformer::applyAdapter installs it and records what it replaced;
// removeAdapter puts everything back (H3AdapterApply.cpp).
#include <memory>
#include <string>
#include <vector>

#include "H3/H3DWDHead.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/LoRAFile.hpp"

namespace h3 {

class H3RadivUroAdapter {
 public:
  // Throws the checkpoint's and the LoRA loader's errors.
  H3RadivUroAdapter(const std::string& path, float strength);

  std::string path;
  core::Checkpoint tensors;  // the file with an empty prefix: replacements and the DWD head
  core::LoRAFile lora;       // its factors on the 50-block, 2-refiner target list

  bool hasDWD() const { return tensors.has("dwd_norm_out.linear.weight"); }
  // None without DWD tensors.
  std::unique_ptr<H3DWDHead> dwdHead() const;
  // Every other ".weight" name without the suffix, except "dwd_" names and the final norm,
  // sorted.
  std::vector<std::string> replacedLinears() const;
};

}  // namespace h3
