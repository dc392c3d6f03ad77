#include "Fixtures/Model/TinyQwen3VLText.hpp"

#include <cmath>
#include <string>

#include "VelmoraCore/ConvRot.hpp"

namespace fixtures {
namespace {

struct Writer {
  const TinyQwen3VLText& tiny;
  TinyCheckpoint& out;
  uint64_t seed;

  // Codes and a row scale sized so that a product keeps its input's magnitude.
  void matrix(const std::string& name, int64_t rows, int64_t cols, bool embedding = false) {
    const at::Tensor codes =
        (randomTensor({rows, cols}, at::kFloat, seed++) * 40).round().clamp(-127, 127);
    const double base = embedding ? 1.0 / 40 : 1.0 / (40 * std::sqrt(double(cols)));
    const at::Tensor scale =
        (randomTensor({rows, 1}, at::kFloat, seed++).abs() * 0.25 + 0.75) * base;
    if (tiny.int8) {
      out.add(name + ".weight", codes.to(at::kChar));
      out.add(name + ".weight_scale", scale);
      nlohmann::json record{{"format", "int8_tensorwise"}};
      if (tiny.convrotGroup) {
        record["convrot"] = true;
        record["convrot_groupsize"] = *tiny.convrotGroup;
      }
      out.quantRecord(name, record);
      return;
    }
    at::Tensor w = codes * scale;
    if (tiny.convrotGroup) {
      w = core::ConvRot::rotate(w, core::ConvRot::hadamardTensor(*tiny.convrotGroup),
                                *tiny.convrotGroup);
    }
    // An int8 table's rows come back through bfloat16; the float table stores them so.
    if (embedding) w = w.to(at::kBFloat16).to(at::kFloat);
    out.add(name + ".weight", w.contiguous());
  }

  void norm(const std::string& name, int64_t width) {
    out.add(name + ".weight", randomTensor({width}, at::kFloat, seed++) * 0.2 + 1.0);
  }
};

}  // namespace

TinyCheckpoint TinyQwen3VLText::checkpoint() const {
  TinyCheckpoint out;
  Writer w{*this, out, seed};
  w.matrix("model.embed_tokens", vocab, hidden, true);
  if (finalNorm) w.norm("model.norm", hidden);
  for (int64_t i = 0; i < layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    w.norm(p + "input_layernorm", hidden);
    w.norm(p + "post_attention_layernorm", hidden);
    w.matrix(p + "self_attn.q_proj", heads * headDim, hidden);
    w.matrix(p + "self_attn.k_proj", kvHeads * headDim, hidden);
    w.matrix(p + "self_attn.v_proj", kvHeads * headDim, hidden);
    w.matrix(p + "self_attn.o_proj", hidden, heads * headDim);
    w.norm(p + "self_attn.q_norm", headDim);
    w.norm(p + "self_attn.k_norm", headDim);
    w.matrix(p + "mlp.gate_proj", mlp, hidden);
    w.matrix(p + "mlp.up_proj", mlp, hidden);
    w.matrix(p + "mlp.down_proj", hidden, mlp);
  }
  return out;
}

}  // namespace fixtures
