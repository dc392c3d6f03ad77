#include "Fixtures/Model/TinyKrea2.hpp"

#include <cmath>
#include <string>

#include "Fixtures/Model/TensorFiller.hpp"
#include "Fixtures/Model/TinyQwen3VLText.hpp"

namespace fixtures {
namespace {

struct WanWriter {
  TensorFiller fill;
  bool rank5;

  // A k x k convolution, rank 5 with three temporal taps when asked (the earlier taps are noise
  // the single-frame decoder must ignore).
  void conv(const std::string& name, int64_t out, int64_t in, int64_t k) {
    if (rank5) {
      fill.conv(name, {out, in, 3, k, k});
    } else {
      fill.conv(name, {out, in, k, k});
    }
  }
  void gamma(const std::string& name, int64_t c, bool fourD) {
    if (fourD) {
      fill.random(name + ".gamma", {c, 1, 1, 1}, 0.1, 1.0);
    } else {
      fill.random(name + ".gamma", {c, 1, 1}, 0.1, 1.0);
    }
  }
  void block(const std::string& name, int64_t in, int64_t out) {
    gamma(name + ".residual.0", in, rank5);
    conv(name + ".residual.2", out, in, 3);
    gamma(name + ".residual.3", out, !rank5);
    conv(name + ".residual.6", out, out, 3);
    if (in != out) conv(name + ".shortcut", out, in, 1);
  }
};

struct DiTWriter {
  const TinyKrea2DiT& tiny;
  TinyCheckpoint& out;
  uint64_t seed;

  void linear(const std::string& name, int64_t rows, int64_t cols) {
    // The widest rotation group (of 256, 64, 16, 4) that divides the inputs.
    int64_t group = tiny.convrotGroup;
    while (group > 4 && cols % group != 0) group /= 4;
    if (!tiny.dense) return int8Layer(out, name, rows, cols, group, false, seed);
    const double scale = 1.0 / std::sqrt(static_cast<double>(cols));
    out.add(name + ".weight", (randomTensor({rows, cols}, at::kFloat, seed++) * scale).to(at::kBFloat16));
  }
  void norm(const std::string& name, int64_t width) {
    out.add(name + ".scale", (randomTensor({width}, at::kFloat, seed++) * tiny.scaleSpread).to(at::kBFloat16));
  }
  void attention(const std::string& p, int64_t width, int64_t heads, int64_t kvHeads) {
    linear(p + ".wq", heads * 128, width);
    linear(p + ".wk", kvHeads * 128, width);
    linear(p + ".wv", kvHeads * 128, width);
    linear(p + ".gate", heads * 128, width);
    linear(p + ".wo", width, heads * 128);
    norm(p + ".qknorm.qnorm", 128);
    norm(p + ".qknorm.knorm", 128);
  }
  void mlp(const std::string& p, int64_t width) {
    linear(p + ".gate", tiny.hidden, width);
    linear(p + ".up", tiny.hidden, width);
    linear(p + ".down", width, tiny.hidden);
  }
  void textBlock(const std::string& p) {
    norm(p + ".prenorm", tiny.textDim);
    norm(p + ".postnorm", tiny.textDim);
    attention(p + ".attn", tiny.textDim, tiny.textHeads, tiny.textHeads);
    mlp(p + ".mlp", tiny.textDim);
  }
};

}  // namespace

TinyCheckpoint TinyKrea2DiT::checkpoint() const {
  TinyCheckpoint out;
  DiTWriter w{*this, out, seed};
  const int64_t f = features;
  w.linear("first", f, 64);
  w.linear("tmlp.0", f, 256);
  w.linear("tmlp.2", f, f);
  w.linear("tproj.1", 6 * f, f);
  for (int i = 0; i < 2; ++i) w.textBlock("txtfusion.layerwise_blocks." + std::to_string(i));
  out.add("txtfusion.projector.weight", (randomTensor({1, 12}, at::kFloat, w.seed++) * 0.3).to(at::kBFloat16));
  for (int i = 0; i < 2; ++i) w.textBlock("txtfusion.refiner_blocks." + std::to_string(i));
  w.norm("txtmlp.0", textDim);
  w.linear("txtmlp.1", hidden, textDim);
  w.linear("txtmlp.3", f, hidden);
  for (int64_t k = 0; k < layers; ++k) {
    const std::string p = "blocks." + std::to_string(k);
    out.add(p + ".mod.lin", (randomTensor({6 * f}, at::kFloat, w.seed++) * 0.1).to(at::kBFloat16));
    w.norm(p + ".prenorm", f);
    w.norm(p + ".postnorm", f);
    w.attention(p + ".attn", f, heads, kvHeads);
    w.mlp(p + ".mlp", f);
  }
  w.norm("last.norm", f);
  w.linear("last.linear", 64, f);
  out.add("last.modulation.lin", (randomTensor({2, f}, at::kFloat, w.seed++) * 0.1).to(at::kBFloat16));
  return out;
}

TinyCheckpoint tinyKrea2TextEncoder(int64_t layers) {
  TinyQwen3VLText text;
  text.vocab = 151646;
  text.hidden = 16;
  text.layers = layers;
  text.heads = 1;
  text.kvHeads = 1;
  text.mlp = 32;
  text.fp8 = true;
  return text.checkpoint();
}

void writeKrea2Models(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  fs::create_directories(root / "text_encoders");
  fs::create_directories(root / "diffusion_models/krea2");
  fs::create_directories(root / "vae");
  tinyKrea2TextEncoder().write(root / "text_encoders/qwen3vl_4b_fp8_scaled.safetensors");
  TinyKrea2DiT{}.write(root / "diffusion_models/krea2/krea2_turbo_int8_convrot.safetensors");
  TinyWan21VAE{}.write(root / "vae/qwen_image_vae.safetensors");
}

TinyCheckpoint TinyWan21VAE::checkpoint() const {
  TinyCheckpoint tiny;
  WanWriter w{TensorFiller(tiny, at::kFloat, seed), rank5};
  const int64_t mid = widths[0];
  w.conv("conv2", 16, 16, 1);
  w.conv("decoder.conv1", mid, 16, 3);
  w.block("decoder.middle.0", mid, mid);
  w.gamma("decoder.middle.1.norm", mid, false);
  w.conv("decoder.middle.1.to_qkv", 3 * mid, mid, 1);
  w.conv("decoder.middle.1.proj", mid, mid, 1);
  w.block("decoder.middle.2", mid, mid);
  int n = 0;
  int64_t in = mid;
  for (int level = 0; level < 4; ++level) {
    const int64_t out = widths[level + 1];
    for (int b = 0; b < 3; ++b) {
      w.block("decoder.upsamples." + std::to_string(n++), b == 0 ? in : out, out);
    }
    if (level < 3) w.conv("decoder.upsamples." + std::to_string(n++) + ".resample.1", out, out, 3);
    in = out;
  }
  w.gamma("decoder.head.0", in, false);
  w.conv("decoder.head.2", 3, in, 3);
  // The encoder half of the file is never read by the image decoder.
  w.conv("encoder.conv1", 8, 3, 3);
  w.conv("conv1", 32, 32, 1);
  return tiny;
}

}  // namespace fixtures
