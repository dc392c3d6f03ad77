/*
 * Prepares pose control for a render in two steps: poseControl turns the pose pictures into
 * control rows, and attachControl stores those rows on the transformer together with the loaded
 * control patch. Inside poseControl, nearestPoses picks a picture for each frame and poseClipKeys
 * turns those picks into the keys handed to the encoder with the stacked frames. The frame and
 * weight checks come before the model preparation and the picture loading, so bad options fail
 * early.
 */
#include "velmora/H3/H3RenderPoses.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

#include "H3/H3Control.hpp"
#include "H3/H3Prompt.hpp"
#include "H3/H3References.hpp"
#include "H3/H3VideoEncoder.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace velmora::H3Render {

using h3::H3PromptError;

namespace {

// %g keeps six significant digits and drops trailing zeros, so 1.0 prints as 1 and 0.5 as 0.5; its
// longest result fits well within 32 characters.
std::string general(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

// The strict less-than keeps the first index on a tie: with poses at 0 and 10, frames 0 to 5 get
// index 0 and frames 6 onward index 1. An empty pose list still yields zeros, so callers that
// index with the result need at least one pose.
std::vector<size_t> nearestPoses(const std::vector<int64_t>& poseFrames, int64_t frames) {
  std::vector<size_t> nearest(static_cast<size_t>(std::max<int64_t>(frames, 0)), 0);
  for (int64_t f = 0; f < frames; ++f) {
    size_t best = 0;
    for (size_t p = 1; p < poseFrames.size(); ++p)
      if (std::llabs(poseFrames[p] - f) < std::llabs(poseFrames[best] - f)) best = p;
    nearest[static_cast<size_t>(f)] = best;
  }
  return nearest;
}

std::vector<int64_t> poseClipKeys(const std::vector<size_t>& poseOfFrame) {
  std::map<std::vector<size_t>, int64_t> keys;
  std::vector<int64_t> out;
  for (size_t start = 0; start < poseOfFrame.size(); start += 17) {
    std::vector<size_t> clip;
    // With 22 frames the second clip covers 17 to 21 and then repeats frame 21 twelve times, so
    // each clip has exactly 17 entries and can be compared as a map key.
    for (size_t f = start; f < start + 17; ++f) clip.push_back(poseOfFrame[std::min(f, poseOfFrame.size() - 1)]);
    // The map's size is read before the insertion, so a new sequence gets the next number; emplace
    // leaves a known sequence with its old key.
    const auto [it, added] = keys.emplace(clip, static_cast<int64_t>(keys.size()));
    out.push_back(it->second);
  }
  return out;
}

at::Tensor poseControl(const Options& o, const TemporalShape& shape, H3Models& models,
                       const std::function<void(const std::string&)>& say) {
  std::vector<PictureAt> poses = o.poseImages;
  // Sorting puts the latest pose last, which the range check below relies on, and gives
  // nearestPoses its ascending order. At least one pose and a set poseWeights are required here,
  // as both are read without a test.
  std::stable_sort(poses.begin(), poses.end(), [](const PictureAt& a, const PictureAt& b) { return a.frame < b.frame; });
  if (poses.back().frame >= shape.frames)
    throw H3PromptError("--pose " + poses.back().path + "@" + std::to_string(poses.back().frame) +
                        ": the clip has frames 0 to " + std::to_string(shape.frames - 1));
  const auto& weights = *o.poseWeights;
  if (static_cast<int64_t>(weights.size()) != shape.latentT)
    throw H3PromptError("--pose-weights has " + std::to_string(weights.size()) + " values and the clip has " +
                        std::to_string(shape.latentT) + " latent frames");
  const int64_t pixels = o.width * o.height;
  // The fixed part of the amount never drops under 7e9: up to 522240 pixels the scale stays 1,
  // while 1280x768 gives about 1.88 and so about 13.2e9.
  const double scale = std::max(static_cast<double>(pixels) / 522240.0, 1.0);
  models.prepare("pose control encode", pixels * 12 * shape.frames + static_cast<int64_t>(scale * 7e9), {});

  std::vector<at::Tensor> pictures;
  std::vector<int64_t> frames;
  for (const PictureAt& pose : poses) {
    pictures.push_back(h3::H3References::poseFrame(core::RGBImage::load(pose.path), o.width, o.height));
    frames.push_back(pose.frame);
  }
  const std::vector<size_t> poseOfFrame = nearestPoses(frames, shape.frames);
  std::vector<at::Tensor> video;
  // These entries share the loaded pictures' storage; the full-length copy is made by the stack
  // call.
  for (size_t p : poseOfFrame) video.push_back(pictures[p]);
  const h3::H3VideoEncoder encoder(o.vae(), at::kHalf);
  const at::Tensor latent = encoder.encode(at::stack(video), poseClipKeys(poseOfFrame));
  if (latent.dim() != 5 || latent.size(2) != shape.latentT || latent.size(3) != o.height / 16 ||
      latent.size(4) != o.width / 16)
    throw H3PromptError("the control video encoded to " + core::shapeText(latent) + ", not the clip's " +
                        std::to_string(shape.latentT) + "x" + std::to_string(o.height / 16) + "x" +
                        std::to_string(o.width / 16) + " latents");
  at::Tensor rows = h3::H3Control::rows(latent);
  core::eval(rows);

  std::string line = "  poses: ";
  for (size_t i = 0; i < poses.size(); ++i)
    line += (i ? ", " : "") + std::filesystem::path(poses[i].path).filename().string() + " at frame " +
            std::to_string(poses[i].frame);
  line += "; weights ";
  for (size_t i = 0; i < weights.size(); ++i) line += (i ? "," : "") + general(weights[i]);
  say(line);
  return rows;
}

void attachControl(const Options& o, h3::H3Transformer& dit, const at::Tensor& controlRows,
                   const std::function<void(const std::string&)>& say) {
  const auto start = std::chrono::steady_clock::now();
  auto control = std::make_shared<const h3::H3Control>(*o.control, dit, o.storage);
  // The pointer is copied rather than moved because its layers are still read for the report.
  // Without pose weights the run gets an empty list.
  dit.control = h3::H3Transformer::ControlRun{control, controlRows, o.poseWeights.value_or(std::vector<float>{}),
                                              o.poseStrength};
  std::string layers;
  for (int64_t layer : control->layers) layers += (layers.empty() ? "" : ",") + std::to_string(layer);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  say("  control " + std::filesystem::path(*o.control).filename().string() + ": " +
      std::to_string(control->layers.size()) + " blocks after tower blocks " + layers + ", strength " +
      general(o.poseStrength) + " (" + support::formatFixed(seconds, 1) + "s)");
}

}  // namespace velmora::H3Render
