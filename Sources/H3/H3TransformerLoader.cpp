// Building the tower from a checkpoint, block by block, with every size checked against the
// shapes the forward will need, so that a contradicting file fails here and never mid-forward.
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "H3/H3Transformer.hpp"
#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/ConcatLinear.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/FactoredLinear.hpp"
#include "VelmoraCore/Int8Linear.hpp"
#include "VelmoraCore/LowRankLinear.hpp"

namespace h3 {
namespace {

using core::LinearPtr;
using core::LoadError;
using Projection = H3FallbackStorage::Projection;

// The arrays a layer holds that must be read now. An int8 layer's arrays are not among them: a
// resident one was dequantised into memory as it was built, and the others read their codes as
// they run.
void collect(const LinearPtr& layer, std::vector<at::Tensor>& out) {
  // The casts find the concrete layer type. A type that matches none of them adds nothing, which
  // is how int8 layers are passed over.
  if (auto* d = dynamic_cast<core::DenseLinear*>(layer.get())) {
    out.push_back(d->weight());
    if (d->bias()) out.push_back(*d->bias());
  } else if (auto* l = dynamic_cast<core::LowRankLinear*>(layer.get())) {
    out.push_back(l->a());
    out.push_back(l->b());
  } else if (auto* f = dynamic_cast<core::FactoredLinear*>(layer.get())) {
    // The factors are layers themselves and may be of different kinds, so they are collected by
    // recursion. The same holds for the parts of a concatenated layer below.
    collect(f->b(), out);
    collect(f->a(), out);
  } else if (auto* c = dynamic_cast<core::ConcatLinear*>(layer.get())) {
    for (const auto& part : c->parts()) collect(part, out);
  }
}

// Gathers the arrays of several layers and reads them in one go. Null layers are skipped, so
// callers can pass optional ones such as the audio projection without testing them first.
void evaluate(const std::vector<LinearPtr>& layers, std::vector<at::Tensor> arrays = {}) {
  for (const auto& layer : layers)
    if (layer) collect(layer, arrays);
  core::materialize(arrays);
}

// Loads single layers and checks them against config, which it holds by reference. Its methods are
// const, yet checkAttention writes the head count through that reference. The hidden size must be
// in config before any block is loaded, since nearly every check compares with it.
class Loader {
 public:
  Loader(const core::Checkpoint& checkpoint, H3Transformer::Config& config)
      : ckpt(checkpoint), config(config) {}

  const core::Checkpoint& ckpt;
  H3Transformer::Config& config;

  // The full name, for messages and layer labels. Lookups in the checkpoint take the name without
  // the prefix.
  std::string key(const std::string& name) const { return ckpt.prefix() + name; }

  // The parts join into one sentence, for example "blocks.0.mlp.fc2.weight: reads 100, expected
  // the half fc1 width 200".
  [[noreturn]] void mismatch(const std::string& name, const std::string& what, int64_t got,
                             const std::string& expected) const {
    throw LoadError::unsupported(key(name) + ": " + what + " " + std::to_string(got) + ", expected " + expected);
  }
  void expectIn(const std::string& name, const LinearPtr& layer, int64_t width, const std::string& what) const {
    if (layer->inFeatures() != width)
      mismatch(name + ".weight", "reads", layer->inFeatures(), "the " + what + " width " + std::to_string(width));
  }
  void expectOut(const std::string& name, const LinearPtr& layer, int64_t width, const std::string& what) const {
    if (layer->outFeatures() != width)
      mismatch(name + ".weight", "writes", layer->outFeatures(), "the " + what + " width " + std::to_string(width));
  }
  // The element count is compared and not the shape, so a weight stored as [1, width] is accepted
  // as well.
  at::Tensor norm(const std::string& name, int64_t width, const std::string& what) const {
    at::Tensor w = ckpt.tensor(name).to(at::kBFloat16);
    if (w.numel() != width) mismatch(name, "holds", w.numel(), std::to_string(width) + " (" + what + ")");
    return w;
  }

  // qkv as one fused layer, or as q, k and v concatenated.
  LinearPtr qkv(const std::string& p, core::Int8Storage storage, bool metal) const {
    const std::string a = p + ".attn.";
    // Any of three stored forms of q_proj marks a split attention input. Only q is probed; k and v
    // are then loaded under their own names.
    if (ckpt.has(a + "q_proj.weight") || ckpt.has(a + "q_proj.down.weight") || ckpt.has(a + "q_proj.svd_b.weight")) {
      std::vector<LinearPtr> parts;
      // The order q, k, v must stay, because the concatenated output has to have the same row
      // order as the fused layer that the attention code expects.
      for (const char* n : {"q_proj", "k_proj", "v_proj"}) parts.push_back(ckpt.linear(a + n, at::kBFloat16, storage, metal));
      return std::make_shared<core::ConcatLinear>(parts, key(a + "q_proj"));
    }
    return ckpt.linear(a + "qkv_proj", at::kBFloat16, storage, metal);
  }

  // Sets config.heads from the first block read.
  void checkAttention(const std::string& p, const H3Transformer::Attention& attn, bool& headsKnown) const {
    // The chosen name is used for error messages only, so that they point at the weight the file
    // actually has.
    const std::string name = ckpt.has(p + ".attn.qkv_proj.weight") ? p + ".attn.qkv_proj" : p + ".attn.q_proj";
    const int64_t slot = 3 * config.headDim;
    expectIn(name, attn.qkv, config.hidden, "hidden");
    int64_t rows = attn.qkv->outFeatures();
    // Each head needs a query, key and value of headDim rows. With a head width of 128 a slot is
    // 384 rows, so 6144 rows give 16 heads and 6200 rows are rejected. Zero is tested separately
    // because it is a multiple of any slot.
    if (rows % slot || rows == 0)
      mismatch(name + ".weight", "has", rows, "rows in a multiple of " + std::to_string(slot) + " (3 x head width " +
                                                   std::to_string(config.headDim) + ")");
    // The caller owns the flag. While it is false the block sets config.heads; afterwards each
    // block must agree with that count.
    if (!headsKnown) {
      config.heads = rows / slot;
      headsKnown = true;
    } else if (rows != slot * config.heads) {
      mismatch(name + ".weight", "has", rows, std::to_string(slot * config.heads) + " rows (" +
                                                  std::to_string(config.heads) + " heads)");
    }
    // This check needs config.heads, so it has to follow the step above that sets it.
    expectIn(p + ".attn.out_proj", attn.out, config.heads * config.headDim, "attention");
    expectOut(p + ".attn.out_proj", attn.out, config.hidden, "hidden");
  }

  // The MLP splits the output of fc1 into two halves that are combined into one, so fc2 reads half
  // of what fc1 writes: 16384 values out of fc1 mean 8192 into fc2.
  void checkMLP(const std::string& p, const H3Transformer::MLP& mlp) const {
    expectIn(p + ".mlp.fc1", mlp.fc1, config.hidden, "hidden");
    if (mlp.fc1->outFeatures() % 2)
      mismatch(p + ".mlp.fc1.weight", "writes", mlp.fc1->outFeatures(), "an even width (two SwiGLU halves)");
    expectIn(p + ".mlp.fc2", mlp.fc2, mlp.fc1->outFeatures() / 2, "half fc1");
    expectOut(p + ".mlp.fc2", mlp.fc2, config.hidden, "hidden");
  }

  // Loads the parts that refiner and main blocks share; a main block is passed here through its
  // refiner base and gets its adaln separately. The main flag selects the storage for each
  // projection and is also handed on as the last argument for qkv and fc1, while out and fc2
  // always pass false. The checks run last because they compare several loaded layers with one
  // another.
  void block(const std::string& p, H3Transformer::RefinerBlock& b, const H3FallbackStorage& policy, bool main,
             bool& headsKnown) const {
    b.norm1 = norm(p + ".norm1.weight", config.hidden, "hidden");
    b.norm2 = norm(p + ".norm2.weight", config.hidden, "hidden");
    b.attn.qkv = qkv(p, policy.storage(Projection::qkv, main), main);
    b.attn.out = ckpt.linear(p + ".attn.out_proj", at::kBFloat16, policy.storage(Projection::out, main), false);
    b.attn.qNorm = norm(p + ".attn.q_norm.weight", config.headDim, "head width");
    b.attn.kNorm = norm(p + ".attn.k_norm.weight", config.headDim, "head width");
    b.mlp.fc1 = ckpt.linear(p + ".mlp.fc1", at::kBFloat16, policy.storage(Projection::fc1, main), main);
    b.mlp.fc2 = ckpt.linear(p + ".mlp.fc2", at::kBFloat16, policy.storage(Projection::fc2, main), false);
    checkAttention(p, b.attn, headsKnown);
    checkMLP(p, b.mlp);
  }

  // Loads a modulation layer stored either as one matrix or as two factors. In the factored form
  // linear_1 reads the time embedding and linear_2 writes the outputs. Both width checks ask the
  // combined layer, but each names the factor that decides the width, so an error points at the
  // right weight.
  LinearPtr adaln(const std::string& p, at::ScalarType type, core::Int8Storage storage, int64_t embedding,
                  int64_t outputs, const std::string& what) const {
    LinearPtr layer;
    std::string name = p + ".adaln_proj.linear";
    if (ckpt.has(p + ".adaln_proj.linear_1.weight")) {
      name = p + ".adaln_proj.linear_1";
      layer = std::make_shared<core::FactoredLinear>(ckpt.linear(p + ".adaln_proj.linear_1", type, storage, false),
                                                     ckpt.linear(p + ".adaln_proj.linear_2", type, storage, false),
                                                     key(p + ".adaln_proj"));
      expectIn(name, layer, embedding, "time embedding");
      expectOut(p + ".adaln_proj.linear_2", layer, outputs, what);
      return layer;
    }
    layer = ckpt.linear(name, type, storage, false);
    expectIn(name, layer, embedding, "time embedding");
    expectOut(name, layer, outputs, what);
    return layer;
  }
};

// Resident-fallback verification of one main block.
struct FallbackReport {
  // The number of verified layers per projection; after a successful load each entry equals the
  // number of main blocks.
  std::map<std::string, int64_t> counts;
  int64_t residentBytes = 0;

  // Checks that one main block really got the storage that the policy asks for: out and fc2 must
  // be resident, while qkv and fc1 must have the requested storage. A layer that is not int8 stops
  // the load, so a report is printed only when all main blocks conform.
  void verify(const H3Transformer::Block& b, core::Int8Storage requested) {
    std::pair<Projection, const LinearPtr*> layers[] = {{Projection::qkv, &b.attn.qkv},
                                                        {Projection::out, &b.attn.out},
                                                        {Projection::fc1, &b.mlp.fc1},
                                                        {Projection::fc2, &b.mlp.fc2}};
    for (auto [p, layer] : layers) {
      auto* q = dynamic_cast<core::Int8Linear*>(layer->get());
      bool resident = p == Projection::out || p == Projection::fc2;
      auto want = resident ? core::Int8Storage::resident : requested;
      if (!q || q->storage() != want)
        throw LoadError::unsupported("resident fallback experiment requires INT8 main-block projections");
      counts[H3FallbackStorage::rawValue(p)] += 1;
      // Counts the dequantised size: a resident matrix of 1000 x 1000 in a 2-byte type adds
      // 2,000,000 bytes. If the requested storage is itself resident, qkv and fc1 are counted too.
      if (q->storage() == core::Int8Storage::resident)
        residentBytes += static_cast<int64_t>(q->dense().numel() * q->dense().element_size());
    }
  }
};

// Reads the optional sigma list from the JSON text in the file's metadata. Absent or malformed
// metadata gives no list, and the checkpoint is then treated as having a single video head. An
// empty array is different: it is returned as an empty list, which load rejects because at least
// one sigma is needed.
std::optional<std::vector<double>> pddSigmas(const core::Checkpoint& ckpt) {
  auto found = ckpt.metadata().find("config");
  if (found == ckpt.metadata().end()) return std::nullopt;
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // tests.
  auto json = nlohmann::json::parse(found->second, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto transformer = json.find("transformer");
  if (transformer == json.end() || !transformer->is_object()) return std::nullopt;
  auto sigmas = transformer->find("pdd_sigmas");
  if (sigmas == transformer->end() || !sigmas->is_array()) return std::nullopt;
  std::vector<double> out;
  for (const auto& v : *sigmas) {
    // One entry that is not a number rejects the whole list, since dropping it would shift the
    // sigmas against the heads.
    if (!v.is_number()) return std::nullopt;
    out.push_back(v.get<double>());
  }
  return out;
}

}  // namespace

// The caller's config must already hold the head width, which load reads but does not derive. The
// hidden size, latent channels and head count are overwritten from the file.
H3Transformer::H3Transformer(const std::string& checkpointPath, core::Int8Storage storage,
                             const std::optional<core::LowRankPlan>& lowRank, Config config_,
                             const Progress& progress)
    : config(config_) {
  load(checkpointPath, storage, lowRank, progress);
}

// Fills the tower in an order that the checks depend on. The video projection fixes the hidden
// size, the time table or embedder fixes the embedding width, and the blocks and final layer are
// then compared with both. Any contradiction throws, so a constructed tower has passed all the
// checks.
void H3Transformer::load(const std::string& path, core::Int8Storage storage,
                         const std::optional<core::LowRankPlan>& lowRank, const Progress& progress) {
  const H3FallbackStorage policy = H3FallbackStorage::fromProcess(storage);
  // The weights may be stored under a prefix or bare. The video projection is the probe, since
  // each H3 tower loaded here needs it.
  auto opened = std::make_unique<core::Checkpoint>(path, "model.diffusion_model.");
  if (!opened->has("video_patch_proj.weight")) opened = std::make_unique<core::Checkpoint>(path, "");
  core::Checkpoint& ckpt = *opened;
  ckpt.loading([&] {
    ckpt.lowRank = lowRank;
    Loader L(ckpt, config);

    const bool table = ckpt.has("adaln_t_table");
    if (!table && !ckpt.has("time_embedder.proj_in.weight"))
      throw LoadError::unsupported("H3 checkpoint with neither adaln_t_table nor time_embedder");
    const bool hyperflow = ckpt.has("r_time_embedder.proj_in.weight");
    const bool endpoint = ckpt.has("endpoint_time_embedder.proj_in.weight");
    // An interval embedder goes only with a plain time embedder. A table or a time embedder may
    // also be combined with an endpoint embedder. If a file has both a table and a time embedder,
    // the table is used.
    if (hyperflow && (table || endpoint))
      throw LoadError::unsupported(std::string("H3 checkpoint with r_time_embedder and also ") +
                                   (table ? "adaln_t_table" : "endpoint_time_embedder"));
    const at::ScalarType adalnType = hyperflow ? at::kBFloat16 : at::kFloat;

    videoPatchProj = ckpt.linear("video_patch_proj", at::kFloat, storage, false);
    config.hidden = videoPatchProj->outFeatures();
    // Each patch covers 2 x 2 latent positions, so 64 input values mean 16 latent channels.
    if (videoPatchProj->inFeatures() % 4)
      L.mismatch("video_patch_proj.weight", "reads", videoPatchProj->inFeatures(), "a multiple of 4 (2 x 2 patches)");
    config.latentsDim = videoPatchProj->inFeatures() / 4;
    // Audio is optional. Without this projection config.audioLatentsDim keeps the caller's value,
    // and that value is what an audio head is checked against further down.
    if (ckpt.has("audio_patch_proj.weight")) {
      audioPatchProj = ckpt.linear("audio_patch_proj", at::kFloat, storage, false);
      config.audioLatentsDim = audioPatchProj->inFeatures();
      L.expectOut("audio_patch_proj", audioPatchProj, config.hidden, "hidden");
    }
    conditionProj = ckpt.linear("condition_proj", at::kBFloat16, storage, false);
    L.expectOut("condition_proj", conditionProj, config.hidden, "hidden");
    invFreq = ckpt.tensor("rope.inv_freq").to(at::kFloat).reshape({-1}).contiguous();
    // Each frequency takes up six channels of a head. A head width of 128 allows 21 frequencies,
    // which rotate 126 channels.
    if (6 * invFreq.numel() > config.headDim)
      L.mismatch("rope.inv_freq", "holds", invFreq.numel(), "at most " + std::to_string(config.headDim / 6) +
                                                                 " frequencies (6F rotated channels of " +
                                                                 std::to_string(config.headDim) + ")");

    if (table) {
      // The table needs at least two rows and two dimensions. For a table of another rank the
      // message reports 0 rows, as there is no meaningful row count.
      adalnTable = ckpt.tensor("adaln_t_table").to(at::kFloat).contiguous();
      if (adalnTable->dim() != 2 || adalnTable->size(0) < 2)
        L.mismatch("adaln_t_table", "has rows", adalnTable->dim() == 2 ? adalnTable->size(0) : 0, "[N >= 2, width]");
      // The width of a table row plays the part of the embedder's output width, so the later adaln
      // checks work the same way for both forms.
      embeddingWidth = adalnTable->size(1);
      evaluate({videoPatchProj, audioPatchProj, conditionProj}, {*adalnTable, invFreq});
    } else {
      timeEmbedder = H3TimeEmbedder::load(ckpt, "time_embedder", storage,
                                          hyperflow ? std::optional(at::kBFloat16) : std::nullopt);
      embeddingWidth = timeEmbedder->projOut->outFeatures();
      evaluate({videoPatchProj, audioPatchProj, conditionProj, timeEmbedder->projIn, timeEmbedder->projOut}, {invFreq});
    }
    if (endpoint) {
      endpointEmbedder = H3TimeEmbedder::load(ckpt, "endpoint_time_embedder", storage, std::nullopt);
      const at::Tensor gate = ckpt.tensor("hyperflow_gate");
      // The gate is stored as an array, so exactly one element is required before it is read as a
      // plain float.
      if (gate.numel() != 1) L.mismatch("hyperflow_gate", "holds", gate.numel(), "1 value (the endpoint gate)");
      endpointGate = gate.to(at::kFloat).reshape({-1})[0].item<float>();
      // The endpoint embedding must be as wide as the main time embedding, whichever form that one
      // takes. The interval embedder below is held to the same rule.
      L.expectOut("endpoint_time_embedder.proj_out", endpointEmbedder->projOut, embeddingWidth, "time embedding");
      evaluate({endpointEmbedder->projIn, endpointEmbedder->projOut});
    }
    if (hyperflow) {
      intervalEmbedder = H3TimeEmbedder::load(ckpt, "r_time_embedder", storage, at::kBFloat16);
      L.expectOut("r_time_embedder.proj_out", intervalEmbedder->projOut, embeddingWidth, "time embedding");
      evaluate({intervalEmbedder->projIn, intervalEmbedder->projOut});
    }
    if (auto sigmas = ckpt.optionalTensor("hyperflow_sigmas")) {
      // The raw pointer copy below needs contiguous 32-bit floats, so both conversions must come
      // first. The values are copied into a vector that does not depend on the tensor.
      at::Tensor s = sigmas->to(at::kFloat).reshape({-1}).contiguous();
      flashSigmas = std::vector<float>(s.data_ptr<float>(), s.data_ptr<float>() + s.numel());
    }

    bool headsKnown = false;
    // Refiner blocks use this plain storage and not the process policy; the fallback report
    // likewise covers the main blocks alone.
    const H3FallbackStorage plain({}, storage);
    // Each block's fused or split qkv is checked as it loads.
    const std::vector<std::string> blockNeeds{"norm1.weight",       "norm2.weight",       "attn.out_proj.weight",
                                              "attn.q_norm.weight", "attn.k_norm.weight", "mlp.fc1.weight",
                                              "mlp.fc2.weight"};
    const int64_t refinerBlocks = core::numberedStack(ckpt, "token_refiner.blocks", blockNeeds);
    for (int64_t i = 0; i < refinerBlocks; ++i) {
      const std::string p = "token_refiner.blocks." + std::to_string(i);
      RefinerBlock b;
      L.block(p, b, plain, false, headsKnown);
      // The weights are read here, before the checkpoint is told to forget this block's names.
      evaluate({b.attn.qkv, b.attn.out, b.mlp.fc1, b.mlp.fc2}, {b.norm1, b.norm2, b.attn.qNorm, b.attn.kNorm});
      refiner.push_back(std::move(b));
      ckpt.forget(p + ".");
    }
    refinerNorm = L.norm("token_refiner.final_norm.weight", config.hidden, "hidden");

    // Main blocks decide the head count; a refiner that disagrees is caught on the first block.
    bool mainHeads = false;
    FallbackReport report;
    const int64_t mainBlocks = core::numberedStack(ckpt, "blocks", blockNeeds);
    for (int64_t j = 0; j < mainBlocks; ++j) {
      const std::string p = "blocks." + std::to_string(j);
      Block b;
      L.block(p, b, policy, true, mainHeads);
      // Both widths are 3 x head width x heads, so equal widths mean equal head counts. The
      // refiner blocks have already been checked against one another, so comparing the first is
      // enough.
      if (!refiner.empty() && refiner.front().attn.qkv->outFeatures() != b.attn.qkv->outFeatures())
        L.mismatch("token_refiner.blocks.0.attn.qkv_proj.weight", "has", refiner.front().attn.qkv->outFeatures(),
                   std::to_string(b.attn.qkv->outFeatures()) + " rows like the main blocks");
      // The factor 18 is three modality rows of six parts each, the shape that runBlock gives to
      // this output.
      b.adaln = L.adaln(p, adalnType, storage, embeddingWidth, 18 * config.hidden, "18 x hidden");
      evaluate({b.attn.qkv, b.attn.out, b.mlp.fc1, b.mlp.fc2, b.adaln}, {b.norm1, b.norm2, b.attn.qNorm, b.attn.kNorm});
      // This has to come before the block is moved into the list, after which b no longer holds
      // its layers.
      if (policy.enabled()) report.verify(b, policy.requested());
      blocks.push_back(std::move(b));
      ckpt.forget(p + ".");
      if (progress) progress("loaded block " + std::to_string(j));
    }
    if (policy.enabled()) {
      nlohmann::json line = {{"counts", report.counts},
                             {"resident_weight_bytes", report.residentBytes},
                             {"materialized", true},
                             {"main_blocks", static_cast<int64_t>(blocks.size())}};
      std::cout << "H3 resident fallbacks " << line.dump() << std::endl;
    }

    finalNorm = L.norm("final_layer.norm.weight", config.hidden, "hidden");
    // The final layer needs one shift and one scale of hidden width per time pair, with no gate
    // and no split by modality.
    finalAdaln = L.adaln("final_layer", adalnType, storage, embeddingWidth, 2 * config.hidden, "2 x hidden");
    videoOut = ckpt.linear("final_layer.video_out", at::kFloat, storage, false);
    L.expectIn("final_layer.video_out", videoOut, config.hidden, "hidden");
    if (ckpt.has("final_layer.audio_out.weight")) {
      audioOut = ckpt.linear("final_layer.audio_out", at::kFloat, storage, false);
      L.expectIn("final_layer.audio_out", audioOut, config.hidden, "hidden");
      L.expectOut("final_layer.audio_out", audioOut, config.audioLatentsDim, "audio latent");
    }
    evaluate({finalAdaln, videoOut, audioOut}, {finalNorm});

    const int64_t headWidth = 4 * config.latentsDim;
    // A sigma list means that video_out holds several heads side by side, and n heads need n + 1
    // sigmas. With 16 latent channels a head writes 64 values, so 256 outputs are 4 heads and need
    // 5 sigmas.
    if (auto sigmas = pddSigmas(ckpt)) {
      int64_t heads = videoOut->outFeatures() / headWidth;
      if (static_cast<int64_t>(sigmas->size()) != heads + 1 || !dynamic_cast<core::DenseLinear*>(videoOut.get()))
        throw LoadError::unsupported("H3 checkpoint with " + std::to_string(sigmas->size()) + " pdd_sigmas for " +
                                     std::to_string(heads) + " video heads");
      imagePDDSigmas = sigmas;
    }
    // Without a sigma list the layer must be exactly one head wide. With one, the check below also
    // catches a remainder that the division above dropped: 260 outputs count as 4 heads of 64, but
    // 256 are expected.
    const int64_t heads = imagePDDSigmas ? static_cast<int64_t>(imagePDDSigmas->size()) - 1 : 1;
    L.expectOut("final_layer.video_out", videoOut, headWidth * heads,
                std::to_string(heads) + " x 4 x latent channels " + std::to_string(config.latentsDim));
    // Released last, once all layers have been built and checked.
    ckpt.release();
  });
}

}  // namespace h3
