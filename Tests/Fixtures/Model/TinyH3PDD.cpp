/*
 * Derives a PDD adapter file and its reference folder from a tiny H3 tower. Both functions rebuild
 * the tower's checkpoint and look tensors up by the end of their names, so the head, LoRA and
 * basis shapes follow the tower's sizes. The tower's values come from its seed, so the video_out
 * reference equals the weight in a tower file of the same settings.
 */
#include "Fixtures/Model/TinyH3PDD.hpp"

namespace fixtures {
namespace fs = std::filesystem;

namespace {

constexpr int64_t kTimeWidth = 96;

// The tower's tensor whose name ends with `suffix` (with or without the checkpoint prefix).
at::Tensor towerTensor(const TinyCheckpoint& tower, const std::string& suffix) {
  // The map is sorted by name and the first match wins.
  // "token_refiner.blocks.0.attn.qkv_proj.weight" also ends with "blocks.0.attn.qkv_proj.weight",
  // but "blocks" sorts before "token_refiner", so the main block is found.
  for (const auto& [name, stored] : tower.tensors())
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return stored.array.to(at::kFloat);
  throw std::invalid_argument("tiny tower has no " + suffix);
}

}  // namespace

TinyCheckpoint TinyH3PDD::checkpoint() const {
  const TinyCheckpoint own = tower.checkpoint();
  const int64_t video = towerTensor(own, "final_layer.video_out.weight").size(0);
  const int64_t in = headWidth ? headWidth : tower.hidden;
  TinyCheckpoint out;
  uint64_t s = seed;
  out.add("proj_out.weight", randomTensor({fineSteps, video, in}, at::kFloat, s++) * 0.05)
      .add("proj_out.bias", randomTensor({fineSteps, video}, at::kFloat, s++) * 0.05)
      .add("audio_proj_out.weight", randomTensor({fineSteps, tower.audioLatents, in}, at::kFloat, s++) * 0.05)
      .add("audio_proj_out.bias", randomTensor({fineSteps, tower.audioLatents}, at::kFloat, s++) * 0.05);
  // A tower with separate q, k and v projections has no qkv_proj, so the lookup throws
  // std::invalid_argument.
  for (const char* kind : {"attn.qkv_proj", "attn.out_proj", "mlp.fc1", "mlp.fc2"}) {
    const at::Tensor w = towerTensor(own, std::string("blocks.0.") + kind + ".weight");
    const std::string target = std::string("blocks.0.") + kind;
    // A is [4, in] and B is [out, 4], so B times A has the weight's [out, in] shape.
    out.add(target + ".lora_A.weight", randomTensor({4, w.size(1)}, at::kFloat, s++) * 0.05)
        .add(target + ".lora_B.weight", randomTensor({w.size(0), 4}, at::kFloat, s++) * 0.05);
  }
  // Needs the unfactored adaLN: a factored tower has linear_1 and linear_2 instead, and the lookup
  // throws.
  const int64_t adaln = towerTensor(own, "blocks.0.adaln_proj.linear.weight").size(0);
  out.add("blocks.0.adaln_proj.linear.lora_A.weight", randomTensor({8, kTimeWidth}, at::kFloat, s++) * 0.05)
      .add("blocks.0.adaln_proj.linear.lora_B.weight", randomTensor({adaln, 8}, at::kFloat, s++) * 0.05);
  out.metadata("pdd_num_steps", std::to_string(fineSteps)).metadata("pdd_block_size", "4");
  if (!partition.empty()) out.metadata("pdd_partition", partition);
  return out;
}

void writeH3PDDReferences(const fs::path& folder, const TinyH3Transformer& tower, const std::string& name,
                          const std::string& trunk) {
  fs::create_directories(folder);
  const TinyCheckpoint own = tower.checkpoint();
  const at::Tensor weight = towerTensor(own, "final_layer.video_out.weight");
  for (const char* stock : {"fl2va", "ref2va"}) {
    // The tower that is not named gets random values of the same shape, so only the named
    // reference matches.
    const at::Tensor reference = stock == name ? weight : randomTensor(weight.sizes(), at::kFloat, 97);
    TinyCheckpoint().add("video_out_weight", reference).write(folder / ("video_out_" + std::string(stock) + ".safetensors"));
  }
  if (tower.time != TinyH3Transformer::Time::table && !tower.bothTimeForms) return;
  const at::Tensor table = towerTensor(own, "adaln_t_table");
  TinyCheckpoint()
      .add("adaln_t_table", table)
      .add("c", randomTensor({kTimeWidth}, at::kFloat, 98) * 0.1)
      .add("V", randomTensor({kTimeWidth, table.size(1)}, at::kFloat, 99) * 0.1)
      .write(folder / ("basis_" + trunk + ".safetensors"));
}

}  // namespace fixtures
