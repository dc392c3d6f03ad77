#pragma once
// The Qwen3-VL language tower run as a prompt encoder: embeddings in, per-token hidden states
// out, one pass through every decoder layer, with no language-model head and no key/value cache.
#include <ATen/ATen.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Int8Embedding.hpp"
#include "VelmoraCore/Int8Storage.hpp"
#include "VelmoraCore/LinearLayer.hpp"

namespace qwen3vl {

// Head counts are replaced by what the checkpoint's projections hold.
struct Qwen3VLTextConfig {
  int64_t heads = 64;
  int64_t kvHeads = 8;
  int64_t headDim = 128;
  float eps = 1e-6f;
  float ropeTheta = 5000000.0f;
  // Frequencies per position axis (temporal, height, width); only the last two are read.
  std::vector<int64_t> mropeSections{24, 20, 20};
};


class Qwen3VLText {
 public:
  using Config = Qwen3VLTextConfig;

  struct Layer {
    at::Tensor inputNorm, postNorm;
    core::LinearPtr q, k, v, o;
    at::Tensor qNorm, kNorm;
    core::LinearPtr gate, up, down;
  };

  // Shared by the caller and the tower: a call records the output of each layer in `keep`.
  class Trace {
   public:
    explicit Trace(std::set<int64_t> keep) : keep(std::move(keep)) {}
    std::set<int64_t> keep;
    std::map<int64_t, at::Tensor> layers;
  };

  // With `streamFrom`, no layer stays resident: every call reads one layer at a time from that
  // file. Throws the checkpoint's errors, and std::invalid_argument for an unusable config.
  Qwen3VLText(const core::Checkpoint& checkpoint, Config config = {},
              at::ScalarType dtype = at::kFloat,
              core::Int8Storage storage = core::Int8Storage::resident,
              std::optional<std::string> streamFrom = std::nullopt);

  // Token ids to float32 rows [n, hidden].
  at::Tensor embed(const std::vector<int64_t>& ids) const;

  // x [n, hidden]; positions [3, n] (temporal, height, width), else 0 ... n-1 on every axis;
  // deepstack[i] [m, hidden] is added to the rows `visualRows` [m] after layer i. Returns the
  // last layer's output in `dtype`, without the final norm; a cancel returns the state so far.
  at::Tensor operator()(const at::Tensor& x,
                        const std::optional<at::Tensor>& positions = std::nullopt,
                        const std::optional<at::Tensor>& visualRows = std::nullopt,
                        const std::vector<at::Tensor>& deepstack = {},
                        Trace* trace = nullptr) const;

  // x cast to `dtype` and RMS-normed with the final norm; throws when the checkpoint had none.
  at::Tensor finalNorm(const at::Tensor& x) const;

  const Config& config() const { return config_; }
  at::ScalarType dtype() const { return dtype_; }
  core::Int8Storage storage() const { return storage_; }
  int64_t hidden() const { return embedTokens_.hidden(); }
  // The width of the states a checkpoint's tower writes (its final norm's), read without loading
  // it; nothing when the checkpoint holds no final norm.
  static std::optional<int64_t> width(const std::string& checkpointPath);
  int64_t layerCount() const { return streamPath_ ? streamCount_ : static_cast<int64_t>(layers_.size()); }
  const core::Int8Embedding& embedTokens() const { return embedTokens_; }
  const std::optional<at::Tensor>& norm() const { return norm_; }
  const std::vector<Layer>& layers() const { return layers_; }
  const std::optional<std::string>& streamPath() const { return streamPath_; }

  // Layer `index` under "model.layers.<index>." of the checkpoint, in the tower's dtype and
  // storage; its head counts must match the config's.
  Layer loadLayer(const core::Checkpoint& checkpoint, int64_t index) const;

  // The position axis (0 temporal, 1 height, 2 width) of each of the headDim / 2 frequencies.
  static std::vector<int64_t> frequencyAxes(const Config& config);
  // cos and sin [n, headDim] in dtype of positions [3, n].
  static std::pair<at::Tensor, at::Tensor> ropeTable(const Config& config,
                                                     const at::Tensor& positions,
                                                     at::ScalarType dtype);
  // x [n, heads, headDim] rotated by halves with cos and sin [n, headDim].
  static at::Tensor rope(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin);
  // q [1, heads, n, d], k and v [1, kvHeads, n, d]: query row r sees key rows 0 ... r. Runs in
  // blocks of at most 4096 query rows, each against the keys up to its end.
  static at::Tensor causalAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                    float scale);
  // One decoder layer over h [n, hidden].
  static at::Tensor block(const Config& config, const Layer& layer, const at::Tensor& h,
                          const at::Tensor& cos, const at::Tensor& sin);

 private:
  void takeHeadCounts(const core::Checkpoint& checkpoint);
  at::Tensor runLayer(const Layer& layer, int64_t index, at::Tensor h, const at::Tensor& cos,
                      const at::Tensor& sin, const std::optional<at::Tensor>& visualRows,
                      const std::vector<at::Tensor>& deepstack, Trace* trace) const;

  Config config_;
  at::ScalarType dtype_;
  core::Int8Storage storage_;
  core::Int8Embedding embedTokens_;
  std::optional<at::Tensor> norm_;
  std::string normKey_;
  std::vector<Layer> layers_;
  std::optional<std::string> streamPath_;
  int64_t streamCount_ = 0;
};

}  // namespace qwen3vl
