#pragma once
// The H3 joint video+audio diffusion transformer.
#include <string>
#include <vector>

namespace h3 {

class H3Transformer {
 public:
  // The layers a LoRA may target: per refiner block "token_refiner.blocks.<i>." + attn.qkv_proj,
  // attn.out_proj, mlp.fc1, mlp.fc2; then per main block "blocks.<i>." + the same four and
  // adaln_proj.linear.
  static std::vector<std::string> loraTargets(int blocks, int refiner);
};

}  // namespace h3
