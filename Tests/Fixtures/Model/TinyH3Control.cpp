/*
 * Builds a small H3 control patch: the two input projections, then the control blocks in order,
 * then the optional metadata. One running seed feeds the layers, so their order fixes their
 * values.
 */
#include "Fixtures/Model/TinyH3Control.hpp"

#include <cmath>

namespace fixtures {
namespace {

struct ControlWriter {
  TinyCheckpoint& out;
  uint64_t seed;

  // Weights scaled by 1/sqrt(in) so that a product keeps its input's magnitude.
  void linear(const std::string& name, int64_t rows, int64_t cols, bool zero = false) {
    at::Tensor w = randomTensor({rows, cols}, at::kFloat, seed++) / std::sqrt(double(cols));
    out.add(name + ".weight", zero ? at::zeros_like(w) : w);
    // Zeroing skips the bias draw but not the weight draw, so with zeroAfter each block starts one
    // seed lower for every block before it.
    out.add(name + ".bias", zero ? at::zeros({rows}) : randomTensor({rows}, at::kFloat, seed++) * 0.1);
  }
  void norm(const std::string& name, int64_t width) {
    out.add(name, randomTensor({width}, at::kFloat, seed++) * 0.2 + 1.0);
  }
};

}  // namespace

TinyCheckpoint TinyH3Control::checkpoint() const {
  TinyCheckpoint out;
  ControlWriter w{out, seed};
  w.linear("control_proj_in", hidden, projInWidth);
  w.linear("control_blocks.0.before_proj", hidden, hidden);
  for (int64_t j = 0; j < blocks; ++j) {
    const std::string p = "control_blocks." + std::to_string(j) + ".";
    w.linear(p + "adaln_proj.linear", 18 * hidden, tableWidth);
    // Heads are 128 wide, as the q and k norms are, so one head needs 3 * 128 = 384 rows.
    w.linear(p + "attn.qkv_proj", 3 * heads * 128, hidden);
    w.linear(p + "attn.out_proj", hidden, heads * 128);
    w.norm(p + "attn.q_norm.weight", 128);
    w.norm(p + "attn.k_norm.weight", 128);
    w.linear(p + "mlp.fc1", 2 * mlp, hidden);
    w.linear(p + "mlp.fc2", hidden, mlp);
    w.norm(p + "norm1.weight", hidden);
    w.norm(p + "norm2.weight", hidden);
    w.linear(p + "after_proj", hidden, hidden, zeroAfter);
  }
  if (form) out.metadata("minimax_h3_fun_controlnet", *form);
  if (places) out.metadata("control_blocks_places", *places);
  return out;
}

}  // namespace fixtures
