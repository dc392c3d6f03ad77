/*
 * Loads the upscaler's weights from a checkpoint and refuses kernel, norm and bias shapes the
 * network can't use. The constructor opens the checkpoint and, inside its loading callback, has
 * one loader fetch the layers by key, with the block stacks found by counting numbered prefixes.
 * Convolution and linear weights become float16, while norm weights and depthwise kernels become
 * float32. The overlap for chunked clips is then taken from the loaded blocks, and releasing the
 * checkpoint comes last.
 */
#include <filesystem>

#include "H3/H3LatentUpscaler.hpp"
#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace h3 {
namespace {

using core::LoadError;
using U = H3LatentUpscaler;

struct UpscalerLoader {
  const core::Checkpoint& ck;
  std::string file;

  U::Norm norm(const std::string& key) const {
    U::Norm n{ck.tensor(key + ".weight").to(at::kFloat).contiguous(),
              ck.tensor(key + ".bias").to(at::kFloat).contiguous()};
    if (n.weight.numel() % U::groups != 0 || n.weight.numel() == 0) {
      throw LoadError::unsupported(file + ": " + key + ".weight has " + std::to_string(n.weight.numel()) +
                                   " channels; group norm needs a multiple of 32");
    }
    core::requireVector(ck, key + ".bias", n.bias, n.weight.numel());
    return n;
  }
  U::Conv conv(const std::string& key) const {
    U::Conv c{ck.tensor(key + ".weight").to(at::kHalf).contiguous(), ck.tensor(key + ".bias").to(at::kHalf).contiguous()};
    const auto& w = c.weight;
    // An odd length k can be padded by (k - 1) / 2 on both sides and keep the size of its axis; an
    // even one can't.
    if (w.dim() != 5 || w.size(2) % 2 == 0 || w.size(3) != w.size(2) || w.size(4) != w.size(2)) {
      throw LoadError::unsupported(file + ": " + key + ".weight is " + core::shapeText(w) +
                                   "; the upscaler needs an odd kernel of one length on all three axes");
    }
    core::requireVector(ck, key + ".bias", c.bias, w.size(0));
    core::materialize({c.weight, c.bias});
    return c;
  }
  U::Linear linear(const std::string& key) const {
    auto w = ck.tensor(key + ".weight");
    // Flattening the trailing axes lets a weight stored as [out, in, 1, 1] load as [out, in].
    U::Linear l{w.reshape({w.size(0), -1}).to(at::kHalf).contiguous(), ck.tensor(key + ".bias").to(at::kHalf).contiguous()};
    core::requireVector(ck, key + ".bias", l.bias, w.size(0));
    core::materialize({l.weight, l.bias});
    return l;
  }
  std::vector<U::Block> blocks(const std::string& prefix) const {
    std::vector<U::Block> out;
    // Each block is a temporal convolution or a residual block; an index without either is a gap.
    const int64_t count = core::numberedStack(ck, prefix, {});
    for (int64_t i = 0; i < count; ++i) {
      const auto p = prefix + "." + std::to_string(i);
      // The presence of this key alone picks the variant, so anything else must have the residual
      // block's keys.
      if (ck.has(p + ".dwconv.weight")) {
        auto w = ck.tensor(p + ".dwconv.weight").to(at::kFloat);
        if (w.dim() != 3 || w.size(1) != 1 || w.size(2) % 2 == 0) {
          throw LoadError::unsupported(file + ": " + p + ".dwconv.weight is " + core::shapeText(w) +
                                       "; the upscaler needs [C, 1, K] with an odd K");
        }
        // The stored 1-D kernel [C, 1, K] gains two axes of length 1, so as a 3-D kernel it spans
        // time only.
        out.push_back(U::TemporalConv{norm(p + ".norm"), w.reshape({w.size(0), 1, w.size(2), 1, 1}).contiguous(),
                                      ck.tensor(p + ".dwconv.bias").to(at::kHalf).contiguous(),
                                      linear(p + ".pwconv")});
      } else {
        out.push_back(U::ResBlock{norm(p + ".in_layers.0"), conv(p + ".in_layers.2"),
                                  linear(p + ".emb_layers.1"), norm(p + ".out_norm"),
                                  conv(p + ".out_layers.2")});
      }
    }
    return out;
  }
};

}  // namespace

H3LatentUpscaler::H3LatentUpscaler(const std::string& checkpointPath) {
  core::Checkpoint ck(checkpointPath);
  ck.loading([&] {
    const UpscalerLoader l{ck, std::filesystem::path(checkpointPath).filename().string()};
    convIn_ = l.conv("conv_in");
    embed0_ = l.linear("embed.0");
    embed2_ = l.linear("embed.2");
    inBlocks_ = l.blocks("in_blocks");
    outBlocks_ = l.blocks("out_blocks");
    normOut_ = l.norm("norm_out");
    convOut_ = l.conv("conv_out");
    // The first temporal convolution among the input blocks sets the overlap to its kernel length
    // K. Without one it stays 0.
    for (const auto& b : inBlocks_) {
      if (const auto* t = std::get_if<TemporalConv>(&b)) {
        overlap_ = t->dwWeight.size(2);
        break;
      }
    }
    ck.release();
  });
}

}  // namespace h3
