/*
 * Fills a tiny checkpoint with random half-precision tensors for an upscaler. addTo() wraps the
 * caller's checkpoint in one TensorFiller and adds the input layers, both block lists and the
 * output layers through it. write() does the same on a fresh checkpoint and saves it.
 */
#include "Fixtures/Model/TinyH3Upscaler.hpp"

#include "Fixtures/Model/TensorFiller.hpp"

namespace fixtures {
namespace {

void addBlocks(const TinyH3Upscaler& u, TensorFiller& f, const std::string& prefix, const std::string& kinds) {
  const int64_t c = u.channels, k = u.kernel;
  for (size_t i = 0; i < kinds.size(); ++i) {
    const auto p = prefix + "." + std::to_string(i);
    // Letters share one index: "rt" gives in_blocks.0 as residual and in_blocks.1 as temporal. A
    // letter other than 't' gives a residual block.
    if (kinds[i] == 't') {
      f.norm(p + ".norm", c);
      f.random(p + ".dwconv.weight", {c, 1, u.temporalKernel}, 0.3);
      f.random(p + ".dwconv.bias", {c}, 0.1);
      f.conv(p + ".pwconv", {c, c, 1, 1, 1});
    } else {
      f.norm(p + ".in_layers.0", c);
      f.conv(p + ".in_layers.2", {c, c, k, k, k});
      f.linear(p + ".emb_layers.1", 2 * c, u.embed);
      f.norm(p + ".out_norm", c);
      f.conv(p + ".out_layers.2", {c, c, k, k, k});
    }
  }
}

}  // namespace

TinyCheckpoint& TinyH3Upscaler::addTo(TinyCheckpoint& tiny) const {
  TensorFiller f(tiny, at::kHalf, seed);
  f.conv("conv_in", {channels, 24, kernel, kernel, kernel});
  f.linear("embed.0", embed, 1);
  f.linear("embed.2", embed, embed);
  addBlocks(*this, f, "in_blocks", inBlocks);
  addBlocks(*this, f, "out_blocks", outBlocks);
  f.norm("norm_out", channels);
  f.conv("conv_out", {24, channels, kernel, kernel, kernel});
  return tiny;
}

void TinyH3Upscaler::write(const std::filesystem::path& file) const {
  TinyCheckpoint tiny;
  addTo(tiny).write(file);
}

}  // namespace fixtures
