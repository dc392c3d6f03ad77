#pragma once
// The H3 joint video+audio diffusion transformer: a text refiner, main blocks with per-token
// adaLN modulation over one joint sequence (text, references, audio, video), and the video and
// audio output heads. Loaded from one checkpoint; callers write the per-render settings into
// the public fields, and `resetForNewRender` clears them when the model cache hands it on.
#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "H3/H3FallbackStorage.hpp"
#include "H3/H3Layout.hpp"
#include "H3/H3PDD.hpp"
#include "H3/H3TimeEmbedder.hpp"
#include "H3/H3VSAPlan.hpp"
#include "H3/H3VSARoute.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/LoRAFile.hpp"
#include "VelmoraCore/LowRankPlan.hpp"

namespace h3 {

class H3Control;
class H3RadivUroAdapter;

// The published sizes. The loader replaces the widths and the head count by what the
// checkpoint's shapes say; headDim and eps are fixed by the attention kernels.
struct H3TransformerConfig {
  int64_t hidden = 5376;
  int64_t heads = 56;
  int64_t headDim = 128;
  int64_t latentsDim = 24;
  int64_t audioLatentsDim = 32;
  float eps = 1e-5f;
  int64_t ropeDim = 96;
};

class H3Transformer {
 public:
  using Config = H3TransformerConfig;

  struct Attention {
    core::LinearPtr qkv, out;
    at::Tensor qNorm, kNorm;
  };
  struct MLP {
    core::LinearPtr fc1, fc2;
    // Rows on axis 0, in slices of at most kMLPSliceRows.
    at::Tensor operator()(const at::Tensor& x) const;
  };
  static constexpr int64_t kMLPSliceRows = 32768;
  struct RefinerBlock {
    at::Tensor norm1, norm2;
    Attention attn;
    MLP mlp;
  };
  struct Block : RefinerBlock {
    core::LinearPtr adaln;
  };
  struct SparseAttention {
    double keepRatio = 0.1, startPercent = 0.2, endPercent = 1.0;
    int64_t minTokens = 12288;
    bool active(float sigma, float shift, int64_t tokens) const;
  };
  struct Conditioning {
    at::Tensor text;
    std::vector<int> textTags;
    std::optional<at::Tensor> refVideoRows, refAudioRows;
  };
  struct TimePair {
    float t = 0, r = 0;
    bool operator==(const TimePair&) const = default;
    bool operator<(const TimePair& o) const { return t < o.t || (t == o.t && r < o.r); }
  };
  // What one forward records for diagnostics.
  struct Trace {
    explicit Trace(std::set<int64_t> blocks = {}) : keep(std::move(blocks)) {}
    std::optional<at::Tensor> blockIn;
    std::map<int64_t, at::Tensor> blockOuts;
    std::vector<TimePair> timePairs;
    std::optional<at::Tensor> timeEmb, block0AdalnMid, block0Adaln, finalAdaln, controlSkip;
    std::set<int64_t> keep;
  };
  // The time stage of one forward: the distinct sorted pairs, the pair of every layout
  // segment (index into pairs), the video and audio pairs and their embedding rows.
  struct TimeStage {
    std::vector<TimePair> pairs;
    std::vector<size_t> segmentPair;
    TimePair video, audio;
    float sigmaAudio = 0;
    at::Tensor temb;  // [pairs, embedding width] float32
  };
  // A control patch run: the patch, its rows for this clip, one weight per latent frame and
  // the strength its hints are scaled by.
  struct ControlRun {
    std::shared_ptr<const H3Control> model;
    at::Tensor rows;
    std::vector<float> weights;
    float strength = 1.0f;
  };
  struct Capture {
    int64_t block = 0, call = 0;
    std::string path;
  };
  using Progress = std::function<void(const std::string&)>;

  H3Transformer(const std::string& checkpointPath, core::Int8Storage storage,
                const std::optional<core::LowRankPlan>& lowRank = std::nullopt, Config config = {},
                const Progress& progress = {});

  // ---- loaded -------------------------------------------------------------------------------
  Config config;
  at::ScalarType dtype = at::kBFloat16;
  core::LinearPtr videoPatchProj, audioPatchProj, conditionProj;
  std::optional<at::Tensor> adalnTable;
  std::optional<H3TimeEmbedder> timeEmbedder, endpointEmbedder, intervalEmbedder;
  float endpointGate = 0;
  at::Tensor invFreq;
  std::vector<RefinerBlock> refiner;
  at::Tensor refinerNorm;
  std::vector<Block> blocks;
  at::Tensor finalNorm;
  core::LinearPtr finalAdaln, videoOut, audioOut;
  std::optional<std::vector<double>> imagePDDSigmas;
  std::optional<std::vector<float>> flashSigmas;
  int64_t embeddingWidth = 0;

  // ---- settings and state -------------------------------------------------------------------
  std::map<std::string, std::pair<at::Tensor, at::Tensor>> imageHeads;
  std::optional<SparseAttention> sparseAttention;
  // The attached PDD head bank: its fused heads replace the output heads at its block sigmas.
  std::shared_ptr<H3PDD> pdd;
  std::optional<ControlRun> control;
  float firstBlockCache = 0;
  std::function<void(float, const at::Tensor&, const at::Tensor&)> onFinalHidden;
  std::optional<std::vector<float>> runningSigmas;
  std::optional<std::pair<at::Tensor, at::Tensor>> fbcCache;  // (first, residual)
  bool int8Dense = false;
  std::optional<int64_t> timeRouteForwards;
  std::optional<float> ropeSlowTimeScale;
  int64_t routedForwards = 0;
  bool lvsaRope = false;
  int64_t forwardCalls = 0;
  std::optional<int64_t> captureBlock;
  std::optional<H3Layout> captureLayout;

  // Sparse and INT8 attention: plans cached by a key of the segment bounds and latent grid
  // (densePlan by its row count), and the plans and window-clock tables of the current forward.
  using PlanKey = std::vector<int64_t>;
  using PlanPtr = std::shared_ptr<const H3VSAPlan>;
  struct RoutedPlans {
    PlanKey key;
    PlanPtr tiled, flat;
  };
  struct Rotation {
    PlanKey key;
    at::Tensor cos, sin;
  };
  std::optional<std::pair<PlanKey, PlanPtr>> vsaPlan;
  std::optional<RoutedPlans> routedPlan;
  std::optional<Rotation> lvsaRotation;
  PlanPtr densePlan, activeVSA, activeRoute;
  std::optional<std::pair<at::Tensor, at::Tensor>> activeRotation;

  const std::optional<H3VSARoute>& timeRoute() const { return timeRoute_; }
  // Also restarts the route's forward count.
  void setTimeRoute(std::optional<H3VSARoute> route);

  void resetForNewRender();
  bool hasAudio() const { return audioOut != nullptr; }
  const std::optional<at::Tensor>& adalnCurveTable() const { return adalnTable; }
  std::optional<at::Tensor> videoOutWeight() const;
  bool twoTime() const { return endpointEmbedder || intervalEmbedder; }

  // "blocks.<i>.<attn.qkv_proj|attn.out_proj|mlp.fc1|mlp.fc2>"; std::invalid_argument otherwise.
  static std::pair<int64_t, std::string> blockLinear(const std::string& name);
  core::LinearPtr linear(const std::string& name) const;
  core::LinearPtr replaceLinear(const std::string& name, core::LinearPtr layer);
  // The entry after the schedule entry nearest to t; t itself (with a one-time notice) without one.
  static float endpoint(float t, const std::optional<std::vector<float>>& schedule);

  // VELMORA_CAPTURE_QKV, read on first use.
  const std::optional<Capture>& capture() const;
  static std::optional<Capture> parseCapture(const char* value);

  // ---- forward ------------------------------------------------------------------------------
  TimeStage timeStage(float sigma, float shiftVideo, float shiftAudio, bool audioHeld,
                      const H3Layout& layout) const;
  at::Tensor embedTimes(const std::vector<TimePair>& pairs, const TimePair& video, const TimePair& audio,
                        float sigmaAudio) const;
  std::pair<at::Tensor, at::Tensor> ropeTable(const H3Layout& layout) const;
  at::Tensor embed(const at::Tensor& video, const std::optional<at::Tensor>& audio,
                   const Conditioning& conditioning, const H3Layout& layout) const;
  at::Tensor attention(const Attention& attn, const at::Tensor& x,
                       const std::optional<std::pair<at::Tensor, at::Tensor>>& rope);
  std::optional<std::pair<at::Tensor, at::Tensor>> imageHead(float sigma);

  std::pair<at::Tensor, std::optional<at::Tensor>> forwardStreams(
      const at::Tensor& video, const std::optional<at::Tensor>& audio, float sigma,
      const Conditioning& conditioning, const H3Layout& layout, float shiftVideo, float shiftAudio,
      bool audioHeld, Trace* trace = nullptr);
  std::pair<at::Tensor, at::Tensor> forward(const at::Tensor& video, const at::Tensor& audio, float sigma,
                                            const Conditioning& conditioning, const H3Layout& layout,
                                            float shiftVideo, float shiftAudio, bool audioHeld,
                                            Trace* trace = nullptr);
  at::Tensor forwardImage(const at::Tensor& video, float sigma, const Conditioning& conditioning,
                          const H3Layout& layout, Trace* trace = nullptr);
  // The held-audio denoiser entry: audio on the video's sigma scale, rescaled for the call.
  std::pair<at::Tensor, at::Tensor> operator()(const at::Tensor& video, const at::Tensor& carriedAudio,
                                               float sigma, float audioScale,
                                               const Conditioning& conditioning, const H3Layout& layout,
                                               float shiftVideo, float shiftAudio, bool audioHeld,
                                               Trace* trace = nullptr);
  at::Tensor refineText(const at::Tensor& text);
  // Chooses this forward's block-sparse and routed plans and window-clock tables.
  void selectPlans(const H3Layout& layout, float sigma, float shiftVideo);
  // The INT8 attention of the active plans (q, k, v [rows, heads, headDim]); none for dense.
  std::optional<at::Tensor> int8Attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v);

  // The names a LoRA may target: per refiner block "token_refiner.blocks.<i>." + attn.qkv_proj,
  // attn.out_proj, mlp.fc1, mlp.fc2; then per main block "blocks.<i>." + the same four and
  // adaln_proj.linear.
  static std::vector<std::string> loraTargets(int blocks, int refiner);
  // LoRA groups (H3LoRA.cpp): tagged factor sets on the target layers, switchable and removable.
  using RebaseAdaln = std::function<core::LoRAFactor(const std::string&, const core::LoRAFactor&)>;
  std::vector<std::string> loraTargets() const;
  core::LinearPtr loraLayer(const std::string& target) const;
  void setLoRALayer(const std::string& target, core::LinearPtr layer);
  // Replaces the tag's group; on failure no layer keeps a part of it.
  void applyLoRAs(const std::vector<core::LoRAFile>& files, const std::string& tag,
                  const RebaseAdaln& rebaseAdaln = {});
  void removeLoRAGroup(const std::string& tag);
  void setLoRAGroup(const std::string& tag, bool enabled);
  std::map<std::string, int> loraGroups() const;

  // Adapter checkpoints (H3AdapterApply.cpp): replaced layers and final norm, and the tag
  // "adapter" LoRA group; one adapter at a time.
  struct AdapterOriginals {
    std::map<std::string, core::LinearPtr> linears;  // what each replaced name held before
    std::optional<at::Tensor> finalNorm;
  };
  std::shared_ptr<AdapterOriginals> adapterOriginals;
  // Removes any adapter first. Throws LoadError unsupported for a replacement that does not fit
  // (the layers replaced so far stay recorded for removeAdapter).
  void applyAdapter(const H3RadivUroAdapter& adapter, core::Int8Storage storage);
  void removeAdapter();
  // The layer under a name: final_layer.{adaln_proj.linear, video_out, audio_out},
  // blocks.<i>.adaln_proj.linear or a main-block projection; std::invalid_argument otherwise.
  core::LinearPtr adapterSlot(const std::string& name) const;
  core::LinearPtr setAdapterSlot(const std::string& name, core::LinearPtr layer);
  int64_t blockIndex(const std::string& name) const;

  // Rows of one qkv projection piece: the largest multiple of 1024 whose product stays below
  // 2^31 elements (lowered by tests).
  int64_t qkvElementLimit = 2147483647;
  int64_t chunkRows() const;

 private:
  void load(const std::string& checkpointPath, core::Int8Storage storage,
            const std::optional<core::LowRankPlan>& lowRank, const Progress& progress);
  at::Tensor runBlock(const Block& block, const at::Tensor& x, const at::Tensor& temb,
                      const at::Tensor& rowIndex, int64_t pairs,
                      const std::pair<at::Tensor, at::Tensor>& rope);
  // The control layer beside tower block b, if any: advances the control stream and adds its
  // weighted hint to x.
  at::Tensor controlLayer(int64_t b, const at::Tensor& x, const at::Tensor& x0, const at::Tensor& weights,
                          std::optional<at::Tensor>& stream, const at::Tensor& temb, const at::Tensor& rowIndex,
                          int64_t pairs, const std::pair<at::Tensor, at::Tensor>& rope, const H3Layout& layout,
                          Trace* trace);
  void saveCapture(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const H3Layout& layout,
                   const std::string& path) const;

  core::LinearPtr& loraSlot(const std::string& target);
  core::LinearPtr& adapterPlace(const std::string& name);
  void attachGroup(const std::string& target, std::vector<core::LoRAFactor> factors, const std::string& tag,
                   const RebaseAdaln& rebaseAdaln);
  void requireFit(const std::string& file, const std::string& target, const core::LoRAFactor& factor);

  std::optional<H3VSARoute> timeRoute_;
  mutable std::optional<std::optional<Capture>> capture_;
};

}  // namespace h3
