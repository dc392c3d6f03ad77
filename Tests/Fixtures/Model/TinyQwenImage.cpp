/*
 * Generates the diffusion transformer, VAE and text encoder checkpoints of a miniature Qwen-Image
 * setup and lays them out under one root. The transformer and VAE builders draw tensors from a
 * running seed, so the same settings give the same file and the order of the calls is part of the
 * result. Widths must agree across files: the text encoder's hidden width of 16 is what the
 * transformer's txt_in layers read.
 */
#include "Fixtures/Model/TinyQwenImage.hpp"

#include <cmath>
#include <string>

#include "Fixtures/Model/TinyQwen3VLText.hpp"
#include "Fixtures/Model/TinyQwen3VLVision.hpp"

namespace fixtures {

TinyCheckpoint TinyQwenImageDiT::checkpoint() const {
  TinyCheckpoint out;
  uint64_t s = seed;
  // Adds one projection in the chosen form. The int8 form advances the seed by three and the dense
  // form by two, so the two forms of a checkpoint hold different values from the first projection
  // on and are not expected to compute the same function.
  auto linear = [&](const std::string& name, int64_t rows, int64_t cols) {
    if (int8) {
      out.int8(name, rows, cols, "int8_tensorwise", convrotGroup, true, s);
      s += 3;
    } else {
      out.add(name + ".weight", (randomTensor({rows, cols}, at::kFloat, s++) * (1.0 / std::sqrt(double(cols)))).to(denseDtype));
      out.add(name + ".bias", (randomTensor({rows}, at::kFloat, s++) * 0.1).to(denseDtype));
    }
  };
  out.add("txt_in.text_norm.weight", randomTensor({textWidth}, at::kFloat, s++) * 0.1);
  linear("txt_in.in_layer", textHidden, textWidth);
  linear("txt_in.out_layer", dim, textHidden);
  linear("img_in", dim, channels);
  linear("time_text_embed.timestep_embedder.linear_1", timeHidden, 256);
  linear("time_text_embed.timestep_embedder.linear_2", dim, timeHidden);
  linear("modulation.1", 4 * dim, dim);
  for (int64_t i = 0; i < layers; ++i) {
    const std::string p = "transformer_blocks." + std::to_string(i) + ".";
    linear(p + "attn.to_q", dim, dim);
    linear(p + "attn.to_k", dim, dim);
    linear(p + "attn.to_v", dim, dim);
    linear(p + "attn.to_out.0", dim, dim);
    // Twice mlpHidden rows come out here while img_mlp.out reads only mlpHidden: with the defaults
    // 128 values go in as a gate half and a value half of 64 each.
    linear(p + "img_mlp.gate_up", 2 * mlpHidden, dim);
    linear(p + "img_mlp.out", dim, mlpHidden);
    out.add(p + "attn.norm_q.weight", randomTensor({headNorm}, at::kFloat, s++) * 0.1 + 1.0);
    out.add(p + "attn.norm_k.weight", randomTensor({headNorm}, at::kFloat, s++) * 0.1 + 1.0);
  }
  linear("norm_out.linear", dim, dim);
  linear("proj_out", channels, dim);
  return out;
}

namespace {

// Writes the VAE's repeated parts into a checkpoint it only refers to, so that checkpoint must
// outlive the writer. The seed member advances with each tensor.
struct QwenImageVAEWriter {
  TinyCheckpoint& out;
  at::ScalarType dtype;
  uint64_t seed;

  // Kernel size picks the rank: 1 gives a rank-4 weight, anything else a rank-5 one with three
  // temporal taps. The scale counts the inputs of a single tap, so 32 channels with k = 3 give 1 /
  // sqrt(288).
  void conv(const std::string& name, int64_t cout, int64_t cin, int64_t k) {
    const double scale = 1.0 / std::sqrt(double(cin * k * k));
    const at::Tensor w = k == 1 ? randomTensor({cout, cin, 1, 1}, at::kFloat, seed++)
                                : randomTensor({cout, cin, 3, k, k}, at::kFloat, seed++);
    out.add(name + ".weight", (w * scale).to(dtype));
    out.add(name + ".bias", (randomTensor({cout}, at::kFloat, seed++) * 0.05).to(dtype));
  }
  void gamma(const std::string& name, int64_t c) {
    out.add(name + ".gamma", (randomTensor({c, 1, 1}, at::kFloat, seed++) * 0.1 + 1.0).to(dtype));
  }
  void res(const std::string& name, int64_t cin, int64_t cout) {
    gamma(name + ".residual.0", cin);
    conv(name + ".residual.2", cout, cin, 3);
    gamma(name + ".residual.3", cout);
    conv(name + ".residual.6", cout, cout, 3);
    // The shortcut exists only where the width changes; a block of equal widths has no such tensor
    // in the file.
    if (cin != cout) conv(name + ".shortcut", cout, cin, 1);
  }
  void middle(const std::string& p, int64_t c) {
    res(p + ".middle.0", c, c);
    gamma(p + ".middle.1.norm", c);
    conv(p + ".middle.1.to_qkv", 3 * c, c, 1);
    conv(p + ".middle.1.proj", c, c, 1);
    res(p + ".middle.2", c, c);
  }
};

}  // namespace

TinyCheckpoint TinyQwenImageVAE::checkpoint() const {
  TinyCheckpoint out;
  QwenImageVAEWriter w{out, dtype, seed};
  const auto& d = decoder;
  w.conv("conv2", latent, latent, 1);
  w.conv("decoder.conv1", d[0], latent, 3);
  w.middle("decoder", d[0]);
  // Level i goes from d[i] to d[i + 1] in its first block and stays there. With the defaults level
  // 2 goes from 32 to 16 and level 4 from 8 to 4; level 4 has no resample, so its output feeds the
  // head directly.
  for (int64_t i = 0; i < 5; ++i) {
    const std::string p = "decoder.upsamples." + std::to_string(i) + ".upsamples.";
    w.res(p + "0", d[i], d[i + 1]);
    w.res(p + "1", d[i + 1], d[i + 1]);
    w.res(p + "2", d[i + 1], d[i + 1]);
    if (i < 4) w.conv(p + "3.resample.1", d[i + 1], d[i + 1], 3);
  }
  w.gamma("decoder.head.0", d[5]);
  w.conv("decoder.head.2", headChannels, d[5], 3);

  const auto& e = encoder;
  w.conv("encoder.conv1", e[0], inputChannels, 3);
  // Unlike in the decoder, the blocks keep their width and the resample convolution changes it:
  // level 0 runs at 8 and its resample leads to 16. The last level has none, so the middle runs at
  // e[4].
  for (int64_t i = 0; i < 5; ++i) {
    const std::string p = "encoder.downsamples." + std::to_string(i) + ".downsamples.";
    w.res(p + "0", e[i], e[i]);
    w.res(p + "1", e[i], e[i]);
    if (i < 4) w.conv(p + "2.resample.1", e[i + 1], e[i], 3);
  }
  w.middle("encoder", e[4]);
  w.gamma("encoder.head.0", e[4]);
  w.conv("encoder.head.2", quantChannels, e[4], 3);
  w.conv("conv1", quantChannels, quantChannels, 1);
  return out;
}

void writeQwenImageModels(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "text_encoders");
  std::filesystem::create_directories(root / "diffusion_models/qwen21");
  std::filesystem::create_directories(root / "vae");
  writeQwenImageTextEncoder(root / "text_encoders/qwen3vl_8b_int8_convrot.safetensors");
  TinyQwenImageDiT turbo;
  turbo.write(root / "diffusion_models/qwen21/qwen_image_2.1_turbo_int8_convrot.safetensors");
  TinyQwenImageDiT base;
  // A seed other than the turbo file's 51 gives the two transformers different weights, so a
  // mix-up of the files can show in the output.
  base.seed = 91;
  base.write(root / "diffusion_models/qwen21/qwen_image_2.1_int8_convrot.safetensors");
  TinyQwenImageVAE vae;
  vae.dtype = at::kBFloat16;
  vae.write(root / "vae/qwen_image_2.1_vae_bf16.safetensors");
}

void writeQwenImageTextEncoder(const std::filesystem::path& file, bool vision) {
  TinyQwen3VLText text;
  // The highest id the tiny tokenizer adds is 151655, the image pad, so the embedding needs
  // 151,656 rows for it to have one.
  text.vocab = 151656;
  text.hidden = 16;
  text.layers = 2;
  text.heads = 1;
  text.kvHeads = 1;
  text.mlp = 32;
  text.int8 = true;
  text.convrotGroup = 16;
  TinyCheckpoint tiny = text.checkpoint();
  if (vision) {
    TinyQwen3VLVision tower;
    // The mergers must put out vectors as wide as the text embeddings they stand among.
    tower.out = text.hidden;
    tower.addTo(tiny, "model.");
  }
  tiny.write(file);
}

}  // namespace fixtures
