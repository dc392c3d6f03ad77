/*
 * Builds small checkpoints for the three Music 3 models: the autoregressive one with its tokenizer
 * inside, the diffusion transformer and the audio decoder. The first two draw their tensors
 * through Writer, which keeps one running seed and picks int8 or floating storage; the decoder
 * uses free helpers with seeds passed in. writeMusic3Picker() starts from an autoregressive
 * checkpoint without layers and overwrites its tables, so that the tokens it picks are known
 * beforehand. writeMusic3Models() saves one of each model under a root.
 */
#include "Fixtures/Model/TinyMusic3.hpp"

#include <cstring>

#include "VelmoraCore/BPETokenizer.hpp"

namespace fixtures {
namespace {

std::string str(int64_t v) { return std::to_string(v); }

// Scales for norms, kept close to 1 so that normalized values keep their size.
at::Tensor nearOne(int64_t n, uint64_t seed, at::ScalarType dtype) {
  return (randomTensor({n}, at::kFloat, seed) * 0.1 + 1).to(dtype);
}

// Adds tensors to a checkpoint it only refers to, which must outlive it. Each draw calls next(),
// so adding, removing or reordering calls changes the values of what follows.
class Writer {
 public:
  Writer(TinyCheckpoint& out, bool int8, uint64_t seed, at::ScalarType dtype)
      : out_(out), int8_(int8), seed_(seed), dtype_(dtype) {}
  // Takes the layer's name and appends ".weight" and ".bias" itself, whereas norm() and table()
  // expect the full tensor name.
  void linear(const std::string& name, int64_t o, int64_t i, bool bias = false) {
    if (int8_) {
      out_.int8(name, o, i, "int8_tensorwise", 64, bias, next());
    } else {
      out_.add(name + ".weight", (randomTensor({o, i}, at::kFloat, next()) / std::sqrt(double(i))).to(dtype_));
      if (bias) out_.add(name + ".bias", randomTensor({o}, dtype_, next()));
    }
  }
  // Ignores the int8 flag, for layers that stay in floating point even in a quantized file.
  void dense(const std::string& name, int64_t o, int64_t i, bool bias) {
    out_.add(name + ".weight", (randomTensor({o, i}, at::kFloat, next()) / std::sqrt(double(i))).to(dtype_));
    if (bias) out_.add(name + ".bias", (randomTensor({o}, at::kFloat, next()) * 0.1).to(dtype_));
  }
  void norm(const std::string& name, int64_t n) { out_.add(name, nearOne(n, next(), dtype_)); }
  void table(const std::string& name, int64_t rows, int64_t width, double scale = 1.0) {
    out_.add(name, (randomTensor({rows, width}, at::kFloat, next()) * scale).to(dtype_));
  }
  // Returns the seed after the step, so the first draw uses the starting seed plus 7.
  uint64_t next() { return seed_ += 7; }

 private:
  TinyCheckpoint& out_;
  bool int8_;
  uint64_t seed_;
  at::ScalarType dtype_;
};

// The ids are row numbers in the prefill embedding table, which therefore needs more than 151,669
// rows to cover the last tag.
const std::pair<const char*, int64_t> kTags[] = {
    {"<|im_start|>", 151644},     {"<|im_end|>", 151645},       {"<|audio_cfg|>", 151654},
    {"<|caption_start|>", 151660}, {"<|caption_end|>", 151661}, {"<|lyrics_start|>", 151662},
    {"<|lyrics_end|>", 151663},   {"<|audio_start|>", 151669},
};

// Copies into a second checkpoint what omit does not name, and leaves the first one unchanged.
// Names must match in full, so a layer's weight and bias have to be listed separately.
void erase(TinyCheckpoint& ck, const std::set<std::string>& omit, TinyCheckpoint& out) {
  for (const auto& [name, tensor] : ck.tensors()) {
    if (!omit.count(name)) out.add(name, tensor.array, tensor.dtype);
  }
}

}  // namespace

nlohmann::json music3TokenizerJSON(const nlohmann::json& merges) {
  nlohmann::json vocab = nlohmann::json::object();
  // Gives each byte its own value as id: "A" is 65. Any text can then be encoded without merges,
  // one token per byte.
  for (int b = 0; b < 256; ++b) vocab[core::BPETokenizer::byteLevelEncode(std::string(1, static_cast<char>(b)))] = b;
  nlohmann::json added = nlohmann::json::array();
  for (const auto& [content, id] : kTags) added.push_back({{"content", content}, {"id", id}, {"special", true}});
  return {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}, {"added_tokens", added}};
}

at::Tensor music3TokenizerTensor(const std::string& text) {
  // One element per byte with no terminator, so the tensor's length is the text's length. The
  // bytes are copied, and the string may go away afterwards.
  at::Tensor bytes = at::empty({static_cast<int64_t>(text.size())}, at::kByte);
  std::memcpy(bytes.data_ptr(), text.data(), text.size());
  return bytes;
}

TinyCheckpoint TinyMusic3AR::build() const {
  TinyCheckpoint ck;
  Writer w(ck, int8, seed, at::kBFloat16);
  // Queries take h outputs, keys and values kvHeads * 128 each. With h = 256 and one key/value
  // head the fused layer has 256 + 2 * 128 = 512 rows.
  const int64_t h = hidden, qkv = h + 2 * kvHeads * 128;
  // A given tokenizerText is stored as it is, without being parsed, so a test can supply other
  // contents.
  ck.add("tokenizer_json", music3TokenizerTensor(tokenizerText ? *tokenizerText : music3TokenizerJSON().dump()));
  for (int64_t i = 0; i < layers; ++i) {
    const std::string p = "model.layers." + str(i) + ".";
    w.norm(p + "input_layernorm.weight", h);
    w.norm(p + "post_attention_layernorm.weight", h);
    w.norm(p + "self_attn.q_norm.weight", 128);
    w.norm(p + "self_attn.k_norm.weight", 128);
    w.linear(p + "self_attn.qkv_proj", qkv, h);
    w.linear(p + "self_attn.o_proj", h, h);
    w.linear(p + "mlp.gate_up_proj", 2 * intermediate, h);
    w.linear(p + "mlp.down_proj", h, intermediate);
  }
  w.norm("model.norm.weight", h);
  w.table("model.embed_tokens_prefill.weight", prefillRows, h);
  w.table("model.embed_tokens_audio.weight", audioRows, h);
  // The 7 * 1024 = 7,168 rows match the seven audio heads below with 1,024 outputs each.
  w.table("model.audio_extra_embedding.weight", 7 * 1024, h);
  w.dense("model.lm_head_pruned", lmHeadOut, h, true);
  // Token 0 ends the song: far below every other logit, a song runs to its requested length.
  at::Tensor bias = (randomTensor({lmHeadOut}, at::kFloat, w.next()) * 0.1);
  // Stored in bfloat16 this becomes -9984, still far below the other entries.
  bias[0] = -1e4;
  // dense() has already added a bias under this name; the code relies on this later one taking its
  // place, so the order matters.
  ck.add("model.lm_head_pruned.bias", bias.to(at::kBFloat16));
  w.linear("model.audio_decoder.projection", h, h);
  w.table("model.audio_decoder.pos_embedding.weight", 8, h, 0.1);
  for (int k = 0; k < 7; ++k) w.linear("model.audio_decoder.audio_heads." + str(k), 1024, h);
  for (int64_t j = 0; j < depthLayers; ++j) {
    const std::string p = "model.audio_decoder.layers." + str(j) + ".";
    w.norm(p + "input_layernorm.weight", h);
    w.norm(p + "post_attention_layernorm.weight", h);
    // Unlike the main layers, the depth layers give keys and values the full width h, hence 3 * h.
    w.linear(p + "self_attn.qkv_proj", 3 * h, h);
    w.linear(p + "self_attn.o_proj", h, h);
    // Zero or less means the depth layers use the main layers' feed-forward width.
    const int64_t inner = depthIntermediate > 0 ? depthIntermediate : intermediate;
    w.linear(p + "mlp.gate_up_proj", 2 * inner, h);
    w.linear(p + "mlp.down_proj", h, inner);
  }
  w.norm("model.audio_decoder.norm.weight", h);
  // With nothing to leave out, the checkpoint is returned without the copying pass.
  if (omit.empty()) return ck;
  TinyCheckpoint kept;
  erase(ck, omit, kept);
  return kept;
}

std::filesystem::path TinyMusic3AR::write(const std::filesystem::path& file) const {
  std::filesystem::create_directories(file.parent_path());
  build().write(file);
  return file;
}

// Writes a model whose choices are fixed by one-hot rows. For 5, 9, 2 the start tag's row is axis
// 0, which head row 5 scores; audio row 4 is axis 1, scored by head row 9; audio row 8 is axis 2,
// scored by head row 2.
std::filesystem::path writeMusic3Picker(const std::filesystem::path& file, int64_t first, int64_t second,
                                        int64_t third) {
  TinyMusic3AR spec;
  // Without layers no random attention or feed-forward weights can turn the embedding away from
  // its axis.
  spec.layers = 0;
  spec.depthLayers = 0;
  spec.int8 = false;
  TinyCheckpoint ck = spec.build();
  // Must be at least 3, since the chain uses axes 0, 1 and 2.
  const int64_t h = spec.hidden;
  auto basis = [&](int64_t i) {
    at::Tensor e = at::zeros({h}, at::kFloat);
    e[i] = 1.0;
    return e;
  };
  // The prompt's last id (<|audio_start|>) points along axis 0, which the head scores as
  // `first`; the code of `first` points along axis 1, scored as `second`; and so on.
  at::Tensor prefill = at::zeros({spec.prefillRows, h}, at::kFloat);
  at::Tensor audio = at::zeros({spec.audioRows, h}, at::kFloat);
  at::Tensor head = at::zeros({16384, h}, at::kFloat);
  prefill[151669] = basis(0);
  head[first] += basis(0);
  // Token 0 ends the song and has no audio row, so token t uses row t - 1 and a 0 breaks off the
  // chain here.
  if (first >= 1) {
    audio[first - 1] = basis(1);
    head[second] += basis(1);
  }
  if (second >= 1) {
    audio[second - 1] = basis(2);
    // Added rather than assigned, so a row can answer to two axes: if third equals first, that row
    // scores both axis 0 and axis 2.
    head[third] += basis(2);
  }
  // These names are already in the checkpoint from build(), so the calls must come after it to
  // replace the random tables.
  ck.add("model.embed_tokens_prefill.weight", prefill.to(at::kBFloat16));
  ck.add("model.embed_tokens_audio.weight", audio.to(at::kBFloat16));
  // Zeros, so that the extra codes add no random direction to the one-hot audio rows.
  ck.add("model.audio_extra_embedding.weight", at::zeros({7 * 1024, h}, at::kBFloat16));
  ck.add("model.lm_head_pruned.weight", head.to(at::kBFloat16));
  // Clears the large negative bias that build() puts on token 0, which lets a 0 among the three
  // arguments win as well.
  ck.add("model.lm_head_pruned.bias", at::zeros({16384}, at::kBFloat16));
  std::filesystem::create_directories(file.parent_path());
  ck.write(file);
  return file;
}

// Adds the transformer's tensors, nearly all in half precision. Only the attention and
// feed-forward layers of the blocks go through linear() and can become int8; the projections and
// the timestep layers use dense() and stay floating.
TinyCheckpoint TinyMusic3DiT::build() const {
  TinyCheckpoint ck;
  Writer w(ck, int8, seed, at::kHalf);
  const std::string t = "diffusion_transformer.transformer.";
  // project_in and the preprocessing convolution both take this width, the 256 fixed channels plus
  // dim for the conditioning that latent_conditioners.0 produces.
  const int64_t input = 256 + dim;
  for (int64_t i = 0; i < blocks; ++i) {
    const std::string p = t + "layers." + str(i);
    w.norm(p + ".pre_norm.gamma", dim);
    // The shifts are scaled to a tenth, so next to gammas near 1 the norms stay close to neutral.
    ck.add(p + ".pre_norm.beta", (randomTensor({dim}, at::kFloat, w.next()) * 0.1).to(at::kHalf));
    w.norm(p + ".ff_norm.gamma", dim);
    ck.add(p + ".ff_norm.beta", (randomTensor({dim}, at::kFloat, w.next()) * 0.1).to(at::kHalf));
    w.linear(p + ".self_attn.to_qkv", 3 * dim, dim);
    w.linear(p + ".self_attn.to_out", dim, dim);
    // Writes 2 * ff outputs while the next layer reads only ff, as in a gated feed-forward where
    // one half multiplies the other.
    w.linear(p + ".ff.ff.0.proj", 2 * ff, dim, true);
    w.linear(p + ".ff.ff.2", dim, ff, true);
  }
  ck.add("cond_layer_logits", randomTensor({8}, at::kHalf, w.next()));
  ck.add("cond_layer_scale", at::full({1}, 0.5, at::kHalf));
  ck.add("latent_conditioners.0.weight", (randomTensor({dim, condIn, 3}, at::kFloat, w.next()) * 0.05).to(at::kHalf));
  ck.add("latent_conditioners.0.bias", (randomTensor({dim}, at::kFloat, w.next()) * 0.1).to(at::kHalf));
  ck.add("diffusion_transformer.preprocess_conv.weight",
         (randomTensor({input, input, 1}, at::kFloat, w.next()) * 0.02).to(at::kHalf));
  ck.add("diffusion_transformer.postprocess_conv.weight",
         (randomTensor({128, 128, 1}, at::kFloat, w.next()) * 0.02).to(at::kHalf));
  // Kept in float32, unlike the tensors around it.
  ck.add("diffusion_transformer.timestep_features.weight", randomTensor({fourier, 1}, at::kFloat, w.next()));
  // Takes two inputs for each of the fourier rows above, so both sizes must change together.
  w.dense("diffusion_transformer.to_timestep_embed.0", dim, 2 * fourier, true);
  w.dense("diffusion_transformer.to_timestep_embed.2", dim, dim, true);
  w.dense(t + "project_in", dim, input, false);
  w.dense(t + "project_out", 128, dim, false);
  // Gives 16 falling frequencies, 10000^(-k / 16): 1 for k = 0, 0.01 for k = 8 and about 0.00018
  // for k = 15, which half precision can still hold.
  at::Tensor inv = at::pow(10000.0, -at::arange(0, 16, at::kFloat) / 16.0);
  ck.add(t + "rotary_pos_emb.inv_freq", inv.to(at::kHalf));
  return ck;
}

std::filesystem::path TinyMusic3DiT::write(const std::filesystem::path& file) const {
  std::filesystem::create_directories(file.parent_path());
  build().write(file);
  return file;
}

namespace {

// Stores a convolution as direction and magnitude, with one magnitude per output channel. It uses
// seed, seed + 1 and seed + 2, so callers must step by at least 3 to avoid repeated draws.
void weightNormConv(TinyCheckpoint& ck, const std::string& name, int64_t a, int64_t b, int64_t kernel,
                    uint64_t seed) {
  ck.add(name + ".weight_v", randomTensor({a, b, kernel}, at::kFloat, seed));
  // At least 0.5, so no channel is scaled to nothing.
  ck.add(name + ".weight_g", (randomTensor({a, 1, 1}, at::kFloat, seed + 1).abs() * 0.5 + 0.5));
  ck.add(name + ".bias", randomTensor({a}, at::kFloat, seed + 2) * 0.01);
}

void snake(TinyCheckpoint& ck, const std::string& name, int64_t c, uint64_t seed) {
  // Kept at 0.5 or more because the snake activation divides by alpha.
  ck.add(name + ".alpha", randomTensor({1, c, 1}, at::kFloat, seed).abs() + 0.5);
}

}  // namespace

// Builds the decoder from an input projection, a first convolution, four upsampling blocks and a
// one-channel output. Block b goes from widths[b - 1] to widths[b], so widths needs five entries.
// Each draw or helper call moves the seed on by 7, clear of the three seeds a convolution uses.
TinyCheckpoint TinyMusic3DAV::build() const {
  TinyCheckpoint ck;
  uint64_t s = seed;
  // Not stored themselves; they show only in the transposed kernels of twice the stride, 16, 16, 8
  // and 4. Together they upsample by 8 * 8 * 4 * 2 = 512.
  const int64_t strides[] = {8, 8, 4, 2};
  ck.add("dec_in_proj.weight", randomTensor({channels, 64, 1}, at::kFloat, s += 7) * 0.1);
  ck.add("dec_in_proj.bias", randomTensor({channels}, at::kFloat, s += 7) * 0.01);
  const std::string p = "decoder.model.";
  weightNormConv(ck, p + "0", widths[0], channels, 7, s += 7);
  for (int b = 1; b <= 4; ++b) {
    const std::string q = p + str(b) + ".block";
    const int64_t in = widths[b - 1], out = widths[b];
    snake(ck, q + ".0", in, s += 7);
    // Transposed: [in, out, kernel] with one magnitude per input channel and a bias per output.
    ck.add(q + ".1.weight_v", randomTensor({in, out, 2 * strides[b - 1]}, at::kFloat, s += 7));
    ck.add(q + ".1.weight_g", randomTensor({in, 1, 1}, at::kFloat, s += 7).abs() * 0.5 + 0.5);
    ck.add(q + ".1.bias", randomTensor({out}, at::kFloat, s += 7) * 0.01);
    // Three residual units follow the activation and the transposed convolution, which hold
    // indices 0 and 1, so the units start at 2. Each has a convolution of kernel 7 and then one of
    // kernel 1, at the block's output width.
    for (int u = 2; u <= 4; ++u) {
      const std::string r = q + "." + str(u) + ".block";
      snake(ck, r + ".0", out, s += 7);
      weightNormConv(ck, r + ".1", out, out, 7, s += 7);
      snake(ck, r + ".2", out, s += 7);
      weightNormConv(ck, r + ".3", out, out, 1, s += 7);
    }
  }
  snake(ck, p + "5", widths[4], s += 7);
  weightNormConv(ck, p + "6", 1, widths[4], 7, s += 7);
  return ck;
}

std::filesystem::path TinyMusic3DAV::write(const std::filesystem::path& file) const {
  std::filesystem::create_directories(file.parent_path());
  build().write(file);
  return file;
}

// The root need not exist, since each write() creates the parent folders of its own file. The
// three files do not depend on each other, so their order is free.
void writeMusic3Models(const std::filesystem::path& root, const TinyMusic3AR& ar, const TinyMusic3DiT& dit,
                       const TinyMusic3DAV& dav) {
  ar.write(root / kMusic3Encoder);
  dit.write(root / kMusic3DiT);
  dav.write(root / kMusic3DAV);
}

}  // namespace fixtures
