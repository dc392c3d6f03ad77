// The refusals of an H3 video render that need no model: plain numbers the parser takes but the
// render cannot use, and clips too large to count.
#include <cmath>
#include <filesystem>
#include <limits>
#include <tuple>

#include "H3/H3Prompt.hpp"
#include "Support/NumberText.hpp"
#include "Support/SameFile.hpp"
#include "velmora/H3/H3FrameWriter.hpp"
#include "velmora/H3/H3RenderState.hpp"

namespace velmora::H3Render {
namespace {

[[noreturn]] void refuse(const std::string& option, double value, const std::string& bounds) {
  throw h3::H3PromptError(option + " " + support::formatWholeOrShortest(value) + ": " + bounds);
}

// The numbers whose meaning has bounds (a percentage, a fraction of the schedule, seconds of the
// clip): past them the attention plan's counts overflow, or the render quietly does something else.
void refuseOutOfBounds(const Options& o) {
  if (!(o.vsaKeep >= 0 && o.vsaKeep <= 100)) refuse("--vsa-keep", o.vsaKeep, "a percentage from 0 to 100");
  if (!(o.vsaStart >= 0 && o.vsaStart <= 1))
    refuse("--vsa-start", o.vsaStart, "a fraction of the schedule from 0 to 1");
  if (!(o.firstBlockCache >= 0)) refuse("--first-block-cache", o.firstBlockCache, "a threshold of 0 (off) or more");
  if (!(o.lipsyncStart >= 0)) refuse("--lipsync-start", o.lipsyncStart, "seconds of 0 or more");
  const double clip = static_cast<double>(temporalShape(o.length).frames) / 24;
  if (o.lipsyncDuration && !(*o.lipsyncDuration > 0 && *o.lipsyncDuration <= clip))
    refuse("--lipsync-duration", *o.lipsyncDuration,
           "seconds above 0, at most the clip's " + support::formatFixed(clip, 2) + " s");
  // The upscaler cannot shrink the base latents, and rounds other sizes to a multiple of 32.
  for (const auto& [name, value, base, baseName] : {std::tuple{"--refine-width", o.refineWidth, o.width, "--width"},
                                                    std::tuple{"--refine-height", o.refineHeight, o.height, "--height"}}) {
    if (value != 0 && (value % 32 != 0 || value < base))
      refuse(name, static_cast<double>(value),
             std::string("0 (twice ") + baseName + ") or a multiple of 32 from " + baseName + "'s " +
                 std::to_string(base));
  }
}

// Products of positive counts, or none once one would pass 64 bits.
std::optional<int64_t> product(std::initializer_list<int64_t> factors) {
  int64_t out = 1;
  for (int64_t f : factors) {
    if (__builtin_mul_overflow(out, f, &out)) return std::nullopt;
  }
  return out;
}

// The noise and the transformer's need (160,000 bytes a token, at the refine size too) must fit
// 64-bit counts; a frame count that rounding would carry past them is refused first.
void refuseOversized(const Options& o) {
  const std::string clip = "--width " + std::to_string(o.width) + " --height " + std::to_string(o.height) +
                           " --length " + std::to_string(o.length);
  const auto refuse = [&] { throw h3::H3PromptError(clip + ": a clip too large to count its latents and memory"); };
  if (o.length > std::numeric_limits<int64_t>::max() / 2) refuse();
  const auto shape = temporalShape(o.length);
  const auto area = product({o.width, o.height, 4});  // the refine pass's default doubles each side
  const auto refineArea = product({std::max<int64_t>(o.refineWidth, 1), std::max<int64_t>(o.refineHeight, 1)});
  if (!area || !refineArea) refuse();
  const auto cells = product({shape.latentT, std::max(*area, *refineArea) / 256});
  const auto noise = product({4 * 24, shape.latentT, o.height / 16, o.width / 16});
  int64_t tokens = 0;
  if (!cells || !noise || __builtin_add_overflow(*cells, shape.audioT + (1 << 20), &tokens)) refuse();
  const auto need = product({tokens, 160'000});
  if (!need || *need > std::numeric_limits<int64_t>::max() / 4) refuse();
}

// What the render reads from a folder named as --first-frame: an earlier render's frames.
void readsRender(support::FileUse& files, const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) {
    files.reads(path);
    return;
  }
  files.reads(H3Decode::FrameWriter::rawPath(path)).reads(H3Decode::FrameWriter::stillPath(path, 0));
}

// The files the render writes may not be files it reads: a continuation's picture, a still of an
// earlier render or an earlier render's latents named from the same folder would be replaced.
void refuseInputsAsOutputs(const Options& o) {
  support::FileUse files;
  files.reads({o.unet(), o.clip(), o.vae(), o.audioVAE(), o.promptFile, o.previewWeights})
      .reads(o.refs)
      .reads(o.refAudio);
  if (o.refine) files.reads(o.upscaler);
  for (const auto* file : {&o.baseLatents, &o.i2vFirst, &o.i2vLast, &o.control, &o.lipsync, &o.refineLastFrame,
                           &o.pdd, &o.svdPlan, &o.teacher, &o.compare}) {
    if (*file) files.reads(**file);
  }
  if (o.firstFrame) readsRender(files, *o.firstFrame);
  for (const auto& picture : o.keyframeImages) files.reads(picture.path);
  for (const auto& picture : o.poseImages) files.reads(picture.path);
  for (const auto& lora : o.loras) files.reads(lora.path);
  if (o.adapter) files.reads(o.adapter->path);

  const std::string out = "--out " + o.out;
  std::vector<std::string> folders{o.out};
  if (o.refine) folders.push_back(o.out + "/refined");
  for (const auto& folder : folders) {
    for (const char* name : {"audio.wav", "audio_decoded.wav", "video.u8", "render.mp4", "render24.mp4"}) {
      files.writes(out, folder + "/" + name);
    }
    for (int64_t index : H3Decode::FrameWriter::stillIndices(temporalShape(o.length).frames)) {
      files.writes(out, H3Decode::FrameWriter::stillPath(folder, index));
    }
  }
  const std::string latents = o.latentsDir ? "--latents-dir " + *o.latentsDir : out;
  if (!o.baseLatents) files.writes(latents, latentsFolder(o) + "/latents.safetensors");
  if (o.refine) files.writes(latents, latentsFolder(o) + "/refined_latents.safetensors");
  if (o.previewDir) files.writes("--preview-dir " + *o.previewDir, *o.previewDir + "/preview.mp4");
  // Recorded steps go into their own folder: a teacher's or a comparison's would be replaced.
  if (o.captureSteps) files.writes("--capture-steps " + *o.captureSteps, *o.captureSteps);
  if (auto shared = files.overlap()) throw h3::H3PromptError(*shared);
}

}  // namespace

void checkOptions(const Options& o) {
  refuseOversized(o);
  refuseOutOfBounds(o);
  refuseUnusableValues(o);
  refuseInputsAsOutputs(o);
}

}  // namespace velmora::H3Render
