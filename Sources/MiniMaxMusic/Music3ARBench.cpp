// The code model's entry points for the parity tools and the benchmarks.
#include "MiniMaxMusic/Music3AR.hpp"
#include "MiniMaxMusic/Music3Error.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

namespace music3 {
namespace {

void needLayer0(const Music3AR& model) {
  if (model.layers.empty()) throw Music3Error("the code model has no global layers");
}

}  // namespace

// Runs each operation of layer 0 on the reference's own input and returns its name, our result and
// the expected one. Because no step receives the previous step's result, a difference points to
// the operation that made it.
std::vector<std::tuple<std::string, at::Tensor, at::Tensor>> Music3AR::layer0Ops(
    const std::map<std::string, at::Tensor>& reference) const {
  needLayer0(*this);
  auto ref = [&](const std::string& name) {
    auto it = reference.find(name);
    if (it == reference.end()) throw Music3Error("the layer-0 reference has no " + name);
    // Converting to the model's dtype puts both sides of a comparison at the same precision.
    return it->second.to(dtype);
  };
  const Layer& l = layers[0];
  std::vector<std::tuple<std::string, at::Tensor, at::Tensor>> out;
  out.emplace_back("input_layernorm", core::rmsNorm(ref("input_layernorm_in"), l.inputNorm, eps),
                   ref("input_layernorm_out"));
  out.emplace_back("qkv_proj", (*l.qkv)(ref("qkv_in")), ref("qkv_out"));
  // Without a cache the attention runs over this call's own keys and values, with positions from
  // 0.
  out.emplace_back("attention (from their qkv)", globalAttention(0, ref("qkv_out"), 0, nullptr), ref("o_in"));
  out.emplace_back("o_proj", (*l.o)(ref("o_in")), ref("o_out"));
  out.emplace_back("residual + o", ref("input_layernorm_in") + ref("o_out"), ref("post_norm_in"));
  out.emplace_back("post_attention_layernorm", core::rmsNorm(ref("post_norm_in"), l.postNorm, eps),
                   ref("post_norm_out"));
  out.emplace_back("gate_up_proj", (*l.gateUp)(ref("gate_up_in")), ref("gate_up_out"));
  out.emplace_back("swiglu + down + residual (from their gate_up)",
                   ref("post_norm_in") + swigluDown(ref("gate_up_out"), *l.down), ref("layer_out"));
  return out;
}

at::Tensor Music3AR::benchForward(const at::Tensor& x, Cache& cache) const {
  // Rewinding lets a benchmark keep calling this on one cache: with capacity 100, a length of 99
  // goes back to 1, which keeps position 0.
  if (cache.length >= cache.capacity - 1) cache.length = 1;
  return forward(x, cache);
}

std::vector<std::pair<std::string, core::LinearPtr>> Music3AR::benchLinears() const {
  needLayer0(*this);
  const Layer& l = layers[0];
  return {{"qkv", l.qkv}, {"o", l.o}, {"gate_up", l.gateUp}, {"down", l.down}};
}

// The sequence grows by one position per call, as in generation: the positions go into the depth
// cache one by one, which gives what `depth` gives over the whole sequence.
at::Tensor Music3AR::benchDepth(const at::Tensor& x) const {
  DepthCache cache = makeDepthCache(x.size(0), codebooks);
  at::Tensor positions = (*projection)(x).unsqueeze(1);
  at::Tensor state = x;
  // The first call feeds two positions and the other six feed one each: 2 + 6 = 8, the cache's
  // capacity. Each output becomes the next input.
  for (int k = 0; k < codebooks - 1; ++k) {
    at::Tensor next = (*projection)(state).unsqueeze(1);
    state = depthStep(k == 0 ? at::cat({positions, next}, 1) : next, cache);
  }
  return state;
}

at::Tensor Music3AR::benchSample(const at::Tensor& h) const {
  at::Tensor logits = (*lmHead)(h).to(at::kFloat);
  at::Tensor cond = logits.select(0, 0);
  // The smallest of the conditional row's top 50 values is the cut-off; the min covers a row
  // shorter than 50.
  at::Tensor threshold = std::get<0>(cond.topk(std::min<int64_t>(50, cond.size(0)))).min();
  at::Tensor masked = guided(logits, 1.7f).masked_fill(cond < threshold, -std::numeric_limits<float>::infinity());
  // Weights of one turn the race into an argmax, so no random numbers are needed.
  return sampleTopK(masked, 50, at::ones_like(masked));
}

}  // namespace music3
