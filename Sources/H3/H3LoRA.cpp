#include "H3/H3Transformer.hpp"

namespace h3 {

std::vector<std::string> H3Transformer::loraTargets(int blocks, int refiner) {
  static const char* const kShared[] = {"attn.qkv_proj", "attn.out_proj", "mlp.fc1", "mlp.fc2"};
  std::vector<std::string> targets;
  targets.reserve(static_cast<size_t>(4 * refiner + 5 * blocks));
  for (int i = 0; i < refiner; ++i)
    for (const char* kind : kShared) targets.push_back("token_refiner.blocks." + std::to_string(i) + "." + kind);
  for (int i = 0; i < blocks; ++i) {
    std::string prefix = "blocks." + std::to_string(i) + ".";
    for (const char* kind : kShared) targets.push_back(prefix + kind);
    targets.push_back(prefix + "adaln_proj.linear");
  }
  return targets;
}

}  // namespace h3
