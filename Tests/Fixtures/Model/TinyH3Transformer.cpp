/*
 * Builds a tiny H3 transformer checkpoint whose key set follows the switches for time
 * conditioning, int8 storage, ConvRot, audio and adaLN form. A writer adds the tensors and
 * advances one seed per draw, and checkpoint() uses the same counter for its own draws, so a
 * switch that adds or drops a draw shifts the values after it. Projection weights go through
 * matrix(), which stores either int8 codes with a row scale or their float product.
 */
#include "Fixtures/Model/TinyH3Transformer.hpp"

#include <cmath>
#include <string>

#include "VelmoraCore/ConvRot.hpp"

namespace fixtures {
namespace {

struct TransformerWriter {
  const TinyH3Transformer& tiny;
  TinyCheckpoint& out;
  std::string prefix;
  uint64_t seed;

  // Codes and a row scale sized so that a product keeps its input's magnitude.
  void matrix(const std::string& name, int64_t rows, int64_t cols, bool quantised, bool bias = false) {
    const at::Tensor codes = (randomTensor({rows, cols}, at::kFloat, seed++) * 40).round().clamp(-127, 127);
    // The scale undoes the factor 40 and divides by sqrt(cols). With 64 columns it is near 1 /
    // 320, so a code of 40 stands for about 0.125 = 1 / sqrt(64).
    const at::Tensor scale =
        (randomTensor({rows, 1}, at::kFloat, seed++).abs() * 0.25 + 0.75) / (40 * std::sqrt(double(cols)));
    const std::string key = prefix + name;
    if (bias) out.add(key + ".bias", randomTensor({rows}, at::kFloat, seed++) * 0.1);
    // Codes, scale and bias are drawn before this choice, so int8 and float files of one seed come
    // from the same numbers. Only attention and MLP weights are passed as quantised; the others
    // stay float.
    if (quantised && tiny.int8) {
      out.add(key + ".weight", codes.to(at::kChar));
      out.add(key + ".weight_scale", scale);
      nlohmann::json record{{"format", "int8_tensorwise"}};
      if (tiny.convrotGroup) {
        record["convrot"] = true;
        record["convrot_groupsize"] = *tiny.convrotGroup;
      }
      out.quantRecord(key, record);
      return;
    }
    at::Tensor w = codes * scale;
    // The int8 branch stores its codes as drawn and marks them convrot; the float branch applies
    // the rotation to codes * scale and writes no record.
    if (quantised && tiny.convrotGroup)
      w = core::ConvRot::rotate(w, core::ConvRot::hadamardTensor(*tiny.convrotGroup), *tiny.convrotGroup);
    out.add(key + ".weight", w.contiguous());
  }
  void norm(const std::string& name, int64_t width) {
    out.add(prefix + name, randomTensor({width}, at::kFloat, seed++) * 0.2 + 1.0);
  }
  void embedder(const std::string& name, int64_t width) {
    matrix(name + ".proj_in", width, tiny.freqDim, false, true);
    matrix(name + ".proj_out", tiny.hidden, width, false, true);
  }
  void block(const std::string& p, bool main) {
    const int64_t qkvRows = 3 * tiny.heads * 128;
    norm(p + ".norm1.weight", tiny.hidden);
    norm(p + ".norm2.weight", tiny.hidden);
    // Three matrices with a third of the rows each, 128 for one head, replace the joint 384-row
    // one.
    if (tiny.separateQKV) {
      for (const char* n : {".attn.q_proj", ".attn.k_proj", ".attn.v_proj"}) matrix(p + n, qkvRows / 3, tiny.hidden, true);
    } else {
      matrix(p + ".attn.qkv_proj", qkvRows, tiny.hidden, true);
    }
    matrix(p + ".attn.out_proj", tiny.hidden, tiny.heads * 128, true);
    norm(p + ".attn.q_norm.weight", 128);
    norm(p + ".attn.k_norm.weight", 128);
    matrix(p + ".mlp.fc1", 2 * tiny.mlp, tiny.hidden, true);
    matrix(p + ".mlp.fc2", tiny.hidden, tiny.mlp, true);
    if (main) adaln(p, 18 * tiny.hidden);
  }
  void adaln(const std::string& p, int64_t rows) {
    if (tiny.factoredAdaln) {
      matrix(p + ".adaln_proj.linear_1", 16, tiny.hidden, false);
      matrix(p + ".adaln_proj.linear_2", rows, 16, false, true);
    } else {
      matrix(p + ".adaln_proj.linear", rows, tiny.hidden, false, true);
    }
  }
};

}  // namespace

TinyCheckpoint TinyH3Transformer::checkpoint() const {
  using T = TinyH3Transformer::Time;
  TinyCheckpoint out;
  TransformerWriter w{*this, out, prefix ? "model.diffusion_model." : "", seed};
  w.matrix("video_patch_proj", hidden, 4 * latents, false, true);
  if (audio) w.matrix("audio_patch_proj", hidden, audioLatents, false, true);
  w.matrix("condition_proj", hidden, textWidth, false, true);
  at::Tensor invFreq = at::empty({frequencies}, at::kFloat);
  // Frequencies fall geometrically from 1: four of them would be 1, 0.1, 0.01 and 0.001.
  for (int64_t i = 0; i < frequencies; ++i) invFreq[i] = std::pow(10000.0, -double(i) / double(frequencies));
  out.add(w.prefix + "rope.inv_freq", invFreq);
  if (time == T::table || bothTimeForms)
    out.add(w.prefix + "adaln_t_table", randomTensor({tableRows, hidden}, at::kFloat, w.seed++));
  // The table and the embedder are alternatives unless bothTimeForms asks for both.
  if (time != T::table || bothTimeForms) w.embedder("time_embedder", 48);
  if (time == T::endpoint) {
    w.embedder("endpoint_time_embedder", 40);
    out.add(w.prefix + "hyperflow_gate", at::full({1}, 0.375f));
  }
  if (time == T::hyperflow) {
    w.embedder("r_time_embedder", 40);
    out.add(w.prefix + "hyperflow_sigmas", at::tensor(std::vector<float>{1.0f, 0.5f, 0.0f}));
  }
  for (int64_t i = 0; i < refinerBlocks; ++i) w.block("token_refiner.blocks." + std::to_string(i), false);
  w.norm("token_refiner.final_norm.weight", hidden);
  for (int64_t j = 0; j < mainBlocks; ++j) w.block("blocks." + std::to_string(j), true);
  w.norm("final_layer.norm.weight", hidden);
  w.adaln("final_layer", 2 * hidden);
  // n sigmas bound n - 1 steps, each with its own video head: five sigmas give 4 * 4 * latents
  // rows. The list needs at least two entries, as one would leave no rows.
  const int64_t heads = pddSigmas ? static_cast<int64_t>(pddSigmas->size()) - 1 : 1;
  w.matrix("final_layer.video_out", heads * 4 * latents, hidden, false, true);
  if (audio) w.matrix("final_layer.audio_out", audioLatents, hidden, false, true);
  if (pddSigmas) out.metadata("config", nlohmann::json{{"transformer", {{"pdd_sigmas", *pddSigmas}}}}.dump());
  return out;
}

}  // namespace fixtures
