/*
 * Builds a small hybrid text checkpoint and recomputes its forward pass from the stored tensors
 * with plain float64 loops, as a yardstick for a faster implementation. Building goes through a
 * writer that applies the key prefix, the omitted names and the seeds. The reference side reads
 * dense weights without scales or rotation, so an int8 checkpoint first has to go through
 * writeDenseTwin. Builder and reference must keep the same layer pattern: three delta nets, then
 * one attention layer.
 */
#include "Fixtures/Model/TinyQwen35.hpp"

#include <cmath>

#include "Fixtures/Model/TinyTokenizer.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Int8Embedding.hpp"
#include "VelmoraCore/Int8Linear.hpp"

namespace fixtures {

void writeQwen35Tokenizer(const std::filesystem::path& folder) {
  TinyTokenizer tokenizer;
  // The largest id, 151667, is what sets kQwen35TokenizerRows to 151668.
  tokenizer.added = {{"<|im_start|>", 151644}, {"<|im_end|>", 151645}, {"<think>", 151667, false}};
  tokenizer.write(folder);
}

void installQwen35TokenizerBesideProgram() {
  installResourceBesideProgram("qwen35_tokenizer", writeQwen35Tokenizer);
}
namespace {

// Adds tensors under the prefix, skipping omitted names, with a fresh seed for each.
struct Qwen35Writer {
  const TinyQwen35& shape;
  TinyCheckpoint& out;
  uint64_t seed;

  uint64_t next() { return seed += 3; }
  bool kept(const std::string& name) const { return !shape.omit.count(name); }
  void tensor(const std::string& name, const at::Tensor& t) {
    if (kept(name)) out.add(shape.prefix + name, t);
  }
  void linear(const std::string& name, int64_t rows, int64_t cols) {
    // The seed is drawn before the omission check, so leaving out a linear layer does not change
    // the values of the layers after it.
    const uint64_t s = next();
    if (!kept(name + ".weight")) return;
    if (shape.int8) {
      out.int8(shape.prefix + name, rows, cols, "int8_tensorwise", shape.convrotGroup, false, s);
    } else {
      // Dividing by the root of the input width keeps a product at about the magnitude of its
      // input, so activations neither grow nor fade through the layers.
      out.add(shape.prefix + name + ".weight",
              randomTensor({rows, cols}, at::kFloat, s) / std::sqrt(static_cast<double>(cols)));
    }
  }
  void norm(const std::string& name, int64_t n) {
    // Stored as an offset around zero, because the reader adds one. The delta net's own norm does
    // not follow this rule and is written around one.
    tensor(name, (randomTensor({n}, at::kFloat, next()) * 0.2).to(shape.normDtype));
  }
};

// Root-mean-square norm over the last axis, with eps inside the root. For x = (3, 4) the mean
// square is 12.5, so the result is about (0.85, 1.13) before the weight is applied.
at::Tensor rms(const at::Tensor& x, const at::Tensor& w, double eps) {
  return x / at::sqrt((x * x).mean(-1, true) + eps) * w;
}

at::Tensor weight(const core::Checkpoint& ck, const std::string& layer) {
  return ck.tensor(layer + ".weight").to(at::kDouble);
}

// Weights are stored as [out, in] and tokens are rows, hence the transpose. There is no bias.
at::Tensor apply(const core::Checkpoint& ck, const std::string& layer, const at::Tensor& x) {
  return at::matmul(x, weight(ck, layer).t());
}

// Stored norm offset plus one, the one added in the stored dtype.
at::Tensor offsetNorm(const core::Checkpoint& ck, const std::string& name) {
  // Rounding the sum back to the stored type matters for bfloat16, whose step just above one is
  // 1/128: an offset of 0.1234 ends up as 1.125, not 1.1234.
  const at::Tensor t = ck.tensor(name);
  return (t.to(at::kFloat) + 1).to(t.scalar_type()).to(at::kDouble);
}

// Gated attention over one unbatched sequence x of [T, hidden]. Head counts come from the weight
// shapes: 2048 query rows over 2 x 256 give 4 heads, and 512 key rows over 256 give 2.
at::Tensor attention(const core::Checkpoint& ck, const std::string& p, const at::Tensor& x) {
  constexpr int64_t d = 256, rot = 64, half = rot / 2;
  const int64_t t = x.size(0);
  const int64_t heads = weight(ck, p + "q_proj").size(0) / (2 * d);
  const int64_t kvHeads = weight(ck, p + "k_proj").size(0) / d;
  const at::Tensor qg = apply(ck, p + "q_proj", x).view({t, heads, 2 * d});
  // The query projection holds 512 values per head: the first 256 are the query, the rest a gate
  // on that head's output.
  const at::Tensor gate = qg.narrow(-1, d, d).reshape({t, heads * d});
  at::Tensor q = rms(qg.narrow(-1, 0, d), offsetNorm(ck, p + "q_norm.weight"), 1e-6);
  at::Tensor k = rms(apply(ck, p + "k_proj", x).view({t, kvHeads, d}), offsetNorm(ck, p + "k_norm.weight"), 1e-6);
  const at::Tensor v = apply(ck, p + "v_proj", x).view({t, kvHeads, d});

  at::Tensor c = at::empty({t, 1, half}, at::kDouble), s = at::empty({t, 1, half}, at::kDouble);
  for (int64_t pos = 0; pos < t; ++pos) {
    for (int64_t j = 0; j < half; ++j) {
      // Frequencies and angles stay in float32 so that their rounding is part of the reference;
      // only the cosine and sine are taken in double. The rate falls from 1 at j = 0 to about
      // 0.0003 at j = 16.
      const float inv = 1.0f / powf(1e7f, static_cast<float>(2 * j) / static_cast<float>(rot));
      const float angle = static_cast<float>(pos) * inv;
      c[pos][0][j] = std::cos(static_cast<double>(angle));
      s[pos][0][j] = std::sin(static_cast<double>(angle));
    }
  }
  const auto rope = [&](const at::Tensor& y) {
    const at::Tensor y1 = y.narrow(-1, 0, half), y2 = y.narrow(-1, half, half);
    // Only the first 64 of 256 values turn with position, value j paired with j + 32. The other
    // 192 pass through unchanged.
    return at::cat({y1 * c - y2 * s, y2 * c + y1 * s, y.narrow(-1, rot, d - rot)}, -1);
  };
  q = rope(q);
  k = rope(k);

  // True strictly above the diagonal, so a token sees itself and earlier ones.
  const at::Tensor future = at::ones({t, t}, at::kBool).triu(1);
  std::vector<at::Tensor> outs;
  for (int64_t h = 0; h < heads; ++h) {
    // Neighbouring query heads share a key/value head: with 4 and 2, heads 0 and 1 use 0, heads 2
    // and 3 use 1.
    const int64_t kv = h / (heads / kvHeads);
    const at::Tensor scores =
        at::matmul(q.select(1, h), k.select(1, kv).t()).div(16.0).masked_fill(future, -INFINITY);
    outs.push_back(at::matmul(at::softmax(scores, -1), v.select(1, kv)));
  }
  const at::Tensor a = at::stack(outs, 1).reshape({t, heads * d});
  return apply(ck, p + "o_proj", a * at::sigmoid(gate));
}

}  // namespace

TinyCheckpoint TinyQwen35::build() const {
  TinyCheckpoint out;
  // Tower seeds start at 7000 for the default seed 7 and rise in steps of 3. A delta net
  // multiplies the one it is given by 100, which keeps its draws apart from the tower's.
  Qwen35Writer w{*this, out, seed * 1000};
  if (int8) {
    if (w.kept("embed_tokens.weight")) {
      out.int8(prefix + "embed_tokens", vocab, hidden, "int8_tensorwise", convrotGroup, false, w.next());
    }
  } else {
    w.tensor("embed_tokens.weight", randomTensor({vocab, hidden}, at::kFloat, w.next()));
  }
  w.norm("norm.weight", hidden);
  for (int64_t i = 0; i < layers; ++i) {
    const std::string p = "layers." + std::to_string(i) + ".";
    // Must match the choice in reference::tower, which looks up tensors by the same rule.
    if ((i & 3) == 3) {
      w.linear(p + "self_attn.q_proj", heads * 2 * headDim, hidden);
      w.linear(p + "self_attn.k_proj", kvHeads * headDim, hidden);
      w.linear(p + "self_attn.v_proj", kvHeads * headDim, hidden);
      w.linear(p + "self_attn.o_proj", hidden, heads * headDim);
      w.norm(p + "self_attn.q_norm.weight", headDim);
      w.norm(p + "self_attn.k_norm.weight", headDim);
    } else {
      addDeltaNet(out, p + "linear_attn", w.next());
    }
    w.norm(p + "input_layernorm.weight", hidden);
    w.norm(p + "post_attention_layernorm.weight", hidden);
    w.linear(p + "mlp.gate_proj", mlp, hidden);
    w.linear(p + "mlp.up_proj", mlp, hidden);
    w.linear(p + "mlp.down_proj", hidden, mlp);
  }
  return out;
}

void TinyQwen35::addDeltaNet(TinyCheckpoint& out, const std::string& name, uint64_t s) const {
  Qwen35Writer w{*this, out, s * 100};
  // Query and key have keyHeads heads each and value has valueHeads: 2 x 2 x 128 + 4 x 128 = 1024
  // channels by default.
  const int64_t d = linearHeadDim, channels = 2 * keyHeads * d + valueHeads * d;
  w.linear(name + ".in_proj_qkv", channels, hidden);
  w.linear(name + ".in_proj_z", valueHeads * d, hidden);
  w.linear(name + ".in_proj_b", valueHeads, hidden);
  w.linear(name + ".in_proj_a", valueHeads, hidden);
  w.linear(name + ".out_proj", hidden, valueHeads * d);
  w.tensor(name + ".conv1d.weight", randomTensor({channels, 1, kernel}, at::kFloat, w.next()) * 0.5);
  w.tensor(name + ".A_log", randomTensor({valueHeads}, at::kFloat, w.next()) * 0.5 + 1);
  // Centred on -2 to give a mild decay. With the random parts at zero and A_log at 1, the exponent
  // is -e x log(1 + e^-2), about -0.35, so the state keeps some 71% per token.
  w.tensor(name + ".dt_bias", randomTensor({valueHeads}, at::kFloat, w.next()) * 0.5 - 2);
  w.tensor(name + ".norm.weight", (randomTensor({d}, at::kFloat, w.next()) * 0.1 + 1).to(normDtype));
}

std::filesystem::path TinyQwen35::write(const std::filesystem::path& file) const {
  build().write(file);
  return file;
}

// Only int8 weights are converted to the given dtype. Tensors that are already dense keep theirs,
// and the embedding stays as its lookup returns it.
void writeDenseTwin(const core::Checkpoint& ck, const std::filesystem::path& file, at::ScalarType dtype) {
  TinyCheckpoint out;
  const auto isInt8 = [&](const std::string& name) {
    return ck.has(name) && ck.dtype(name) == core::DType::int8;
  };
  for (const std::string& name : ck.names()) {
    const std::string full = ck.prefix() + name;
    // Cutting "_scale" leaves the name of the weight. Its scale is dropped only if that weight is
    // int8, since the dense copy already contains it.
    if (name.ends_with(".weight_scale") && isInt8(name.substr(0, name.size() - 6))) continue;
    if (!name.ends_with(".weight") || !isInt8(name)) {
      out.add(full, ck.tensor(name));
      continue;
    }
    const std::string layer = name.substr(0, name.size() - 7);
    if (layer == "embed_tokens") {
      const core::Int8Embedding table(ck, layer);
      std::vector<int64_t> ids(table.rows());
      // Looking up ids 0 to rows - 1 in order returns the whole table, row i at index i.
      for (int64_t i = 0; i < table.rows(); ++i) ids[i] = i;
      out.add(full, table.lookup(ids));
    } else {
      const auto linear = ck.linear(layer, dtype, core::Int8Storage::resident);
      // The cast is on a reference, so a layer of another type throws std::bad_cast instead of
      // writing a wrong weight.
      out.add(full, dynamic_cast<const core::Int8Linear&>(*linear).weight().to(dtype));
    }
  }
  out.write(file);
}

namespace reference {

at::Tensor deltaRule(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                     const at::Tensor& g, const at::Tensor& beta) {
  const auto l2 = [](const at::Tensor& x) {
    // The floor keeps an all-zero vector at zero instead of dividing by zero.
    return x / at::clamp_min(x.pow(2).sum(-1, true).sqrt(), 1e-12);
  };
  const at::Tensor q = l2(query.to(at::kDouble)) / std::sqrt(static_cast<double>(query.size(2)));
  const at::Tensor k = l2(key.to(at::kDouble));
  const at::Tensor v = value.to(at::kDouble), gd = g.to(at::kDouble), b = beta.to(at::kDouble);
  const int64_t t = q.size(0), h = q.size(1);
  at::Tensor state = at::zeros({h, q.size(2), v.size(2)}, at::kDouble);
  at::Tensor out = at::empty({t, h, v.size(2)}, at::kDouble);
  // The order within a step matters: decay, read what the key recalls, correct towards the value,
  // then answer the query from the updated state. With one-wide heads, k = q = 1, no decay and
  // beta 0.5, values 2 and 5 give states 1 and then 1 + (5 - 1) x 0.5 = 3.
  for (int64_t i = 0; i < t; ++i) {
    state = state * at::exp(gd[i]).view({h, 1, 1});
    const at::Tensor ki = k[i].unsqueeze(-1);                               // [h, dk, 1]
    const at::Tensor seen = at::bmm(state.transpose(1, 2), ki).squeeze(-1);  // [h, dv]
    const at::Tensor delta = (v[i] - seen) * b[i].unsqueeze(-1);
    state = state + at::bmm(ki, delta.unsqueeze(1));
    out[i].copy_(at::bmm(state.transpose(1, 2), q[i].unsqueeze(-1)).squeeze(-1));
  }
  return out;
}

at::Tensor deltaNet(const core::Checkpoint& ck, const std::string& p, const at::Tensor& input,
                    int64_t d, double eps) {
  const at::Tensor x = input.to(at::kDouble);
  const int64_t t = x.size(0);
  const at::Tensor qkv = apply(ck, p + ".in_proj_qkv", x);
  const int64_t channels = qkv.size(1);
  const at::Tensor w = ck.tensor(p + ".conv1d.weight").to(at::kDouble);  // [C, 1, kernel]
  const int64_t kernel = w.size(2);
  at::Tensor y = at::zeros({t, channels}, at::kDouble);
  for (int64_t row = 0; row < t; ++row) {
    for (int64_t tap = 0; tap < kernel; ++tap) {
      // Causal convolution, one filter per channel. With kernel 4, row 1 would read rows -2 to 1;
      // the two negative ones are skipped, which equals zero padding on the left.
      const int64_t from = row - (kernel - 1) + tap;
      if (from >= 0) y[row].add_(qkv[from] * w.select(1, 0).select(1, tap));
    }
  }
  const at::Tensor a = y * at::sigmoid(y);
  const int64_t v = weight(ck, p + ".in_proj_z").size(0) / d;
  // What remains of the channels after the values is split evenly into queries and keys: (1024 -
  // 512) / 256 = 2 heads.
  const int64_t k = (channels - v * d) / (2 * d);
  const at::Tensor query = a.narrow(1, 0, k * d).reshape({t, k, d});
  const at::Tensor key = a.narrow(1, k * d, k * d).reshape({t, k, d});
  const at::Tensor value = a.narrow(1, 2 * k * d, v * d).reshape({t, v, d});
  const at::Tensor beta = at::sigmoid(apply(ck, p + ".in_proj_b", x));
  const at::Tensor pre = apply(ck, p + ".in_proj_a", x) + ck.tensor(p + ".dt_bias").to(at::kDouble);
  // The softplus is positive, so g is negative and the state can only shrink between tokens.
  const at::Tensor g = -at::exp(ck.tensor(p + ".A_log").to(at::kDouble)) * at::log1p(at::exp(pre));
  std::vector<int64_t> source(v);
  // Repeats each query/key head for its group of value heads: 4 over 2 gives 0, 0, 1, 1. The value
  // head count must be a multiple of the key head count.
  for (int64_t h = 0; h < v; ++h) source[h] = h / (v / k);
  const at::Tensor index = at::tensor(source, at::kLong);
  const at::Tensor core = deltaRule(query.index_select(1, index), key.index_select(1, index), value, g, beta);
  const at::Tensor z = apply(ck, p + ".in_proj_z", x).view({t, v, d});
  // This norm weight is used as stored, without the added one of the tower's norms.
  const at::Tensor out = rms(core, ck.tensor(p + ".norm.weight").to(at::kDouble), eps) * z * at::sigmoid(z);
  return apply(ck, p + ".out_proj", out.reshape({t, v * d}));
}

// Takes embedding rows, not token ids. Each layer adds its mixer and then its gated MLP to the
// running state, both fed from a normed copy; trace entries are taken before the final norm.
at::Tensor tower(const core::Checkpoint& ck, const at::Tensor& input, int64_t layers, bool finalNorm,
                 std::vector<at::Tensor>* trace) {
  at::Tensor h = input.to(at::kDouble);
  for (int64_t i = 0; i < layers; ++i) {
    const std::string p = "layers." + std::to_string(i) + ".";
    const at::Tensor n = rms(h, offsetNorm(ck, p + "input_layernorm.weight"), 1e-6);
    h = h + (i % 4 == 3 ? attention(ck, p + "self_attn.", n) : deltaNet(ck, p + "linear_attn", n));
    const at::Tensor m = rms(h, offsetNorm(ck, p + "post_attention_layernorm.weight"), 1e-6);
    const at::Tensor gate = apply(ck, p + "mlp.gate_proj", m);
    h = h + apply(ck, p + "mlp.down_proj", gate * at::sigmoid(gate) * apply(ck, p + "mlp.up_proj", m));
    if (trace) trace->push_back(h);
  }
  return finalNorm ? rms(h, offsetNorm(ck, "norm.weight"), 1e-6) : h;
}

}  // namespace reference
}  // namespace fixtures
