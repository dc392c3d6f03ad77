/*
 * Fills in-memory checkpoints for a dual-stream DiT and a video VAE with seeded tensors, then
 * saves them with a small text encoder in one of two folder layouts. Each checkpoint method
 * creates the output, hands it to a local writer and lists the layers in turn, and the writer
 * turns layer names into stored keys. The models have to agree where they meet: the encoder's
 * hidden width of 32 is the DiT's text width, and the DiT puts out the VAE's 48 latent channels.
 */
#include "Fixtures/Model/TinyPAN2.hpp"

#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "Fixtures/Model/TensorFiller.hpp"
#include "Fixtures/Model/TinyQwen35.hpp"
#include "VelmoraCore/BPETokenizer.hpp"

namespace fixtures {
namespace {

namespace fs = std::filesystem;

// Keeps references to the shape and the output, so both must outlive the writer. Omitted names are
// matched against full keys, with ".weight" or ".bias" at the end.
struct PAN2DiTWriter {
  const TinyPAN2DiT& shape;
  TinyCheckpoint& out;
  TensorFiller fill;
  // Moves on by 5 for each int8 layer written. With the default shape seed 53 it starts at 5300,
  // so the first layer gets 5305 and the second 5310; adding, moving or omitting an int8 layer
  // changes the seeds of those after it.
  uint64_t seed;

  void add(const std::string& name, const at::Tensor& t) {
    if (!shape.omit.count(name)) out.add(name, t);
  }
  void int8(const std::string& layer, int64_t rows, int64_t cols) {
    // Omitting the ".weight" key drops the whole int8 layer, not just that tensor.
    if (shape.omit.count(layer + ".weight")) return;
    out.int8(layer, rows, cols, "int8_tensorwise", shape.convrotGroup, true, seed += 5);
  }
  void dense(const std::string& layer, int64_t rows, int64_t cols) {
    add(layer + ".weight", fill.make({rows, cols}, 1.0 / std::sqrt(double(cols))));
    add(layer + ".bias", fill.make({rows}, 0.1));
  }
  void norm(const std::string& name, int64_t width) { add(name, fill.make({width}, 0.1, 1.0).to(at::kBFloat16)); }
  // Writes one stream's projections and query/key norms. Called twice with the same prefix it
  // gives a joint attention both streams: ".to_q" becomes ".add_q_proj" for text, and ".to_out.0"
  // becomes ".to_add_out".
  void attention(const std::string& p, bool text) {
    const int64_t d = shape.dim;
    for (const char* n : {".to_q", ".to_k", ".to_v", ".to_out.0"}) {
      const std::string video = n;
      const std::string added = video == ".to_q" ? ".add_q_proj" : video == ".to_k" ? ".add_k_proj"
                              : video == ".to_v" ? ".add_v_proj" : ".to_add_out";
      int8(p + (text ? added : video), d, d);
    }
    // The norms work on one head, so their width is 128 while the projections are 256 wide.
    norm(p + (text ? ".norm_added_q.weight" : ".norm_q.weight"), shape.headWidth);
    norm(p + (text ? ".norm_added_k.weight" : ".norm_k.weight"), shape.headWidth);
  }
};

}  // namespace

TinyCheckpoint TinyPAN2DiT::checkpoint() const {
  TinyCheckpoint out;
  PAN2DiTWriter w{*this, out, TensorFiller(out, at::kFloat, seed), seed * 100};
  const int64_t d = dim;
  // The kernel is one frame by 2 x 2 latent pixels, so each patch of 97 channels becomes one token
  // of width 256.
  w.add("x_embedder.weight", w.fill.make({d, inChannels, 1, 2, 2}, 0.1).to(at::kBFloat16));
  w.add("x_embedder.bias", w.fill.make({d}, 0.1).to(at::kBFloat16));
  w.dense("time_embedder.linear_1", d, 256);
  w.dense("time_embedder.linear_2", d, d);
  w.norm("context_embedder.0.weight", textDim);
  w.int8("context_embedder.1", d, textDim);
  for (int64_t i = 0; i < refiners; ++i) {
    const std::string p = "context_refiner." + std::to_string(i);
    w.norm(p + ".norm1.weight", d);
    w.norm(p + ".norm2.weight", d);
    w.attention(p + ".attn", false);
    // The first layer puts out twice what the second takes in (1024 against 512), which leaves
    // room for a gate half. The main blocks below have no such doubling.
    w.int8(p + ".ff.net.0.proj", 2 * ffn, d);
    w.int8(p + ".ff.net.2", d, ffn);
  }
  w.add("context_type_embedding", w.fill.make({d}, 0.1));
  for (int64_t i = 0; i < blocks; ++i) {
    const std::string p = "transformer_blocks." + std::to_string(i);
    // The video stream gets its six modulation vectors from a projection of width 6 x 256; the
    // text stream has a learned table of six rows instead.
    w.dense(p + ".norm1.linear", 6 * d, d);
    w.add(p + ".scale_shift_table_context", w.fill.make({1, 6, d}, 0.1));
    w.attention(p + ".attn", false);
    w.attention(p + ".attn", true);
    w.int8(p + ".ff.net.0.proj", ffn, d);
    w.int8(p + ".ff.net.2", d, ffn);
    w.int8(p + ".ff_context.net.0.proj", ffn, d);
    w.int8(p + ".ff_context.net.2", d, ffn);
  }
  w.dense("norm_out.linear", 2 * d, d);
  // 48 latent channels for each of the 4 pixels in a 2 x 2 patch make 192 outputs per token.
  w.int8("proj_out", 48 * 4, d);
  return out;
}

namespace {

struct PAN2VAEWriter {
  TensorFiller fill;
  void conv(const std::string& key, std::vector<int64_t> shape) { fill.conv(key, shape); }
  void gamma(const std::string& key, int64_t c) { fill.random(key + ".gamma", {c, 1, 1}, 0.1, 1.0); }
  // Three-tap temporal 3x3 convolutions, as the checkpoint stores them for both halves.
  void res(const std::string& key, int64_t in, int64_t out) {
    gamma(key + ".norm1", in);
    conv(key + ".conv1", {out, in, 3, 3, 3});
    gamma(key + ".norm2", out);
    conv(key + ".conv2", {out, out, 3, 3, 3});
    // A shortcut exists only where the width changes. With the default decoder widths that is up
    // block 1 (32 to 16) and up block 3 (16 to 8).
    if (in != out) conv(key + ".conv_shortcut", {out, in, 1, 1, 1});
  }
  void mid(const std::string& key, int64_t c) {
    res(key + ".resnets.0", c, c);
    gamma(key + ".attentions.0.norm", c);
    // Query, key and value share one convolution, hence three times the channels. The kernel has
    // no time axis, unlike those of the residual blocks.
    conv(key + ".attentions.0.to_qkv", {3 * c, c, 1, 1});
    conv(key + ".attentions.0.proj", {c, c, 1, 1});
    res(key + ".resnets.1", c, c);
  }
};

}  // namespace

TinyCheckpoint TinyWan22VAE::checkpoint() const {
  TinyCheckpoint out;
  PAN2VAEWriter w{TensorFiller(out, at::kFloat, seed)};
  // Decoder.
  w.conv("post_quant_conv", {48, 48, 1, 1, 1});
  const auto& d = decoder;
  w.conv("decoder.conv_in", {d[0], 48, 3, 3, 3});
  w.mid("decoder.mid_block", d[0]);
  struct Up { int64_t in, out; bool space, time; };
  // Each block's input width must equal the output width of the one before, so the pairs are taken
  // from neighbouring entries of the width array.
  const Up ups[] = {{d[0], d[1], true, true}, {d[1], d[2], true, fourTimesTime}, {d[2], d[3], true, false},
                    {d[3], d[4], false, false}};
  for (int64_t i = 0; i < 4; ++i) {
    const std::string p = "decoder.up_blocks." + std::to_string(i);
    w.res(p + ".resnets.0", ups[i].in, ups[i].out);
    if (ups[i].space) w.conv(p + ".upsampler.resample.1", {ups[i].out, ups[i].out, 3, 3});
    // Twice the channels come out so that they can be split into two frames. The encoder's time
    // convolution further down keeps its width, since it merges frames by stride.
    if (ups[i].time) w.conv(p + ".upsampler.time_conv", {2 * ups[i].out, ups[i].out, 3, 1, 1});
  }
  w.gamma("decoder.norm_out", d[4]);
  w.conv("decoder.conv_out", {12, d[4], 3, 3, 3});
  // Encoder.
  w.conv("encoder.conv_in", {16, 12, 3, 3, 3});
  struct Down { int64_t in, out; bool space, time; };
  const Down downs[] = {{16, 16, true, false}, {16, 32, true, true}, {32, 32, true, false}, {32, 32, false, false}};
  for (int64_t i = 0; i < 4; ++i) {
    const std::string p = "encoder.down_blocks." + std::to_string(i);
    w.res(p + ".resnets.0", downs[i].in, downs[i].out);
    if (downs[i].space) w.conv(p + ".downsampler.resample.1", {downs[i].out, downs[i].out, 3, 3});
    if (downs[i].time) w.conv(p + ".downsampler.time_conv", {downs[i].out, downs[i].out, 3, 1, 1});
  }
  w.mid("encoder.mid_block", 32);
  w.gamma("encoder.norm_out", 32);
  // 96 is twice the 48 latent channels: a mean and a log variance for each.
  w.conv("encoder.conv_out", {96, 32, 3, 3, 3});
  w.conv("quant_conv", {96, 96, 1, 1, 1});
  return out;
}

namespace {

// Four layers are the fewest that include both mixer kinds, as only the fourth one uses attention.
// The full tokenizer row count gives each added token id an embedding row.
TinyQwen35 pan2Text() {
  TinyQwen35 text;
  text.layers = 4;
  text.vocab = kQwen35TokenizerRows;
  text.hidden = 32;
  text.int8 = true;
  text.convrotGroup = 16;
  return text;
}

}  // namespace

void writePAN2Models(const fs::path& root) {
  fs::create_directories(root / "text_encoders");
  fs::create_directories(root / "diffusion_models/pan2");
  fs::create_directories(root / "vae");
  pan2Text().write(root / "text_encoders/qwen3.5_9b_int8_convrot.safetensors");
  TinyPAN2DiT().write(root / "diffusion_models/pan2/pan2_int8_convrot.safetensors");
  TinyWan22VAE().write(root / "vae/pan2_wan2.2_vae.safetensors");
}

// Uses the same default shapes and seeds as writePAN2Models, so a render from either layout can be
// compared with the other.
void writePAN2SourceTree(const fs::path& root) {
  const fs::path src = root / "src/pan2";
  fs::create_directories(src / "text_encoder");
  fs::create_directories(src / "transformer");
  fs::create_directories(src / "vae");
  pan2Text().write(src / "text_encoder/model.safetensors");
  TinyPAN2DiT().write(src / "transformer/diffusion_pytorch_model.safetensors");
  TinyWan22VAE().write(src / "vae/diffusion_pytorch_model.safetensors");
}

}  // namespace fixtures
