/*
 * Adds low-rank updates on top of a wrapped layer's output. Each add call stores one tagged group
 * with its scales already multiplied in, and groups can later be switched or removed by tag. These
 * changes end in rebuild, which joins the enabled groups into the single fused pair that forward
 * reads. A change to the groups without a rebuild would leave forward using the old pair.
 */
#include "VelmoraCore/LoRALinear.hpp"

#include <algorithm>

#include "VelmoraCore/Compute/Compute.hpp"

namespace core {
namespace {

// y + h times the transpose of b in y's dtype, each sum rounded once: a 16-bit product that ATen
// does not multiply natively runs in float32, as linearForward's do.
at::Tensor addProduct(const at::Tensor& y, const at::Tensor& h, const at::Tensor& b) {
  const auto type = y.scalar_type();
  if (type == at::kFloat || (type == at::kBFloat16 && nativeBfloat16Products())) return at::addmm(y, h, b.t());
  // Product and sum share one float32 addmm, so the result is rounded to 16 bits once, not twice.
  return at::addmm(y.to(at::kFloat), h.to(at::kFloat), b.to(at::kFloat).t()).to(type);
}

}  // namespace

LoRALinear::LoRALinear(LinearPtr base, at::ScalarType dtype) : base_(std::move(base)), dtype_(dtype) {}

void LoRALinear::add(const std::string& tag, const std::vector<LoRAFactor>& factors, const std::string& name) {
  if (factors.empty()) throw LoRALoadError::malformed(tag, name + ": no LoRA factors");
  // All factors are checked before anything is stored, so a refused call leaves the layer as it
  // was.
  for (const auto& f : factors) {
    bool fits = f.a.dim() == 2 && f.b.dim() == 2 && f.a.size(0) == f.b.size(1) &&
                f.a.size(1) == inFeatures() && f.b.size(0) == outFeatures();
    if (!fits)
      throw LoRALoadError::malformed(
          tag, name + ": LoRA is [" + std::to_string(f.b.size(0)) + ", " + std::to_string(f.a.size(-1)) +
                   "], the layer is [" + std::to_string(outFeatures()) + ", " + std::to_string(inFeatures()) + "]");
  }
  std::vector<at::Tensor> as, bs;
  std::optional<at::Tensor> bias;
  for (const auto& f : factors) {
    as.push_back(f.a.to(at::kFloat));
    // Putting the scale into b in float32 lets factors with different scales share one product,
    // and forward needs no scale.
    bs.push_back(f.b.to(at::kFloat) * f.scale);
    // The clone matters when the bias is float32 already: to() would then return the same storage.
    if (f.bias) bias = bias ? *bias + f.bias->to(at::kFloat) : f.bias->to(at::kFloat).clone();
  }
  // New storage in the compute dtype: nothing refers to the file's mapping afterwards.
  Group group{tag, at::cat(as, 0).to(dtype_), at::cat(bs, 1).to(dtype_), std::nullopt, true};
  if (bias) group.bias = bias->to(dtype_);
  groups_.push_back(std::move(group));
  rebuild();
}

// Applies to every group with this tag; a tag that matches none leaves the groups unchanged.
void LoRALinear::setEnabled(const std::string& tag, bool enabled) {
  for (auto& g : groups_)
    if (g.tag == tag) g.enabled = enabled;
  rebuild();
}

void LoRALinear::remove(const std::string& tag) {
  groups_.erase(std::remove_if(groups_.begin(), groups_.end(), [&](const Group& g) { return g.tag == tag; }),
                groups_.end());
  rebuild();
}

// Concatenating along the rank axis sums the updates: ranks 4 and 8 give a [12, in] and b [out,
// 12], whose product equals the sum of the two separate products.
void LoRALinear::rebuild() {
  std::vector<at::Tensor> as, bs, biases;
  for (const auto& g : groups_) {
    if (!g.enabled) continue;
    as.push_back(g.a);
    bs.push_back(g.b);
    if (g.bias) biases.push_back(*g.bias);
  }
  // With no enabled group, forward returns the base output untouched.
  if (as.empty()) {
    active_.reset();
    return;
  }
  Fused fused{as.size() == 1 ? as[0] : at::cat(as, 0), bs.size() == 1 ? bs[0] : at::cat(bs, 1), std::nullopt};
  if (!biases.empty()) {
    // Several biases are summed in float32 and rounded once at the end; a single one is used as it
    // is.
    at::Tensor sum = biases[0].to(at::kFloat);
    for (size_t i = 1; i < biases.size(); ++i) sum = sum + biases[i].to(at::kFloat);
    fused.bias = biases.size() == 1 ? biases[0] : sum.to(dtype_);
  }
  active_ = std::move(fused);
}

at::Tensor LoRALinear::forward(const at::Tensor& x) const {
  at::Tensor y = base_->forward(x);
  if (!active_) return y;
  using Inputs = std::vector<at::Tensor>;
  // addmm takes matrices only, so leading axes are flattened: [2, 10, 64] becomes [20, 64], and
  // the shape is restored at the end.
  at::Tensor x2 = x.reshape({-1, x.size(-1)}).to(dtype_);
  const at::Tensor h = linearForward(x2, active_->a);
  at::Tensor z = addProduct(y.reshape({-1, y.size(-1)}).to(dtype_), h, active_->b);
  if (active_->bias) {
    z = float16Compute({z, *active_->bias}, [](const Inputs& in) { return in[0] + in[1]; });
  }
  std::vector<int64_t> shape(x.sizes().begin(), x.sizes().end() - 1);
  shape.push_back(y.size(-1));
  return z.to(y.scalar_type()).reshape(shape);
}

}  // namespace core
