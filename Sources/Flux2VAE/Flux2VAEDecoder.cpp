/*
 * Loads the decoder's weights from a checkpoint and turns one latent into an image. The
 * constructor picks one of two key layouts, converts each weight to the compute type, puts the
 * kernels in channel-last order and checks the widths that decoding relies on. decode then runs
 * those weights front to back on [1, H, W, C] activations, after de-normalising and unfolding the
 * latent if batch-norm statistics were loaded. Levels are stored in the order they run, so decode
 * needs no knowledge of the key layout.
 */
#include "Flux2VAE/Flux2VAEDecoder.hpp"

#include <cmath>

#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LoadError.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace flux2vae {
namespace {

constexpr int64_t kGroups = 32;

// The checkpoint keys of the two layouts. Most fields are whole key prefixes, but `shortcut` is a
// suffix that is appended to a residual block's own prefix.
struct Layout {
  bool upBlocks;
  std::string mid1, attention, q, k, v, out, mid2, shortcut, normOut;

  static Layout of(const core::Checkpoint& ckpt) {
    // This one key decides the layout. A file of neither kind falls through to the second layout
    // and fails on its first missing tensor. Both returns fill the fields by position, so their
    // order must follow the declaration.
    if (ckpt.has("decoder.mid_block.resnets.0.conv1.weight")) {
      const std::string a = "decoder.mid_block.attentions.0";
      return {true, "decoder.mid_block.resnets.0", a + ".group_norm", a + ".to_q", a + ".to_k",
              a + ".to_v", a + ".to_out.0", "decoder.mid_block.resnets.1", ".conv_shortcut",
              "decoder.conv_norm_out"};
    }
    const std::string a = "decoder.mid.attn_1";
    return {false, "decoder.mid.block_1", a + ".norm", a + ".q", a + ".k", a + ".v",
            a + ".proj_out", "decoder.mid.block_2", ".nin_shortcut", "decoder.norm_out"};
  }
  std::string block(int64_t level, int64_t i) const {
    return upBlocks ? "decoder.up_blocks." + std::to_string(level) + ".resnets." + std::to_string(i)
                    : "decoder.up." + std::to_string(level) + ".block." + std::to_string(i);
  }
  // The upsample convolution's key, when that level has one.
  std::optional<std::string> upsample(int64_t level) const {
    if (upBlocks) {
      // The upsample is absent from the level that runs last: level 3 here, where levels run 0 to
      // 3, and level 0 in the other layout, where they run 3 to 0. Either way there are three
      // doublings, so the sides grow 8 times.
      if (level > 2) return std::nullopt;
      return "decoder.up_blocks." + std::to_string(level) + ".upsamplers.0.conv";
    }
    if (level < 1) return std::nullopt;
    return "decoder.up." + std::to_string(level) + ".upsample.conv";
  }
};

struct Loader {
  const core::Checkpoint& ckpt;
  at::ScalarType dtype;

  at::Tensor tensor(const std::string& key) const { return ckpt.tensor(key).to(dtype).contiguous(); }

  Flux2VAEDecoder::Norm norm(const std::string& key) const {
    Flux2VAEDecoder::Norm n{tensor(key + ".weight"), tensor(key + ".bias")};
    // The channels are split into 32 equal groups: 512 channels pass with 16 in each group, 48 are
    // refused. The bias is compared by element count only.
    if (n.weight.dim() != 1 || n.weight.size(0) % kGroups != 0 || n.bias.numel() != n.weight.numel()) {
      throw core::LoadError::unsupported(ckpt.prefix() + key + ".weight: shape " +
                                         core::shapeText(n.weight) +
                                         ", the group norm needs a multiple of 32 channels");
    }
    return n;
  }

  // Accepts a projection stored as a linear layer as well as a convolution, so that both go
  // through the same conv call. A [512, 512] matrix becomes a 1x1 kernel [512, 1, 1, 512]; a
  // [Cout, Cin, k, k] kernel becomes [Cout, k, k, Cin].
  Flux2VAEDecoder::Conv conv(const std::string& key) const {
    at::Tensor w = tensor(key + ".weight");
    at::Tensor b = tensor(key + ".bias");
    if (w.dim() == 2) {
      w = w.reshape({w.size(0), 1, 1, w.size(1)});
    } else if (w.dim() == 4 && w.size(2) == w.size(3)) {
      w = w.permute({0, 2, 3, 1}).contiguous();
    } else {
      throw core::LoadError::unsupported(ckpt.prefix() + key + ".weight: shape " + core::shapeText(w) +
                                         " is neither a linear nor a square convolution weight");
    }
    if (b.numel() != w.size(0)) {
      throw core::LoadError::unsupported(ckpt.prefix() + key + ".bias: shape " + core::shapeText(b) +
                                         " for " + std::to_string(w.size(0)) + " outputs");
    }
    return {w, b.reshape({w.size(0)})};
  }

  // Only a missing weight means that the layer is absent. A weight without its bias still goes to
  // conv and throws there.
  std::optional<Flux2VAEDecoder::Conv> optionalConv(const std::string& key) const {
    if (!ckpt.has(key + ".weight")) return std::nullopt;
    return conv(key);
  }

  Flux2VAEDecoder::ResBlock resBlock(const std::string& prefix, const std::string& shortcut) const {
    Flux2VAEDecoder::ResBlock r;
    r.norm1 = norm(prefix + ".norm1");
    r.conv1 = conv(prefix + ".conv1");
    r.norm2 = norm(prefix + ".norm2");
    r.conv2 = conv(prefix + ".conv2");
    r.shortcut = optionalConv(prefix + shortcut);
    return r;
  }
};

}  // namespace

Flux2VAEDecoder::Flux2VAEDecoder(const core::Checkpoint& checkpoint, at::ScalarType computeType)
    : dtype(computeType) {
  const Loader load{checkpoint, dtype};
  const Layout layout = Layout::of(checkpoint);
  if (checkpoint.has("bn.running_mean")) {
    const at::Tensor mean = checkpoint.tensor("bn.running_mean").to(at::kFloat);
    const at::Tensor var = checkpoint.tensor("bn.running_var").to(at::kFloat);
    // 128 is 32 channels times a 2x2 patch, the split that unpack makes.
    if (mean.numel() != 128 || var.numel() != 128) {
      throw core::LoadError::unsupported(checkpoint.prefix() + "bn.running_mean: the packed latent needs 128 statistics, got " +
                                         std::to_string(mean.numel()) + " and " + std::to_string(var.numel()));
    }
    bnMean = mean.reshape({128}).to(dtype);
    // The 0.0001 keeps the root away from zero: a variance of 0 gives 0.01. The root is taken in
    // float32 and only the result is rounded to the compute type.
    bnStd = at::sqrt(var.reshape({128}) + 0.0001f).to(dtype);
  }
  postQuant = load.optionalConv("decoder.post_quant_conv");
  if (!postQuant) postQuant = load.optionalConv("post_quant_conv");
  convIn = load.conv("decoder.conv_in");
  if (bnMean) {
    // Whichever convolution meets the unpacked latent first must read its 32 channels; the last
    // weight dimension is the input width. The const reference extends the life of the temporary
    // pair, so both names stay valid through the check.
    const auto& [first, key] = postQuant ? std::pair{*postQuant, std::string("post_quant_conv")}
                                         : std::pair{convIn, std::string("decoder.conv_in")};
    if (first.weight.size(3) != 32) {
      throw core::LoadError::unsupported(checkpoint.prefix() + key + ".weight: reads " +
                                         std::to_string(first.weight.size(3)) +
                                         " channels, the unpacked latent has 32");
    }
  }
  mid1 = load.resBlock(layout.mid1, layout.shortcut);
  midAttention = {load.norm(layout.attention), load.conv(layout.q), load.conv(layout.k),
                  load.conv(layout.v), load.conv(layout.out)};
  mid2 = load.resBlock(layout.mid2, layout.shortcut);
  for (int64_t step = 0; step < kLevels; ++step) {
    // Turns the step into the file's level number so that the lowest resolution comes first: step
    // 0 is level 0 with up_blocks and level 3 otherwise.
    const int64_t j = layout.upBlocks ? step : kLevels - 1 - step;
    Level level;
    for (int64_t i = 0; i < kBlocksPerLevel; ++i) level.blocks.push_back(load.resBlock(layout.block(j, i), layout.shortcut));
    if (auto key = layout.upsample(j)) level.upsample = load.conv(*key);
    levels.push_back(std::move(level));
  }
  normOut = load.norm(layout.normOut);
  convOut = load.conv("decoder.conv_out");
}

int64_t Flux2VAEDecoder::latentChannels() const {
  if (bnMean) return 128;
  return (postQuant ? *postQuant : convIn).weight.size(3);
}

at::Tensor Flux2VAEDecoder::conv(const at::Tensor& x, const Conv& c) const {
  return core::conv2dChannelsLast(x, c.weight, c.bias, convStripeLimit);
}

at::Tensor Flux2VAEDecoder::groupNorm(const at::Tensor& x, const Norm& n, bool silu) const {
  return core::groupNorm(x, n.weight, n.bias, kGroups, 1e-6f, silu);
}

// Applies norm, SiLU and convolution twice, then adds the input. Without a shortcut convolution x
// itself is added, so such a block has to keep its channel count.
at::Tensor Flux2VAEDecoder::resBlock(const at::Tensor& x, const ResBlock& block) const {
  at::Tensor h = conv(groupNorm(x, block.norm1, true), block.conv1);
  h = conv(groupNorm(h, block.norm2, true), block.conv2);
  const at::Tensor skip = block.shortcut ? conv(x, *block.shortcut) : x;
  return core::float16Compute({skip, h}, [](const auto& in) { return in[0] + in[1]; });
}

// Each of the h * w positions becomes one row, so a 64x64 activation attends over 4096 rows. The
// reshape needs a batch of one and q, k and v projections as wide as the input.
at::Tensor Flux2VAEDecoder::attention(const at::Tensor& x, const Attention& a) const {
  const int64_t h = x.size(1), w = x.size(2), c = x.size(3);
  const at::Tensor n = groupNorm(x, a.norm, false);
  auto rows = [&](const Conv& proj) { return conv(n, proj).reshape({h * w, c}); };
  const at::Tensor out = core::singleHeadAttention(rows(a.q), rows(a.k), rows(a.v), attentionChunk);
  const at::Tensor projected = conv(out.reshape({1, h, w, c}), a.out);
  return core::float16Compute({projected, x}, [](const auto& in) { return in[0] + in[1]; });
}

at::Tensor Flux2VAEDecoder::unpack(const at::Tensor& latent) const {
  const int64_t h = latent.size(1), w = latent.size(2);
  at::Tensor z = core::float16Compute({latent.to(dtype), *bnStd, *bnMean}, [](const auto& in) {
    return in[0] * in[1].reshape({128, 1, 1}) + in[2].reshape({128, 1, 1});
  });
  // Packed channel n holds feature n / 4 at patch row (n / 2) % 2 and patch column n % 2. Channel
  // 5 of position (y, x) therefore lands in feature 1 at (2y, 2x + 1). The permute puts each patch
  // axis right after its spatial axis, which lets the reshape merge them.
  return z.reshape({32, 2, 2, h, w}).permute({3, 1, 4, 2, 0}).reshape({1, 2 * h, 2 * w, 32});
}

at::Tensor Flux2VAEDecoder::decode(const at::Tensor& latent, const core::UnitProgress& progress) const {
  int64_t done = 0;
  // Counts one unit for the mid block and one for each residual block, 13 in all. The count is
  // complete before the final convolution, and upsampling has no unit of its own.
  auto unitDone = [&](const at::Tensor& x) {
    core::eval(x);
    if (progress) progress(++done, decodeUnits);
  };
  at::Tensor x = bnMean && bnStd ? unpack(latent)
                                 : latent.to(dtype).permute({1, 2, 0}).unsqueeze(0).contiguous();
  if (postQuant) x = conv(x, *postQuant);
  x = conv(x, convIn);
  x = resBlock(x, mid1);
  x = attention(x, midAttention);
  x = resBlock(x, mid2);
  unitDone(x);
  for (const Level& level : levels) {
    for (const ResBlock& block : level.blocks) {
      x = resBlock(x, block);
      unitDone(x);
    }
    if (level.upsample) x = conv(core::upsampleNearest2x(x), *level.upsample);
    core::eval(x);
  }
  x = conv(groupNorm(x, normOut, true), convOut);
  // Maps the range -1 to 1 onto 0 to 1 in float32: 0 becomes 0.5, and an overshoot of 1.2 becomes
  // 1.1 and is clamped to 1.
  return ((x[0].to(at::kFloat) + 1.0f) / 2.0f).clamp(0.0f, 1.0f);
}

}  // namespace flux2vae
