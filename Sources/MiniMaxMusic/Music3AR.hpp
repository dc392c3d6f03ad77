#pragma once
// The Music 3 autoregressive code model: a global grouped-query transformer with a key/value
// cache that writes one codebook-0 token per audio frame, and a small depth decoder that writes
// codebooks 1 to 7 of that frame. Widths come from the checkpoint's shapes; the head widths
// (128 global, 256 depth) are fixed.
#include <ATen/ATen.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "VelmoraCore/BPETokenizer.hpp"
#include "VelmoraCore/Int8Storage.hpp"
#include "VelmoraCore/LinearLayer.hpp"

namespace music3 {

class Music3AR {
 public:
  static constexpr int64_t codebooks = 8;
  static constexpr int64_t audioVocab = 1024;
  static constexpr int64_t c0Vocab = 16384;
  static constexpr int64_t framesPerSecond = 25;
  static constexpr int64_t maxFrames = 9000;

  struct Layer {
    at::Tensor inputNorm, postNorm, qNorm, kNorm;
    core::LinearPtr qkv, o, gateUp, down;
  };
  struct DepthLayer {
    at::Tensor inputNorm, postNorm;
    core::LinearPtr qkv, o, gateUp, down;
  };
  // Keys and values [2, kvHeads, capacity, headDim] per global layer, allocated once.
  struct Cache {
    std::vector<at::Tensor> keys, values;
    int64_t length = 0;
    int64_t capacity = 0;
  };
  // The depth decoder's keys and values [B, depthHeads, capacity, depthHeadDim] per depth layer
  // for the positions of one frame so far. Positions attend only to earlier ones, so feeding a
  // frame's positions one by one gives the whole sequence's results without recomputing it.
  struct DepthCache {
    std::vector<at::Tensor> keys, values;
    int64_t length = 0;
    int64_t capacity = 0;
  };
  struct Trace {
    std::map<int64_t, at::Tensor> layers;
  };

  struct Settings {
    uint64_t seed = 0;
    int64_t maxFrames = Music3AR::maxFrames;
    float cfg = 1.7f;
    int64_t topK = 50;
  };
  using Codes = std::array<int64_t, codebooks>;
  struct Output {
    at::Tensor hidden;  // [F, 8 * hidden] bfloat16
    std::vector<int64_t> c0;
    std::vector<Codes> codes;
    std::vector<at::Tensor> sampledFrom;  // when recording: [2, hidden] per processed frame
    std::vector<Codes> sampledCodes;      // when forcing: [token, code1, ..., code7]
    int64_t frames() const { return hidden.defined() ? hidden.size(0) : 0; }
  };
  // One forced frame: the codebook-0 token and at least 8 codes, of which 1 to 7 are used.
  struct ForcedFrame {
    int64_t token = 0;
    std::vector<int64_t> codes;
  };
  using FrameCallback = std::function<void(int64_t keptRows)>;

  Music3AR(const std::string& checkpointPath, core::Int8Storage storage);

  int64_t hidden = 4096, heads = 32, kvHeads = 8, headDim = 128;
  float eps = 1e-6f;
  int64_t depthHeads = 16, depthHeadDim = 256;
  at::ScalarType dtype = at::kBFloat16;
  std::vector<Layer> layers;
  at::Tensor norm, embedPrefill, embedAudio, extraEmbedding;
  core::LinearPtr lmHead, projection;
  at::Tensor posEmbedding;
  std::vector<core::LinearPtr> audioHeads;
  std::vector<DepthLayer> depthLayers;
  at::Tensor depthNorm;
  std::unique_ptr<core::BPETokenizer> tokenizer;
  core::Int8Storage storage;

  int64_t layerCount() const { return static_cast<int64_t>(layers.size()); }
  std::vector<int64_t> tokenize(const std::string& caption, const std::string& lyrics) const;

  Cache makeCache(int64_t capacity) const;
  // [2, hidden]: the last prompt position of both rows; fills the cache.
  at::Tensor prefill(const std::vector<int64_t>& ids, Cache& cache, Trace* trace = nullptr) const;
  // x [B, T, hidden] -> [B, hidden] at the last position; appends T positions.
  at::Tensor forward(const at::Tensor& x, Cache& cache, Trace* trace = nullptr) const;
  // x [B, L, hidden], L up to the posEmbedding rows -> [B, hidden] at the last position.
  at::Tensor depth(const at::Tensor& x) const;
  // Room for `capacity` depth positions of `batch` rows (at most the posEmbedding rows).
  DepthCache makeDepthCache(int64_t batch, int64_t capacity) const;
  // The next T positions x [B, T, hidden] after those in the cache -> [B, hidden] at the last one;
  // the same values `depth` gives for the whole sequence's last position.
  at::Tensor depthStep(const at::Tensor& x, DepthCache& cache) const;
  at::Tensor swigluDown(const at::Tensor& gateUp, const core::LinearLayer& down) const;
  // cos and sin [count, headDim / 2] for positions start...start + count - 1.
  std::pair<at::Tensor, at::Tensor> rope(int64_t start, int64_t count) const;
  static at::Tensor applyRope(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin);

  Output generate(const std::vector<int64_t>& ids, const Settings& settings,
                  const std::optional<std::vector<ForcedFrame>>& force = std::nullopt,
                  bool record = false, const FrameCallback& progress = nullptr) const;
  static uint64_t deriveSeed(uint64_t seed, const std::vector<std::string>& texts);
  static std::pair<std::vector<int64_t>, std::vector<int64_t>> promptPair(const std::vector<int64_t>& ids);
  static at::Tensor guided(const at::Tensor& logits, float cfg);
  static at::Tensor sampleTopK(const at::Tensor& logits, int64_t k, const at::Tensor& q);

  // Developer entry points of the parity tools and benchmarks.
  std::vector<std::tuple<std::string, at::Tensor, at::Tensor>> layer0Ops(
      const std::map<std::string, at::Tensor>& reference) const;
  at::Tensor benchForward(const at::Tensor& x, Cache& cache) const;
  std::vector<std::pair<std::string, core::LinearPtr>> benchLinears() const;
  at::Tensor benchDepth(const at::Tensor& x) const;
  at::Tensor benchSample(const at::Tensor& h) const;

  // Attention of one global layer from its qkv output [B, T, qkv width] at positions from
  // `start`, over the keys and values given (the cache's, or this call's own when undefined).
  at::Tensor globalAttention(int64_t layer, const at::Tensor& qkv, int64_t start, Cache* cache) const;
  // The same with the rotary tables of those positions, made once for all layers.
  at::Tensor globalAttention(int64_t layer, const at::Tensor& qkv, int64_t start, const at::Tensor& cos,
                             const at::Tensor& sin, Cache* cache) const;

 private:
  at::Tensor embedRows(const at::Tensor& table, const std::vector<int64_t>& rows, const char* name) const;
};

}  // namespace music3
