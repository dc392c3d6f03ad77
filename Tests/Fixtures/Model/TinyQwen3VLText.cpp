/*
 * Builds a small text-tower checkpoint whose matrices are stored as int8 codes with row scales, as
 * 8-bit floats with one scale, or as plain floats. The checkpoint method walks the layers in a
 * fixed order and the writer draws each tensor from a running seed. The int8 and float forms use
 * the same draws, so with equal settings they describe the same weights and their results can be
 * compared.
 */
#include "Fixtures/Model/TinyQwen3VLText.hpp"

#include <cmath>
#include <string>

#include "VelmoraCore/ConvRot.hpp"

namespace fixtures {
namespace {

struct Qwen3VLWriter {
  const TinyQwen3VLText& tiny;
  TinyCheckpoint& out;
  uint64_t seed;

  // Codes and a row scale sized so that a product keeps its input's magnitude.
  // Codes of magnitude 1/4 ... 2 with random signs and mantissas, and one scale per matrix.
  void fp8Matrix(const std::string& name, int64_t rows, int64_t cols) {
    const at::Tensor r = randomTensor({rows, cols, 3}, at::kFloat, seed++);
    const at::Tensor sign = (r.select(2, 0) < 0).to(at::kInt) * 128;
    const at::Tensor exponent = (r.select(2, 1).abs() * 2).floor().clamp(0, 2).to(at::kInt) + 5;
    const at::Tensor mantissa = ((r.select(2, 2) * 4).floor().remainder(8)).to(at::kInt);
    // Packs sign, four exponent bits and three mantissa bits. Draws (-0.3, 0.6, 0.9) give 128 + 6
    // x 8 + 3 = 179, which is -1.375 x 2^-1 = -0.6875. The exponent field stays within 5 to 7, so
    // the NaN code cannot occur.
    const at::Tensor codes = (sign + exponent * 8 + mantissa).to(at::kByte);
    out.add(name + ".weight", codes, core::DType::float8_e4m3fn);
    out.add(name + ".weight_scale", at::full({}, static_cast<float>(0.8 / std::sqrt(double(cols)))));
    out.quantRecord(name, {{"format", "float8_e4m3fn"}});
  }

  void matrix(const std::string& name, int64_t rows, int64_t cols, bool embedding = false) {
    // The embedding is never stored as fp8; in an fp8 file it takes the float path below, even
    // when int8 is set too.
    if (tiny.fp8 && !embedding) return fp8Matrix(name, rows, cols);
    const at::Tensor codes =
        (randomTensor({rows, cols}, at::kFloat, seed++) * 40).round().clamp(-127, 127);
    // Undoes the factor of 40 in the codes, and for a matrix also divides by the root of its input
    // width to keep magnitudes level.
    const double base = embedding ? 1.0 / 40 : 1.0 / (40 * std::sqrt(double(cols)));
    const at::Tensor scale =
        (randomTensor({rows, 1}, at::kFloat, seed++).abs() * 0.25 + 0.75) * base;
    if (tiny.int8 && !(tiny.fp8 && embedding)) {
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
      // The int8 form stores rotated codes and leaves the rotation to its reader. Here it is
      // folded into the weight, so both forms act alike on an input.
      w = core::ConvRot::rotate(w, core::ConvRot::hadamardTensor(*tiny.convrotGroup),
                                *tiny.convrotGroup);
    }
    // An int8 table's rows come back through bfloat16; the float table stores them so.
    if (embedding) w = w.to(at::kBFloat16).to(at::kFloat);
    out.add(name + ".weight", w.contiguous());
  }

  void norm(const std::string& name, int64_t width) {
    // Centred on one and stored as the full factor, not as an offset.
    out.add(name + ".weight", randomTensor({width}, at::kFloat, seed++) * 0.2 + 1.0);
  }
};

}  // namespace

TinyCheckpoint TinyQwen3VLText::checkpoint() const {
  TinyCheckpoint out;
  Qwen3VLWriter w{*this, out, seed};
  w.matrix("model.embed_tokens", vocab, hidden, true);
  // Leaving this norm out uses no seed, so the layers after it get other values than in a file
  // that has it.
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
