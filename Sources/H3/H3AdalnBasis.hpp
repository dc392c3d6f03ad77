#pragma once
// An adaLN curve basis: the affine map e = c + V·z from a curve-form tower's few curve
// coordinates z to the time embedding e of the ordinary tower it was fitted to. It lets a LoRA
// trained on the ordinary tower's adaLN projection act on the curve-form tower.
#include <ATen/ATen.h>

#include <cstdint>
#include <string>
#include <vector>

#include "VelmoraCore/LoRAFile.hpp"

namespace h3 {

struct H3AdalnBasis {
  std::string trunk;
  std::vector<double> c;  // at least `width` values
  std::vector<double> v;  // width × curve, row-major
  int64_t width = 0;
  int64_t curve = 0;

  // The first "basis_<trunk>.safetensors" in name order whose adaln_t_table equals the tower's
  // within 1e-6. Throws LoRALoadError malformed (with the directory) when none does, and the
  // reader's error for a file that does not load.
  static H3AdalnBasis match(const at::Tensor& table, const std::string& directory);

  // The factor rewritten to act on curve coordinates: a' = A·V, bias = scale·B·(A·c). LoRA files
  // are outside input: an A that is not `width` wide throws LoRALoadError malformed naming the
  // target and both widths.
  core::LoRAFactor rebase(const core::LoRAFactor& factor, const std::string& target = "") const;
};

}  // namespace h3
