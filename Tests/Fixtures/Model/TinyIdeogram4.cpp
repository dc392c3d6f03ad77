#include "Fixtures/Model/TinyIdeogram4.hpp"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "Fixtures/Model/TinyQwen3VLText.hpp"
#include "VelmoraCore/BPETokenizer.hpp"

namespace fixtures {
namespace {

namespace fs = std::filesystem;

void norm(TinyCheckpoint& out, const std::string& name, int64_t width, uint64_t& seed, at::ScalarType dtype) {
  out.add(name + ".weight", (randomTensor({width}, at::kFloat, seed++) * 0.1 + 1.0).to(dtype));
}

struct VAEWriter {
  TinyCheckpoint& out;
  uint64_t seed;

  void conv(const std::string& key, int64_t cout, int64_t cin, int64_t k) {
    const double scale = 1.0 / std::sqrt(double(cin * k * k));
    out.add(key + ".weight", (randomTensor({cout, cin, k, k}, at::kFloat, seed++) * scale).to(at::kHalf));
    out.add(key + ".bias", (randomTensor({cout}, at::kFloat, seed++) * 0.05).to(at::kHalf));
  }
  void linear(const std::string& key, int64_t cout, int64_t cin) {
    out.add(key + ".weight", (randomTensor({cout, cin}, at::kFloat, seed++) / std::sqrt(double(cin))).to(at::kHalf));
    out.add(key + ".bias", (randomTensor({cout}, at::kFloat, seed++) * 0.05).to(at::kHalf));
  }
  void groupNorm(const std::string& key, int64_t c) {
    out.add(key + ".weight", (randomTensor({c}, at::kFloat, seed++) * 0.1 + 1.0).to(at::kHalf));
    out.add(key + ".bias", (randomTensor({c}, at::kFloat, seed++) * 0.1).to(at::kHalf));
  }
  void resBlock(const std::string& p, int64_t cin, int64_t cout, const std::string& shortcut) {
    groupNorm(p + ".norm1", cin);
    conv(p + ".conv1", cout, cin, 3);
    groupNorm(p + ".norm2", cout);
    conv(p + ".conv2", cout, cout, 3);
    if (cin != cout) conv(p + shortcut, cout, cin, 1);
  }
};

}  // namespace

TinyCheckpoint TinyIdeogram4DiT::checkpoint() const {
  TinyCheckpoint out;
  uint64_t s = seed;
  auto linear = [&](const std::string& name, int64_t rows, int64_t cols) {
    int8Layer(out, name, rows, cols, convrotGroup, comfyQuant, s);
  };
  linear("input_proj", dim, 128);
  norm(out, "llm_cond_norm", textWidth, s, at::kBFloat16);
  linear("llm_cond_proj", dim, textWidth);
  linear("t_embedding.mlp_in", dim, dim);
  linear("t_embedding.mlp_out", dim, dim);
  linear("adaln_proj", adaln, dim);
  out.add("embed_image_indicator.weight", (randomTensor({2, dim}, at::kFloat, s++) * 0.1).to(at::kBFloat16));
  for (int64_t i = 0; i < layers; ++i) {
    const std::string p = "layers." + std::to_string(i);
    linear(p + ".adaln_modulation", 4 * dim, adaln);
    linear(p + ".attention.qkv", 3 * dim, dim);
    linear(p + ".attention.o", dim, dim);
    linear(p + ".feed_forward.w1", ffn, dim);
    linear(p + ".feed_forward.w2", dim, ffn);
    linear(p + ".feed_forward.w3", ffn, dim);
    norm(out, p + ".attention.norm_q", 256, s, at::kFloat);
    norm(out, p + ".attention.norm_k", 256, s, at::kFloat);
    for (const char* n : {".attention_norm1", ".attention_norm2", ".ffn_norm1", ".ffn_norm2"}) {
      norm(out, p + n, dim, s, at::kBFloat16);
    }
  }
  linear("final_layer.adaln_modulation", dim, adaln);
  linear("final_layer.linear", 128, dim);
  return out;
}

TinyCheckpoint TinyFlux2VAE::checkpoint() const {
  TinyCheckpoint out;
  VAEWriter w{out, seed};
  const std::string shortcut = upBlocks ? ".conv_shortcut" : ".nin_shortcut";
  if (packed) {
    out.add("bn.running_mean", randomTensor({128}, at::kFloat, w.seed++) * 0.1);
    out.add("bn.running_var", randomTensor({128}, at::kFloat, w.seed++).abs() * 0.5 + 0.5);
  }
  const int64_t latent = packed ? 32 : plainChannels;
  const int64_t wide = widths[0];
  if (postQuant) w.conv("decoder.post_quant_conv", latent, latent, 1);
  w.conv("decoder.conv_in", wide, latent, 3);
  const std::string mid = upBlocks ? "decoder.mid_block." : "decoder.mid.";
  const std::string attn = upBlocks ? mid + "attentions.0" : mid + "attn_1";
  w.resBlock(upBlocks ? mid + "resnets.0" : mid + "block_1", wide, wide, shortcut);
  w.groupNorm(attn + (upBlocks ? ".group_norm" : ".norm"), wide);
  // The up_blocks file holds the projections as linear weights, the up file as 1x1 convolutions.
  for (const char* proj : {"q", "k", "v"}) {
    if (upBlocks) {
      w.linear(attn + ".to_" + proj, wide, wide);
    } else {
      w.conv(attn + "." + proj, wide, wide, 1);
    }
  }
  if (upBlocks) {
    w.linear(attn + ".to_out.0", wide, wide);
  } else {
    w.conv(attn + ".proj_out", wide, wide, 1);
  }
  w.resBlock(upBlocks ? mid + "resnets.1" : mid + "block_2", wide, wide, shortcut);
  int64_t width = wide;
  for (int64_t step = 0; step < 4; ++step) {
    const int64_t j = upBlocks ? step : 3 - step;
    const int64_t levelWidth = widths[step];
    for (int64_t i = 0; i < 3; ++i) {
      const std::string p = upBlocks ? "decoder.up_blocks." + std::to_string(j) + ".resnets." + std::to_string(i)
                                     : "decoder.up." + std::to_string(j) + ".block." + std::to_string(i);
      w.resBlock(p, width, levelWidth, shortcut);
      width = levelWidth;
    }
    if (step < 3) {
      w.conv(upBlocks ? "decoder.up_blocks." + std::to_string(j) + ".upsamplers.0.conv"
                      : "decoder.up." + std::to_string(j) + ".upsample.conv",
             width, width, 3);
    }
  }
  w.groupNorm(upBlocks ? "decoder.conv_norm_out" : "decoder.norm_out", width);
  w.conv("decoder.conv_out", 3, width, 3);
  return out;
}

void writeQwenTokenizer(const fs::path& folder) {
  fs::create_directories(folder);
  // Byte tokens in the byte-level encoder's order, printable bytes first: "\n" is "Ċ", id 198.
  std::vector<int> order;
  for (int b = 0; b < 256; ++b) {
    if ((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174) order.push_back(b);
  }
  for (int b = 0; b < 256; ++b) {
    if (!((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174)) order.push_back(b);
  }
  nlohmann::json vocab = nlohmann::json::object();
  for (size_t id = 0; id < order.size(); ++id) {
    vocab[core::BPETokenizer::byteLevelEncode(std::string(1, char(order[id])))] = id;
  }
  // The role word and the double line feed the chat templates meet.
  vocab["er"] = 261;
  vocab["\u010a\u010a"] = 271;
  vocab["us"] = 355;
  vocab["user"] = 872;
  std::ofstream(folder / "vocab.json") << vocab.dump();
  std::ofstream(folder / "merges.txt") << "#version: 0.2\ne r\n\u010a \u010a\nu s\nus er\n";
  const nlohmann::json config{{"added_tokens_decoder",
                               {{"151644", {{"content", "<|im_start|>"}, {"special", true}}},
                                {"151645", {{"content", "<|im_end|>"}, {"special", true}}},
                                {"151652", {{"content", "<|vision_start|>"}, {"special", true}}},
                                {"151653", {{"content", "<|vision_end|>"}, {"special", true}}},
                                {"151655", {{"content", "<|image_pad|>"}, {"special", true}}}}}};
  std::ofstream(folder / "tokenizer_config.json") << config.dump();
}

void writeIdeogram4Models(const fs::path& root) {
  fs::create_directories(root / "text_encoders");
  fs::create_directories(root / "diffusion_models/ideogram");
  fs::create_directories(root / "vae");
  TinyQwen3VLText text;
  text.vocab = 151646;
  text.hidden = 16;
  text.layers = 34;
  text.heads = 1;
  text.kvHeads = 1;
  text.mlp = 32;
  text.int8 = true;
  text.convrotGroup = 16;
  text.write(root / "text_encoders/qwen3vl_8b_int8_convrot.safetensors");
  TinyIdeogram4DiT cond;
  cond.write(root / "diffusion_models/ideogram/ideogram4_int8_convrot.safetensors");
  TinyIdeogram4DiT uncond;
  uncond.comfyQuant = true;
  uncond.seed = 77;
  uncond.write(root / "diffusion_models/ideogram/ideogram4_unconditional_int8_convrot.safetensors");
  TinyFlux2VAE{}.write(root / "vae/flux2-vae.safetensors");
}

void installTokenizerBesideProgram() { installResourceBesideProgram("qwen25_tokenizer", writeQwenTokenizer); }

void installResourceBesideProgram(const std::string& name, void (*write)(const fs::path& folder)) {
  const fs::path program = fs::canonical("/proc/self/exe");
  const fs::path folder = program.parent_path().parent_path() / "share/velmora" / name;
  if (fs::exists(folder / "tokenizer_config.json")) return;
  // Written under a private name and renamed, so parallel test processes never see half a folder.
  fs::create_directories(folder.parent_path());
  const fs::path staging = folder.string() + ".tmp" + std::to_string(::getpid());
  write(staging);
  std::error_code ignored;
  fs::rename(staging, folder, ignored);
  fs::remove_all(staging, ignored);
}

}  // namespace fixtures
