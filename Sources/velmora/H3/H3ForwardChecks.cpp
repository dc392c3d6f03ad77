// h3-forward's checks around its one forward: the PDD rebase, the pose control inputs, the adaLN
// time path, the control skip, the block outputs and the saved intermediates.
#include <algorithm>
#include <cmath>

#include "H3/H3Control.hpp"
#include "H3/H3References.hpp"
#include "H3/H3VideoEncoder.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LoRALinear.hpp"
#include "VelmoraCore/Memory.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/H3/H3ForwardStages.hpp"
#include "velmora/H3/H3RenderPoses.hpp"

namespace velmora::H3Forward {
namespace {

using Ideogram4Parity::Arrays;
using Ideogram4Parity::array;
using Ideogram4Parity::shapeText;
using Kind = h3::H3Layout::Kind;
using nlohmann::json;

// Every line that names a layout segment gets its label here, so the skip and block lines use the
// same words for a kind.
std::string kindName(Kind kind) { return h3::H3Layout::rawValue(kind); }

// |a − b| / |b| over all elements in float32, without a floor.
float rel(const at::Tensor& a, const at::Tensor& b) {
  // Both sides are flattened first, so only the element counts matter here and not the shapes.
  // With a = (3, 5) and b = (3, 4) the difference has norm 1 and b has norm 5, giving 0.2. A b of
  // all zeros gives infinity, or NaN when a is zero as well.
  const at::Tensor x = a.to(at::kFloat).reshape({-1}), y = b.to(at::kFloat).reshape({-1});
  return ((x - y).pow(2).sum().sqrt() / y.pow(2).sum().sqrt()).item<float>();
}

// The separator goes before each value but the first: {3, 8} becomes "[3, 8]" and an empty list
// "[]".
std::string listText(const std::vector<int64_t>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

// The reference difference of the layer, shaped like ours, else an error naming it.
at::Tensor difference(const Arrays& rebase, const std::string& key, const at::Tensor& ours) {
  // The caller has to look the key up beforehand, as rebaseCheck does with count, because at()
  // throws its own error on a missing one.
  const at::Tensor theirs = rebase.at(key);
  // Equal element counts are enough, since rel flattens both tensors before it subtracts.
  if (theirs.numel() != ours.numel())
    throw std::runtime_error("pdd_rebase.safetensors \"" + key + "\" is " + shapeText(theirs.sizes()) +
                             ", the layer's is " + shapeText(ours.sizes()));
  return theirs;
}

// One entry of the run's pose list after its frame was resolved, so a frame counted from the end
// is already turned into an index from the start.
struct Pose {
  int64_t frame = 0;
  std::string path;
};

// Reads the whole list before anything is loaded or encoded, so a malformed entry stops the run
// with its position in run.json and no model has been opened for the poses yet.
std::vector<Pose> poses(const json& list, int64_t frames) {
  std::vector<Pose> out;
  for (size_t i = 0; i < list.size(); ++i) {
    const json& entry = list[i];
    const std::string name = "run.json poses " + std::to_string(i);
    // A non-object entry takes end() here, which the next test treats like a missing frame, so the
    // lookup of the path below runs on objects only.
    const auto frame = entry.is_object() ? entry.find("frame") : entry.end();
    if (frame == entry.end() || !frame->is_number_integer())
      throw std::runtime_error(name + " has no integer \"frame\"");
    const auto path = entry.find("path");
    if (path == entry.end() || !path->is_string()) throw std::runtime_error(name + " has no \"path\"");
    const int64_t f = frame->get<int64_t>();
    // A negative frame counts back from the end: with 22 frames, -1 becomes 21.
    out.push_back({f < 0 ? f + frames : f, path->get<std::string>()});
  }
  // nearestPoses is given the frames in ascending order, and the stable sort leaves poses on the
  // same frame in their run.json order.
  std::stable_sort(out.begin(), out.end(), [](const Pose& a, const Pose& b) { return a.frame < b.frame; });
  return out;
}

// Our pose video (each frame showing its nearest pose) through the video encoder.
at::Tensor encodePoses(const Session& s, const std::vector<Pose>& sorted, int64_t frames) {
  // The call's video latent is read for its size alone. Its last two dimensions times 16 give the
  // pixel size the pictures are fitted to: 30 x 52 cells make 832 and 480.
  const at::Tensor x = array(s.call, "x_video", s.callName);
  std::vector<at::Tensor> pictures;
  std::vector<int64_t> poseFrames;
  for (const Pose& pose : sorted) {
    // Each picture is loaded and fitted once, however many frames show it. pictures and poseFrames
    // grow together, so an index into one is valid for the other.
    pictures.push_back(h3::H3References::poseFrame(core::RGBImage::load(pose.path), x.size(4) * 16, x.size(3) * 16));
    poseFrames.push_back(pose.frame);
  }
  std::vector<at::Tensor> video;
  // nearestPoses yields one index into the sorted poses per video frame, which expands the few
  // pictures to the full clip length.
  for (size_t p : H3Render::nearestPoses(poseFrames, frames)) video.push_back(pictures[p]);
  const h3::H3VideoEncoder encoder(Ideogram4Parity::modelPath("vae", s.args.text("vae")), at::kHalf);
  at::Tensor latent = encoder.encode(at::stack(video));
  // The latent is evaluated while the encoder that made it is still in scope.
  core::eval(latent);
  return latent;
}

// The time rows of the reference nearest to each of ours (the first on a tie).
std::vector<int64_t> nearestTimeRows(const std::vector<h3::H3Transformer::TimePair>& ours, const std::vector<float>& t,
                                     const std::vector<float>& r) {
  // Gives one reference index per pair of ours, in our order. Two pairs may land on the same row,
  // and reference rows nearest to none are left out.
  std::vector<int64_t> kept;
  for (const auto& pair : ours) {
    size_t best = 0;
    float distance = INFINITY;
    for (size_t i = 0; i < std::min(t.size(), r.size()); ++i) {
      // Distance is the sum of both gaps: ours (0.5, 0.2) against (1, 0.2) is 0.5 away, against
      // (0.5, 0.2) it is 0, so the second row is taken.
      const float d = std::fabs(t[i] - pair.t) + std::fabs(r[i] - pair.r);
      // The strict comparison keeps the first row on a tie and passes over a NaN distance.
      if (d < distance) {
        distance = d;
        best = i;
      }
    }
    // Printing the matched pairs side by side shows whether the nearest row is really the same
    // time, which the index alone would not tell.
    say(format("    %.7g, %.7g | %.7g, %.7g", static_cast<double>(pair.t), static_cast<double>(pair.r),
               static_cast<double>(t[best]), static_cast<double>(r[best])));
    kept.push_back(static_cast<int64_t>(best));
  }
  return kept;
}

// The kept rows of a reference recorded with one row per reference time row.
at::Tensor keptRows(const at::Tensor& reference, const std::string& key, const std::string& file, int64_t rows,
                    const std::vector<int64_t>& kept) {
  // Testing for zero first keeps the remainder from dividing by zero.
  if (rows == 0 || reference.numel() % rows != 0)
    throw std::runtime_error(file + " \"" + key + "\" " + shapeText(reference.sizes()) + " is not " +
                             std::to_string(rows) + " time rows");
  // Everything after the time row is flattened, whatever the recorded rank. With 3 rows, 12
  // elements and kept {2, 0}, the result is 2 x 4, holding the third row and then the first.
  const at::Tensor byRow = reference.reshape({rows, 1, -1});
  return byRow.index_select(0, at::tensor(kept, at::kLong)).reshape({static_cast<int64_t>(kept.size()), -1});
}

// Shows peaks and not an error, so a skip that is zero on one side only stands out.
std::string skipLine(const std::string& what, const at::Tensor& ours, const at::Tensor& theirs) {
  return format("    %s: max |skip| ours %.4g, ComfyUI %.4g", what.c_str(), static_cast<double>(peak(ours)),
                static_cast<double>(peak(theirs)));
}

}  // namespace

// Rebuilds the dense weight change from our low-rank factors and holds it, with the bias, against
// the recorded one. It needs both a pdd option and the rebase file and otherwise prints nothing.
void rebaseCheck(const Session& s) {
  if (s.options.pdd.empty() || !s.dump.has("pdd_rebase.safetensors")) return;
  const Arrays rebase = s.dump.file("pdd_rebase.safetensors");
  for (int block : {0, 49}) {
    const std::string name = "blocks." + std::to_string(block) + ".adaln_proj.linear";
    const std::string key = "diffusion_model." + name;
    std::shared_ptr<core::LoRALinear> layer;
    try {
      // The cast leaves layer null when the module is not a LoRALinear, which then prints as
      // missing, the same as a block that does not exist.
      layer = std::dynamic_pointer_cast<core::LoRALinear>(s.dit->loraLayer(name));
    } catch (const std::invalid_argument&) {
      // A tower with fewer blocks has no such layer.
    }
    const core::LoRALinear::Group* group = nullptr;
    // A layer may carry several groups, and only the one tagged "pdd" is compared. If more than
    // one has the tag, the last is used.
    if (layer)
      for (const auto& g : layer->groups())
        if (g.tag == "pdd") group = &g;
    if (!group || !group->bias || !rebase.count(key + ".diff") || !rebase.count(key + ".diff_b")) {
      say("  rebase " + name + ": missing");
      continue;
    }
    // b times a multiplies the rank away: out x rank by rank x in gives a full out x in matrix,
    // the form in which the reference stores its difference.
    const at::Tensor product = at::matmul(group->b.to(at::kFloat), group->a.to(at::kFloat));
    const at::Tensor weight = difference(rebase, key + ".diff", product);
    const at::Tensor bias = difference(rebase, key + ".diff_b", *group->bias);
    say(format("  rebase %s: weight rel %.3g, bias rel %.3g", name.c_str(), static_cast<double>(rel(product, weight)),
               static_cast<double>(rel(*group->bias, bias))));
  }
}

// Sets the control on the transformer, so it has to run before the forward, and controlSkip later
// reads the weights left there. Without a pose list or either recorded control tensor it leaves
// the transformer's control as it was.
void poseControl(Session& s) {
  const auto listed = s.run().find("poses");
  if (listed == s.run().end() || !listed->is_array() || listed->empty()) return;
  const auto latentRef = s.blocks.find("control_latent"), weightRef = s.blocks.find("control_weights");
  if (latentRef == s.blocks.end() || weightRef == s.blocks.end()) return;
  // Converts latent frames to video frames in groups of 5 to 17 after the first 2, which stand for
  // 5. 7 latent frames give 5 / 5 * 17 + 5 = 22, and 12 give 39.
  const int64_t frames = (s.layout->latentT - 2) / 5 * 17 + 5;
  const std::vector<Pose> sorted = poses(*listed, frames);
  // Our own encoding is compared here and then dropped. The forward below runs on the recorded
  // latent, so a difference in the picture fit or the encoder does not spread into the block
  // figures.
  report("control latent (our fit and encode)", encodePoses(s, sorted, frames), latentRef->second);
  // The encoder went out of scope with encodePoses, so its cached memory can be given back before
  // the control patch is loaded.
  core::memory::clearCache();

  const std::vector<float> weights = floats(weightRef->second);
  // controlSkip uses a weight's position as its latent frame index, so there must be exactly one
  // per frame.
  if (static_cast<int64_t>(weights.size()) != s.layout->latentT)
    throw std::runtime_error("blocks.safetensors \"control_weights\" has " + std::to_string(weights.size()) +
                             " weights for " + std::to_string(s.layout->latentT) + " latent frames");
  auto patch = std::make_shared<const h3::H3Control>(Ideogram4Parity::modelPath("model_patches", s.args.text("control")),
                                                     *s.dit, s.options.storage);
  const float strength = static_cast<float>(s.args.number("pose_strength", 1));
  s.dit->control = h3::H3Transformer::ControlRun{patch, h3::H3Control::rows(latentRef->second), weights, strength};
  std::vector<int64_t> poseFrames;
  for (const Pose& pose : sorted) poseFrames.push_back(pose.frame);
  say("control: " + std::to_string(patch->layers.size()) + " blocks after tower blocks " + listText(patch->layers) +
      ", poses at frames " + listText(poseFrames) + ", weights " + Ideogram4Parity::floatList(weights));
}

// Compares the time path stage by stage, so the first line that departs shows where the difference
// starts. It runs after the forward, on the pairs and tensors the trace kept.
void timePath(const Session& s, const h3::H3Transformer::Trace& trace) {
  const std::string file = Ideogram4Parity::numbered("adaln", s.options.call) + ".safetensors";
  const auto loaded = optionalFile(s.dump, file, [](const std::string& name, const std::string& error) {
    say("  (could not load " + name + ": " + error + ")");
  });
  if (!loaded || !loaded->count("t") || !loaded->count("r")) return;
  const Arrays& adaln = *loaded;
  const std::vector<float> t = floats(adaln.at("t")), r = floats(adaln.at("r"));
  say("  time rows (ours t, r | ComfyUI t, r):");
  const std::vector<int64_t> kept = nearestTimeRows(trace.timePairs, t, r);
  // The same bound as the search in nearestTimeRows, so every kept index lies below rows.
  const auto rows = static_cast<int64_t>(std::min(t.size(), r.size()));
  const auto compare = [&](const char* name, const std::optional<at::Tensor>& ours, const char* key,
                           bool silu = false) {
    const auto found = adaln.find(key);
    // A stage missing on either side is left out without a line.
    if (!ours || found == adaln.end() || kept.empty()) return;
    at::Tensor reference = found->second;
    if (silu) {
      const at::Tensor x = reference.to(at::kFloat);
      // The reference holds the embedding before its SiLU and ours is taken after it, so x *
      // sigmoid(x) is applied here in float32 and then rounded to the recorded type.
      reference = (x * at::sigmoid(x)).to(found->second.scalar_type());
    }
    report(name, *ours, keptRows(reference, key, file, rows, kept));
  };
  compare("time embedding (silu)", trace.timeEmb, "t_emb", true);
  compare("block0 adaLN linear_1", trace.block0AdalnMid, "block0_linear_1");
  compare("block0 adaLN", trace.block0Adaln, "block0_linear_2");
  compare("final adaLN", trace.finalAdaln, "final_linear");
}

void controlSkip(const Session& s, const h3::H3Transformer::Trace& trace) {
  const auto reference = s.blocks.find("control_skip");
  // Needs the control set by poseControl, since the weights decide how the video rows are split.
  if (!trace.controlSkip || reference == s.blocks.end() || !s.dit->control) return;
  const at::Tensor& ours = *trace.controlSkip;
  const at::Tensor& theirs = reference->second;
  report("control skip (block 0)", ours, theirs);
  const std::vector<float>& weights = s.dit->control->weights;
  for (const auto& seg : s.layout->segments) {
    if (seg.count() < 1) continue;
    if (seg.kind != Kind::video) {
      const at::Tensor a = ours.slice(0, seg.start, seg.stop), b = theirs.slice(0, seg.start, seg.stop);
      std::string line = skipLine(kindName(seg.kind) + " rows", a, b);
      if (seg.kind == Kind::text) line += format(", cosine %.6f", static_cast<double>(cosine(a, b)));
      say(line);
      continue;
    }
    // Video rows lie frame after frame: 2730 rows over 7 latent frames are 390 each.
    const int64_t perFrame = seg.count() / s.layout->latentT;
    std::vector<int64_t> weighted, unweighted;
    for (size_t j = 0; j < weights.size(); ++j) {
      // A negative weight goes into neither list, so its frame shows up only in the overall report
      // line.
      if (weights[j] > 0) weighted.push_back(static_cast<int64_t>(j));
      if (weights[j] == 0) unweighted.push_back(static_cast<int64_t>(j));
    }
    if (!weighted.empty()) {
      const at::Tensor a = frameRows(ours, weighted, seg.start, perFrame), b = frameRows(theirs, weighted, seg.start, perFrame);
      say(skipLine("video rows with weight (" + std::to_string(weighted.size()) + " latent frames)", a, b) +
          format(", cosine %.6f", static_cast<double>(cosine(a, b))));
    }
    // No cosine here: two all-zero sets of rows have cosine 0, which would read as disagreement,
    // while two peaks of 0 are plain.
    if (!unweighted.empty())
      say(skipLine("video rows without weight (" + std::to_string(unweighted.size()) + " latent frames)",
                   frameRows(ours, unweighted, seg.start, perFrame), frameRows(theirs, unweighted, seg.start, perFrame)));
  }
}

void blockLines(const Session& s, const h3::H3Transformer::Trace& trace) {
  for (const auto& [n, ours] : trace.blockOuts) {
    const auto reference = s.blocks.find("block" + std::to_string(n) + "_out");
    if (reference == s.blocks.end()) continue;
    const at::Tensor& theirs = reference->second;
    std::string line = format("  block%-2d cos %.6f |", static_cast<int>(n), static_cast<double>(cosine(ours, theirs)));
    bool firstImage = true;
    for (const auto& seg : s.layout->segments) {
      // The exchange runs for reference images only, because of the short circuit. It returns true
      // once, letting the first through, and false for the later ones, which are skipped to keep
      // the line short.
      if (seg.kind == Kind::refImage && !std::exchange(firstImage, false)) continue;
      line += format(" %s %.5f", kindName(seg.kind).c_str(),
                     static_cast<double>(cosine(ours.slice(0, seg.start, seg.stop), theirs.slice(0, seg.start, seg.stop))));
    }
    say(line + format(" | max|ref| %.0f", static_cast<double>(peak(theirs))));
  }
}

// Most names match those the checks above look up in the reference files. The embedding is kept as
// "time_emb_silu" and not "t_emb", because ours already has the SiLU applied.
void saveTrace(const Session& s, const h3::H3Transformer::Trace& trace, const at::Tensor& video,
               const at::Tensor& audio) {
  Arrays saved{{"out_video", video}, {"out_audio", audio}};
  for (const auto& [n, out] : trace.blockOuts) saved["block" + std::to_string(n) + "_out"] = out;
  const auto keep = [&](const char* name, const std::optional<at::Tensor>& value) {
    // A stage the trace did not record is left out of the file.
    if (value) saved[name] = *value;
  };
  keep("block0_in", trace.blockIn);
  keep("time_emb_silu", trace.timeEmb);
  keep("block0_linear_1", trace.block0AdalnMid);
  keep("block0_linear_2", trace.block0Adaln);
  keep("final_linear", trace.finalAdaln);
  if (!trace.timePairs.empty()) {
    std::vector<float> t, r;
    for (const auto& pair : trace.timePairs) {
      t.push_back(pair.t);
      r.push_back(pair.r);
    }
    // t and r are split into two lists of equal length, where the same index in both is one time
    // row.
    saved["t"] = at::tensor(t, at::kFloat);
    saved["r"] = at::tensor(r, at::kFloat);
  }
  Ideogram4Parity::saveArrays(s.options.save, saved);
  say("saved " + std::to_string(saved.size()) + " tensors to " + s.options.save);
}

}  // namespace velmora::H3Forward
