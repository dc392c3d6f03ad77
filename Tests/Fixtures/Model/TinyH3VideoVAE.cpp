/*
 * Builds a small video VAE checkpoint from random tensors, with the decoder, the encoder and the
 * latent statistics each switched on by a flag. addTo() passes one TensorFiller first to
 * addDecoder() and then to addEncoder(), and adds the statistics straight to the checkpoint. The
 * decoder can be stored in two layouts, which are cut from the same fused tensors.
 */
#include "Fixtures/Model/TinyH3VideoVAE.hpp"

#include "Fixtures/Model/TensorFiller.hpp"

namespace fixtures {
namespace {

void addDecoder(const TinyH3VideoVAE& v, TensorFiller& f) {
  const int64_t d = v.hidden;
  f.conv("post_quant_conv", {24, 24, 1, 1, 1});
  f.linear(v.diffusers ? "decoder.proj_in" : "decoder.x_embedder", d, 24);
  f.random("decoder.register_tokens", {1, v.registers, d}, 0.5);
  for (int64_t i = 0; i < v.blocks; ++i) {
    const auto p = "decoder.transformer_blocks." + std::to_string(i);
    // Made before the layouts part, so both store the same q/k/v and w1 values and differ only in
    // names and row order.
    auto qkv = f.make({3 * d, d}, 1.0 / std::sqrt(double(d)));
    auto qkvBias = f.make({3 * d}, 0.1);
    auto w1 = f.make({2 * v.ff, d}, 1.0 / std::sqrt(double(d)));
    auto w1Bias = f.make({2 * v.ff}, 0.1);
    if (v.diffusers) {
      // The fused rows are grouped per head as q(64), k(64), v(64); unfuse them.
      auto heads = qkv.reshape({d / 64, 3, 64, d});
      auto biases = qkvBias.reshape({d / 64, 3, 64});
      const char* letters[] = {"q", "k", "v"};
      // Selecting j on the axis of 3 leaves [d / 64, 64, d], which flattens to [d, d]. With d =
      // 128 the 384 fused rows become two heads, and to_q gets rows 0-63 and 192-255. This needs d
      // to be a multiple of 64.
      for (int64_t j = 0; j < 3; ++j) {
        f.tiny().add(p + ".attn.to_" + letters[j] + ".weight", heads.select(1, j).reshape({d, d}).contiguous());
        f.tiny().add(p + ".attn.to_" + letters[j] + ".bias", biases.select(1, j).reshape({d}).contiguous());
      }
      // Stored with the value half first; the loader swaps the halves back.
      auto swap = [](const at::Tensor& t) {
        const int64_t h = t.size(0) / 2;
        return at::cat({t.narrow(0, h, h), t.narrow(0, 0, h)}, 0).contiguous();
      };
      f.tiny().add(p + ".ff.net.0.proj.weight", swap(w1));
      f.tiny().add(p + ".ff.net.0.proj.bias", swap(w1Bias));
      f.linear(p + ".attn.to_out.0", d, d);
      f.linear(p + ".ff.net.2", d, v.ff);
    } else {
      f.tiny().add(p + ".attn.to_qkv.weight", qkv).add(p + ".attn.to_qkv.bias", qkvBias);
      f.tiny().add(p + ".ff.w1.weight", w1).add(p + ".ff.w1.bias", w1Bias);
      f.linear(p + ".attn.to_out", d, d);
      f.linear(p + ".ff.w2", d, v.ff);
    }
    f.norm(p + ".norm1", d, false);
    f.random(p + ".scale1", {d}, 0.1, 0.5);
    f.norm(p + ".norm2", d, false);
    f.random(p + ".scale2", {d}, 0.1, 0.5);
  }
  f.norm("decoder.norm_out", d);
  f.linear("decoder.proj_out", v.projOut, d);
}

void addEncoder(const TinyH3VideoVAE& v, TensorFiller& f) {
  int64_t c = v.encoderChannels[0];
  f.conv("encoder.conv_in", {c, 3, 3, 3, 3});
  // Reads encoderChannels[0] to [5] unchecked, so the vector needs at least six entries.
  for (int64_t level = 0; level < 6; ++level) {
    const auto p = "encoder.down." + std::to_string(level);
    const int64_t out = v.encoderChannels[level];
    for (int64_t b = 0; b < 2; ++b) {
      const auto q = p + ".block." + std::to_string(b);
      const int64_t in = b == 0 ? c : out;
      f.norm(q + ".norm1", in);
      f.conv(q + ".conv1", {out, in, 3, 3, 3});
      f.norm(q + ".norm2", out);
      f.conv(q + ".conv2", {out, out, 3, 3, 3});
      // Only a block that changes the width gets a shortcut; with the default widths that is block
      // 0 of level 2, going from 32 to 64.
      if (in != out) f.conv(q + ".nin_shortcut", {out, in, 1, 1, 1});
    }
    c = out;
    if (level < 4) f.conv(p + ".downsample.conv", {c, c, 3, 3, 3});
  }
  f.norm("encoder.norm_out", c);
  f.conv("encoder.conv_out", {48, c, 3, 3, 3});
  f.conv("quant_conv", {48, 48, 1, 1, 1});
}

}  // namespace

TinyCheckpoint& TinyH3VideoVAE::addTo(TinyCheckpoint& tiny) const {
  TensorFiller f(tiny, dtype, seed);
  if (decoder) addDecoder(*this, f);
  if (encoder) addEncoder(*this, f);
  // The statistics use their own seeds, so switching them on leaves the decoder and encoder
  // tensors as they were.
  if (meanStats) tiny.add("latents_mean", (randomTensor({24}, at::kFloat, seed + 900) * 0.2));
  // The absolute value plus 0.5 keeps each deviation at 0.5 or more, so dividing by it is
  // possible.
  if (stdStats) tiny.add("latents_std", (randomTensor({24}, at::kFloat, seed + 901).abs() + 0.5));
  return tiny;
}

void TinyH3VideoVAE::write(const std::filesystem::path& file) const {
  TinyCheckpoint tiny;
  addTo(tiny).write(file);
}

}  // namespace fixtures
