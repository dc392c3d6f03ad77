/*
 * Holds the transformer's support code: clearing per-render state, finding and swapping block
 * layers by name, looking up a step's end sigma, gating sparse attention, and running the MLP in
 * slices. Layer access goes through blockLinear, which checks the name, then slot, which maps the
 * suffix to a pointer. Both linear and replaceLinear rely on that order.
 */
#include "H3/H3Transformer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "H3/H3FusedOps.hpp"
#include "H3/H3Profile.hpp"
#include "VelmoraCore/DenseLinear.hpp"

namespace h3 {

// The cached routed plan and rotation tables belong to the old route, so they are dropped with it
// and the forward count restarts.
void H3Transformer::setTimeRoute(std::optional<H3VSARoute> route) {
  timeRoute_ = std::move(route);
  routedForwards = 0;
  routedPlan.reset();
  lvsaRotation.reset();
}

// Layers are not touched, so one swapped in through replaceLinear stays until it is swapped back.
void H3Transformer::resetForNewRender() {
  fbcCache.reset();
  sparseAttention.reset();
  firstBlockCache = 0;
  pdd.reset();
  control.reset();
  int8Dense = false;
  setTimeRoute(std::nullopt);
  timeRouteForwards.reset();
  densePlan.reset();
  vsaPlan.reset();
  activeVSA.reset();
  activeRoute.reset();
}

std::optional<at::Tensor> H3Transformer::videoOutWeight() const {
  // A layer of another kind fails the cast and yields no weight.
  if (auto* dense = dynamic_cast<core::DenseLinear*>(videoOut.get())) return dense->weight();
  return std::nullopt;
}

std::pair<int64_t, std::string> H3Transformer::blockLinear(const std::string& name) {
  auto bad = [&]() { return std::invalid_argument("not an H3 main-block layer name: " + name); };
  std::vector<std::string> pieces;
  size_t pos = 0;
  // Splits off only two pieces so the suffix keeps its dot: "blocks.12.mlp.fc1" becomes "blocks",
  // "12" and "mlp.fc1".
  while (pieces.size() < 2) {
    size_t dot = name.find('.', pos);
    if (dot == std::string::npos) break;
    if (dot > pos) pieces.push_back(name.substr(pos, dot - pos));
    pos = dot + 1;
  }
  if (pos < name.size()) pieces.push_back(name.substr(pos));
  // At most nine digits are accepted, so stoll below cannot overflow.
  if (pieces.size() != 3 || pieces[0] != "blocks" || pieces[1].empty() ||
      pieces[1].find_first_not_of("0123456789") != std::string::npos || pieces[1].size() > 9)
    throw bad();
  static const char* const kSuffixes[] = {"attn.qkv_proj", "attn.out_proj", "mlp.fc1", "mlp.fc2"};
  for (const char* s : kSuffixes)
    if (pieces[2] == s) return {std::stoll(pieces[1]), pieces[2]};
  throw bad();
}

namespace {
// Any unmatched suffix falls through to fc2, so callers must pass one that blockLinear has
// accepted.
core::LinearPtr* slot(H3Transformer::Block& block, const std::string& suffix) {
  if (suffix == "attn.qkv_proj") return &block.attn.qkv;
  if (suffix == "attn.out_proj") return &block.attn.out;
  if (suffix == "mlp.fc1") return &block.mlp.fc1;
  return &block.mlp.fc2;
}
}  // namespace

core::LinearPtr H3Transformer::linear(const std::string& name) const {
  auto [index, suffix] = blockLinear(name);
  if (index >= static_cast<int64_t>(blocks.size()))
    throw std::invalid_argument("H3 layer " + name + ": the tower has " + std::to_string(blocks.size()) + " blocks");
  return *slot(const_cast<Block&>(blocks[static_cast<size_t>(index)]), suffix);
}

core::LinearPtr H3Transformer::replaceLinear(const std::string& name, core::LinearPtr layer) {
  // This lookup also checks the name and block range, so a bad name throws before anything is
  // written.
  core::LinearPtr old = linear(name);
  auto [index, suffix] = blockLinear(name);
  *slot(blocks[static_cast<size_t>(index)], suffix) = std::move(layer);
  return old;
}

float H3Transformer::endpoint(float t, const std::optional<std::vector<float>>& schedule) {
  if (!schedule || schedule->empty()) {
    static bool told = false;
    if (!told) {
      told = true;
      std::cout << "  hyperflow: no running schedule; using r = t" << std::endl;
    }
    return t;
  }
  size_t best = 0;
  // The strict comparison keeps the earlier entry on a tie. For {1, 0.75, 0.4, 0}, t = 0.7 picks
  // 0.75 and returns 0.4, while t = 0 returns the last entry itself.
  for (size_t i = 1; i < schedule->size(); ++i)
    if (std::fabs((*schedule)[i] - t) < std::fabs((*schedule)[best] - t)) best = i;
  return (*schedule)[std::min(best + 1, schedule->size() - 1)];
}

bool H3Transformer::SparseAttention::active(float sigma, float shift, int64_t tokens) const {
  if (tokens < minTokens) return false;
  const double s = sigma, k = shift;
  // Converts a progress fraction to a sigma: with shift 3, 0.2 becomes 2.4 / 2.6, about 0.923.
  // Attention is sparse between the start and end sigmas, both inclusive.
  auto shifted = [&](double p) { return k * (1 - p) / ((k - 1) * (1 - p) + 1); };
  bool upper = startPercent <= 0 ? s <= 1 : startPercent >= 1 ? s <= 0 : shifted(startPercent) >= s;
  if (!upper) return false;
  double lo = endPercent <= 0 ? 1 : endPercent >= 1 ? 0 : shifted(endPercent);
  return s >= lo;
}

at::Tensor H3Transformer::MLP::operator()(const at::Tensor& x) const {
  auto run = [&](const at::Tensor& s) {
    at::Tensor h = (*fc1)(s);
    H3Profile::mark("fc1", {h}, 2.0 * s.size(0) * fc1->inFeatures() * fc1->outFeatures());
    at::Tensor g = fusedSwiGLU(h);
    H3Profile::mark("swiglu", {g}, 0);
    at::Tensor y = (*fc2)(g);
    H3Profile::mark("fc2", {y}, 2.0 * s.size(0) * fc2->inFeatures() * fc2->outFeatures());
    return y;
  };
  // Rows are independent, so slicing limits intermediate size without mixing them. Empty input
  // also goes this way, as cat needs at least one part. 70000 rows run as 32768, 32768 and 4464.
  if (x.size(0) <= kMLPSliceRows) return run(x);
  std::vector<at::Tensor> parts;
  for (int64_t s = 0; s < x.size(0); s += kMLPSliceRows)
    parts.push_back(run(x.slice(0, s, std::min(s + kMLPSliceRows, x.size(0)))));
  return at::cat(parts, 0);
}

int64_t H3Transformer::chunkRows() const {
  const int64_t c = 3 * config.heads * config.headDim;
  // The division before the multiplication does the rounding down. With 56 heads of 128, c =
  // 21504, the limit allows 99864 rows, and the result is 97 · 1024 = 99328.
  return qkvElementLimit / c / 1024 * 1024;
}

}  // namespace h3
