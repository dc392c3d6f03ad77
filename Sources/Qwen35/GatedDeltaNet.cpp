/*
 * Mixes tokens with a linear-attention state that decays and is corrected at each step. The
 * constructors load the weights, derive the head counts from projection rows and check the
 * remaining shapes against them. forward projects the input, filters queries, keys and values over
 * time with causalConvSilu, and derives a write strength and a log decay per value head. chunkRule
 * turns these into the state's readings, which are normalised, gated by a separate projection of
 * the input and projected back out.
 */
#include "Qwen35/GatedDeltaNet.hpp"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/LoadError.hpp"

namespace qwen35 {
namespace {

using core::LoadError;

// Compares the total alone, so a tensor with extra axes of size 1 passes too.
void expectCount(const at::Tensor& t, int64_t count, const std::string& label, const char* what) {
  if (t.numel() != count) {
    throw LoadError::unsupported(label + ": " + what + " has " + std::to_string(t.numel()) + " values, expected " +
                                 std::to_string(count));
  }
}

// A negative count accepts any width on that side.
void expectFeatures(const core::LinearPtr& layer, int64_t in, int64_t out, const std::string& label,
                    const char* what) {
  if (!layer) throw std::invalid_argument(label + ": " + what + " is missing");
  if (in >= 0 && layer->inFeatures() != in) {
    throw LoadError::unsupported(label + ": " + what + " takes " + std::to_string(layer->inFeatures()) +
                                 " inputs, expected " + std::to_string(in));
  }
  if (out >= 0 && layer->outFeatures() != out) {
    throw LoadError::unsupported(label + ": " + what + " has " + std::to_string(layer->outFeatures()) +
                                 " rows, expected " + std::to_string(out));
  }
}

// Everything but the head counts, which the constructor reads from in_proj_z and in_proj_qkv.
void checkShapes(const GatedDeltaNet::Weights& w, int64_t valueHeads, int64_t d, const std::string& label) {
  // in_proj_qkv sets the hidden width the other input projections must match; the constructor has
  // already tested it for null.
  const int64_t hidden = w.inQKV->inFeatures();
  expectFeatures(w.inZ, hidden, -1, label, "in_proj_z");
  expectFeatures(w.inB, hidden, valueHeads, label, "in_proj_b");
  expectFeatures(w.inA, hidden, valueHeads, label, "in_proj_a");
  expectFeatures(w.outProj, valueHeads * d, -1, label, "out_proj");
  if (w.conv.dim() != 2 || w.conv.size(0) != w.inQKV->outFeatures() || w.conv.size(1) < 1) {
    throw LoadError::unsupported(label + ": conv1d.weight does not cover the " +
                                 std::to_string(w.inQKV->outFeatures()) + " in_proj_qkv channels");
  }
  expectCount(w.gDecay, valueHeads, label, "A_log");
  expectCount(w.dtBias, valueHeads, label, "dt_bias");
  expectCount(w.norm, d, label, "norm.weight");
}

GatedDeltaNet::Weights loadDeltaNet(const core::Checkpoint& ck, const std::string& p, core::Int8Storage storage) {
  GatedDeltaNet::Weights w;
  w.inQKV = ck.linear(p + ".in_proj_qkv", at::kFloat, storage, false);
  w.inZ = ck.linear(p + ".in_proj_z", at::kFloat, storage, false);
  w.inB = ck.linear(p + ".in_proj_b", at::kFloat, storage, false);
  w.inA = ck.linear(p + ".in_proj_a", at::kFloat, storage, false);
  w.outProj = ck.linear(p + ".out_proj", at::kFloat, storage, false);
  // The stored kernel is depthwise, one filter per channel; dropping its middle axis gives the
  // [channels, kernel] layout causalConvSilu expects.
  const at::Tensor conv = ck.tensor(p + ".conv1d.weight");
  if (conv.dim() != 3 || conv.size(1) != 1) {
    throw LoadError::unsupported(ck.prefix() + p + ".conv1d.weight: expected [channels, 1, kernel]");
  }
  w.conv = conv.to(at::kFloat).reshape({conv.size(0), conv.size(2)}).contiguous();
  // The negated exponential keeps the decay rate from being positive, so forward's g is at most 0
  // and the state cannot grow through it. A stored 0 gives a rate of -1.
  w.gDecay = -at::exp(ck.tensor(p + ".A_log").to(at::kFloat));
  w.dtBias = ck.tensor(p + ".dt_bias").to(at::kFloat).contiguous();
  w.norm = ck.tensor(p + ".norm.weight").to(at::kFloat).contiguous();
  return w;
}

}  // namespace

GatedDeltaNet::GatedDeltaNet(const core::Checkpoint& checkpoint, const std::string& prefix,
                             const Qwen35Config& config, core::Int8Storage storage)
    : GatedDeltaNet(loadDeltaNet(checkpoint, prefix, storage), config, checkpoint.prefix() + prefix) {}

// Order matters: in_proj_z holds value heads alone and fixes their count, which is then subtracted
// from the in_proj_qkv rows. With d = 128, 4096 z rows make 32 value heads; 8192 qkv rows leave
// 4096, and 4096 / 256 makes 16 key heads.
GatedDeltaNet::GatedDeltaNet(Weights weights, const Qwen35Config& config, const std::string& label)
    : w_(std::move(weights)), headDim_(config.linearHeadDim), eps_(config.eps) {
  const int64_t d = headDim_;
  if (!w_.inZ || !w_.inQKV) throw std::invalid_argument(label + ": projections are missing");
  const int64_t zRows = w_.inZ->outFeatures();
  if (d <= 0 || zRows == 0 || zRows % d != 0) {
    throw LoadError::unsupported(label + ": in_proj_z has " + std::to_string(zRows) +
                                 " rows, not a whole number of " + std::to_string(d) + "-wide value heads");
  }
  valueHeads_ = zRows / d;
  const int64_t qkRows = w_.inQKV->outFeatures() - valueHeads_ * d;
  if (qkRows <= 0 || qkRows % (2 * d) != 0) {
    throw LoadError::unsupported(label + ": in_proj_qkv has " + std::to_string(w_.inQKV->outFeatures()) +
                                 " rows, not queries and keys of whole " + std::to_string(d) +
                                 "-wide heads beside " + std::to_string(valueHeads_) + " value heads");
  }
  keyHeads_ = qkRows / (2 * d);
  // qkRows was a positive multiple of 2 * d, so keyHeads_ is at least 1 and the remainder is
  // defined.
  if (valueHeads_ % keyHeads_ != 0) {
    throw LoadError::unsupported(label + ": " + std::to_string(valueHeads_) + " value heads cannot share " +
                                 std::to_string(keyHeads_) + " key heads");
  }
  checkShapes(w_, valueHeads_, d, label);
}

// Above 20 the result differs from x by about 2e-9, below float32 resolution there. Taking x also
// discards the infinity that exp gives for float32 inputs beyond about 88.
at::Tensor GatedDeltaNet::softplus(const at::Tensor& x) {
  return at::where(x > 20, x, at::log1p(at::exp(x)));
}

// Filters each channel on its own with zeros before the first token, so row t sees rows t - k + 1
// to t and none later, then applies x * sigmoid(x). Each task writes only its own output rows, so
// the split does not affect the result.
at::Tensor GatedDeltaNet::causalConvSilu(const at::Tensor& x, const at::Tensor& w) {
  const at::Tensor in = x.to(at::kFloat).contiguous();
  const int64_t t = in.size(0), c = in.size(1), k = w.size(1);
  // Tap-major so that the inner loop runs over contiguous channels.
  const at::Tensor taps = w.to(at::kFloat).t().contiguous();
  at::Tensor out = at::empty({t, c}, at::kFloat);
  const float* src = in.data_ptr<float>();
  const float* tw = taps.data_ptr<float>();
  float* dst = out.data_ptr<float>();
  // Aims at about 65536 multiply-adds per task: 8192 channels with 4 taps give a grain of 2 rows.
  // The inner maximum avoids division by zero, the outer one a grain of 0.
  at::parallel_for(0, t, std::max<int64_t>(1, 65536 / std::max<int64_t>(c * k, 1)),
                   [&](int64_t begin, int64_t end) {
    for (int64_t row = begin; row < end; ++row) {
      float* y = dst + row * c;
      for (int64_t i = 0; i < k; ++i) {
        // The last tap reads the current row. With k = 4 and row 1, taps 0 and 1 fall at -2 and -1
        // and are skipped, while taps 2 and 3 read rows 0 and 1.
        const int64_t from = row + i - (k - 1);  // padded row row + i
        const float* wi = tw + i * c;
        if (from < 0) {  // a zero pad row adds nothing
          // The output buffer starts uninitialised, so tap 0 must set the row even when it has no
          // input; later taps add to it.
          if (i == 0) std::fill(y, y + c, 0.0f);
          continue;
        }
        const float* xi = src + from * c;
        if (i == 0) {
          for (int64_t ch = 0; ch < c; ++ch) y[ch] = xi[ch] * wi[ch];
        } else {
          for (int64_t ch = 0; ch < c; ++ch) y[ch] = y[ch] + xi[ch] * wi[ch];
        }
      }
      // Applied only once the sum over taps is complete, since the activation is not linear.
      for (int64_t ch = 0; ch < c; ++ch) y[ch] = y[ch] * (1.0f / (1.0f + std::exp(-y[ch])));
    }
  });
  return out;
}

at::Tensor GatedDeltaNet::forward(const at::Tensor& x) const {
  if (x.dim() != 2 || x.size(0) == 0) {
    throw std::invalid_argument("delta net: input must be [T, hidden] with at least one token");
  }
  const int64_t t = x.size(0), k = keyHeads_, v = valueHeads_, d = headDim_;
  const at::Tensor a = causalConvSilu(w_.inQKV->forward(x), w_.conv);
  // The channels lie as k * d queries, k * d keys, then v * d values, matching the row count split
  // in the constructor.
  at::Tensor query = a.narrow(1, 0, k * d).reshape({t, k, d});
  at::Tensor key = a.narrow(1, k * d, k * d).reshape({t, k, d});
  const at::Tensor value = a.narrow(1, 2 * k * d, v * d).reshape({t, v, d});
  const at::Tensor beta = at::sigmoid(w_.inB->forward(x).to(at::kFloat));
  // g is the logarithm of each token's decay; chunkRule sums it along a chunk before taking
  // exponentials.
  const at::Tensor g = w_.gDecay * softplus(w_.inA->forward(x).to(at::kFloat) + w_.dtBias);
  // Key heads are repeated side by side to match the value heads: with r = 2, heads 0, 1 become 0,
  // 0, 1, 1.
  if (const int64_t r = v / k; r > 1) {
    query = query.repeat_interleave(r, 1);
    key = key.repeat_interleave(r, 1);
  }
  // The local name core does not hide the namespace in core::rmsNorm below, because lookup before
  // :: considers only namespaces, types and templates of types.
  const at::Tensor core = chunkRule(query, key, value, g, beta);
  const at::Tensor z = w_.inZ->forward(x).to(at::kFloat).reshape({t, v, d});
  // The norm spans the d channels of one head. The gate z * sigmoid(z) comes straight from x,
  // without the causal convolution, and unlike a plain sigmoid can exceed 1 or turn slightly
  // negative.
  const at::Tensor out = core::rmsNorm(core, w_.norm, eps_) * (z * at::sigmoid(z));
  return w_.outProj->forward(out.reshape({t, v * d}));
}

}  // namespace qwen35
