/*
 * Turns the pictures and tracks named in the options into latents, keyframes and prompt images for
 * a render. encodeConditioning creates one Inputs object and calls its methods in a fixed order,
 * and they pass work to each other through the shared result c. The lipsync cut has to be there
 * before the audio references are encoded, because the lipsync guide later reuses the first of
 * those latents. The refine size has to be set before the guide methods run, and the methods that
 * assign lists have to run before those that append to them.
 */
#include "velmora/H3/H3RenderInputs.hpp"

#include <cmath>
#include <filesystem>

#include "H3/H3AudioEncoder.hpp"
#include "H3/H3Prompt.hpp"
#include "H3/H3References.hpp"
#include "H3/H3VideoEncoder.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Eval.hpp"
#include "velmora/H3/H3GuideFrames.hpp"
#include "velmora/H3/H3RenderPoses.hpp"
#include "velmora/Program/ModelFiles.hpp"
#include "velmora/Program/ReportLines.hpp"

namespace velmora::H3Render {
namespace fs = std::filesystem;

namespace {

using h3::H3PromptError;
using Keyframe = h3::H3Layout::Keyframe;
using Say = std::function<void(const std::string&)>;

std::string size(int64_t width, int64_t height) { return std::to_string(width) + "x" + std::to_string(height); }

// Constructs a new encoder on each call, so a method makes one and uses it for all of its
// pictures.
h3::H3VideoEncoder videoEncoder(const Options& o) {
  ModelFiles::require(o.vae());
  return h3::H3VideoEncoder(o.vae(), at::kHalf);
}

h3::H3AudioEncoder audioEncoder(const Options& o) {
  ModelFiles::require(o.audioVAE());
  return h3::H3AudioEncoder(o.audioVAE());
}

// Frames placed on a width × height canvas (cover), encoded as one clip.
at::Tensor guide(const std::vector<core::RGBImage>& frames, int64_t width, int64_t height,
                 const h3::H3VideoEncoder& encoder) {
  // at::stack needs equal shapes, which the common canvas gives, and at least one frame.
  std::vector<at::Tensor> placed;
  for (const auto& frame : frames) placed.push_back(h3::H3References::canvasFrame(frame, width, height, true).floatArray());
  at::Tensor latent = encoder.encode(at::stack(placed));
  core::eval(latent);
  return latent;
}

// Each image alone, as a clip of one frame.
std::vector<at::Tensor> encodeEach(const std::vector<at::Tensor>& images, const h3::H3VideoEncoder& encoder) {
  std::vector<at::Tensor> latents;
  // unsqueeze(0) adds the frame axis, so [h, w, 3] becomes [1, h, w, 3].
  for (const auto& image : images) latents.push_back(encoder.encode(image.unsqueeze(0)));
  core::eval(latents);
  return latents;
}

at::Tensor encodeAudio(const core::AudioClip& clip, const h3::H3AudioEncoder& encoder) {
  at::Tensor latent = encoder.encode(h3::H3AudioEncoder::prepare(clip));
  core::eval(latent);
  return latent;
}

// Holds references to the caller's options, shape and say, so it must not outlive the
// encodeConditioning call that builds it.
struct Inputs {
  const Options& o;
  const TemporalShape& shape;
  const Say& say;
  ConditioningInputs c;

  void references() {
    for (const auto& path : o.refs) c.promptImages.push_back(h3::H3References::load(path, o.width, o.height, o.refImageSize));
    // The encoder is opened only when there is a reference to encode; the same loaded images serve
    // the prompt encoder and the latents.
    if (!c.promptImages.empty()) c.refImageLatents = encodeEach(c.promptImages, videoEncoder(o));
  }

  // Only cuts the track and stores the piece; audioReferences encodes it and lipsyncGuide pins it.
  void lipsync() {
    const core::AudioClip track = core::AudioClip::load(*o.lipsync);
    const double rate = static_cast<double>(track.sampleRate), count = static_cast<double>(track.frameCount());
    // Without a duration the cut is as long as the clip at 24 fps: 124 frames ask for 5.17 s.
    const double seconds = o.lipsyncDuration.value_or(static_cast<double>(shape.frames) / 24);
    // The negated comparison also refuses NaN, and isfinite refuses infinity, before either
    // reaches the sample arithmetic.
    if (!(seconds > 0) || !std::isfinite(seconds)) throw H3PromptError("--lipsync-duration takes seconds above 0");
    const double start = std::round(o.lipsyncStart * rate);
    // This keeps the conversion to size_t below in range. An empty track has a count of 0, so no
    // start passes.
    if (!(start >= 0 && start < count))
      throw H3PromptError("--lipsync-start " + fixed(o.lipsyncStart, 2) + " s is past the track's " +
                          fixed(count / rate, 2) + " s");
    const auto from = static_cast<size_t>(start);
    // The end is clamped to the track. At 48000 Hz, 5 s from second 2 of a 6 s track gives
    // min(96000 + 240000, 288000) = 288000, a cut of 4 s.
    const auto to = static_cast<size_t>(std::min(start + std::round(rate * seconds), count));
    core::AudioClip cut{{}, track.sampleRate};
    // Every channel is cut at the same sample positions, so the channels stay aligned.
    for (const auto& channel : track.channels) cut.channels.emplace_back(channel.begin() + from, channel.begin() + to);
    const double cutSeconds = static_cast<double>(to - from) / rate, clipSeconds = static_cast<double>(shape.frames) / 24;
    say("  lipsync: " + fileName(*o.lipsync) + " from " + fixed(o.lipsyncStart, 2) + " s, " + fixed(cutSeconds, 2) +
        " s of a " + fixed(clipSeconds, 2) + " s clip; <Audio 1>, guided from frame 0");
    // The slack of 0.05 s is a little over one frame (1/24 s is about 0.042 s), so a rounding
    // difference is not reported.
    if (clipSeconds - cutSeconds > 0.05) say("  lipsync: the track ends before the clip does; the rest of the audio is free");
    c.lipsyncClip = std::move(cut);
  }

  void audioReferences() {
    std::vector<core::AudioClip> clips;
    // The lipsync piece goes in first because lipsyncGuide takes the front latent as its own.
    if (c.lipsyncClip) clips.push_back(*c.lipsyncClip);
    for (const auto& path : o.refAudio) clips.push_back(core::AudioClip::load(path));
    if (clips.empty()) return;
    const h3::H3AudioEncoder encoder = audioEncoder(o);
    for (const auto& clip : clips) c.refAudioLatents.push_back(encodeAudio(clip, encoder));
  }

  void firstFrame() {
    const std::string& source = *o.firstFrame;
    // 22 and 39 both leave 5 when divided by 17 and pass; 0 and negative counts fail.
    if (o.guideFrames != 1 && o.guideFrames % 17 != 5)
      throw H3PromptError("--guide-frames must be 1 or 17k + 5 (5, 22, 39, ...)");
    std::error_code error;
    // With the error_code overload a missing path is simply not a folder, and the image loader
    // below deals with it.
    const bool folder = fs::is_directory(source, error);
    std::vector<core::RGBImage> frames;
    if (folder) {
      frames = lastFrames(source, o.guideFrames);
    } else {
      if (o.guideFrames != 1) throw H3PromptError("--guide-frames > 1 needs a render dir");
      frames.push_back(core::RGBImage::load(source));
    }
    const h3::H3VideoEncoder encoder = videoEncoder(o);
    const at::Tensor latent = guide(frames, o.width, o.height, encoder);
    // Assigned, not appended, so this has to run before the methods that add further guides.
    c.condLatents = {latent};
    int64_t audioT = 0;
    if (o.guideAudio) audioT = guideAudio(source, folder);
    // The guide starts at frame 0 and covers the latent frames on axis 2, plus audioT audio
    // latents, 0 without guide audio.
    c.keyframes = {Keyframe{0, latent.size(2), audioT}};
    std::string line = "  first frame: " + source + ", " + std::to_string(frames.size()) + " frame(s) " +
                       size(frames.front().width, frames.front().height) + " -> " + std::to_string(latent.size(2)) +
                       " latent";
    if (o.refine) {
      // The refine guide is made again from the source frames at the larger size. Its keyframes
      // are a copy, since positions in time do not depend on the picture size.
      c.refineCondLatents = {guide(frames, c.refineWidth, c.refineHeight, encoder)};
      c.refineKeyframes = c.keyframes;
      line += ", refine guide " + size(c.refineWidth, c.refineHeight);
    }
    say(line);
  }

  // The end of the earlier render's track, as long as the guide frames.
  int64_t guideAudio(const std::string& source, bool folder) {
    if (!folder) throw H3PromptError("--guide-audio needs a render dir --first-frame");
    core::AudioClip track = core::AudioClip::load((fs::path(source) / "audio.wav").string());
    // Multiplying before dividing loses less than one sample: 48000 * 22 / 24 keeps 44000 samples,
    // about 0.917 s.
    const int64_t keep = track.sampleRate * o.guideFrames / 24;
    // Samples are dropped from the front so that the end remains; a channel no longer than that is
    // kept whole.
    for (auto& channel : track.channels)
      if (static_cast<int64_t>(channel.size()) > keep) channel.erase(channel.begin(), channel.end() - keep);
    const at::Tensor latent = encodeAudio(track, audioEncoder(o));
    c.condAudioLatents = {latent};
    say("  guide audio: last " + fixed(static_cast<double>(keep) / static_cast<double>(track.sampleRate), 3) +
        " s -> " + std::to_string(latent.size(3)) + " latents");
    return latent.size(3);
  }

  void imageToVideo() {
    std::vector<core::RGBImage> pictures{core::RGBImage::load(*o.i2vFirst)};
    if (o.i2vLast) pictures.push_back(core::RGBImage::load(*o.i2vLast));
    const h3::H3VideoEncoder encoder = videoEncoder(o);
    c.promptImages = i2vFrames(pictures, o.width, o.height);
    // The pictures are encoded one by one, not as a clip, which is why each keyframe below spans a
    // single latent frame.
    c.condLatents = encodeEach(c.promptImages, encoder);
    // Replacing the lists loses nothing, because the option checks refuse --first-frame together
    // with --i2v-first.
    c.keyframes = {Keyframe{0, 1, 0}};
    if (o.i2vLast) c.keyframes.push_back(Keyframe{shape.frames - 1, 1, 0});
    std::string line = "  image to video: first frame " + fileName(*o.i2vFirst) + " stretched";
    if (o.i2vLast)
      line += ", last frame " + fileName(*o.i2vLast) + " cropped to frame " + std::to_string(shape.frames - 1);
    if (o.refine) {
      c.refinePromptImages = i2vFrames(pictures, c.refineWidth, c.refineHeight);
      c.refineCondLatents = encodeEach(c.refinePromptImages, encoder);
      c.refineKeyframes = c.keyframes;
      line += "; again at " + size(c.refineWidth, c.refineHeight) + " for the refine";
    }
    say(line);
  }

  void keyframeImages() {
    if (o.keyframeImages.empty()) return;
    const h3::H3VideoEncoder encoder = videoEncoder(o);
    for (const PictureAt& k : o.keyframeImages) {
      // Negative indices count from the end: in a clip of 124 frames -1 becomes 123, while -125
      // becomes -1 and is refused below.
      const int64_t f = k.frame < 0 ? k.frame + shape.frames : k.frame;
      const std::string named = "--keyframe " + k.path + "@" + std::to_string(k.frame);
      if (f < 0 || f >= shape.frames)
        throw H3PromptError(named + ": the clip has frames 0 to " + std::to_string(shape.frames - 1));
      // Compares the resolved index, so 123 in a clip of 124 frames is caught as well as -1.
      if (o.refineLastFrame && f == shape.frames - 1)
        throw H3PromptError(named + " is the last frame, which --refine-last-frame pins; use one");
      const core::RGBImage image = core::RGBImage::load(k.path);
      const at::Tensor latent = guide({image}, o.width, o.height, encoder);
      // The latent and its keyframe are appended together, here and for the refine, so both lists
      // keep the same order.
      c.condLatents.push_back(latent);
      c.keyframes.push_back(Keyframe{f, latent.size(2), 0});
      std::string line = "  keyframe: " + fileName(k.path) + " " + size(image.width, image.height) + " at frame " +
                         std::to_string(f) + ", cover-cropped";
      if (o.refine) {
        c.refineCondLatents.push_back(guide({image}, c.refineWidth, c.refineHeight, encoder));
        c.refineKeyframes.push_back(c.keyframes.back());
        line += "; again at " + size(c.refineWidth, c.refineHeight) + " for the refine";
      }
      say(line);
    }
  }

  // Needs audioReferences to have run with a lipsync clip, so that the front latent is the lipsync
  // track.
  void lipsyncGuide() {
    at::Tensor latent = c.refAudioLatents.front();
    // narrow gives a shortened view, so the reference latent in refAudioLatents keeps its full
    // length.
    if (shape.audioT < latent.size(3)) latent = latent.narrow(3, 0, shape.audioT);
    core::eval(latent);
    c.condAudioLatents.push_back(latent);
    // The keyframe has 0 video latents, so no entry in condLatents belongs to it.
    c.keyframes.push_back(Keyframe{0, 0, latent.size(3)});
    if (o.refine) c.refineKeyframes.push_back(c.keyframes.back());
    say("  lipsync: audio guide " + std::to_string(latent.size(3)) + " of " + std::to_string(shape.audioT) +
        " audio latents");
  }

  void refineLastFrame() {
    if (!o.refine) throw H3PromptError("--refine-last-frame needs --refine");
    const h3::H3VideoEncoder encoder = videoEncoder(o);
    // Only the refine lists grow here; the base pass gets no guide from this picture.
    c.refineCondLatents.push_back(
        guide({core::RGBImage::load(*o.refineLastFrame)}, c.refineWidth, c.refineHeight, encoder));
    c.refineKeyframes.push_back(Keyframe{shape.frames - 1, 1, 0});
    say("  refine last frame: " + *o.refineLastFrame);
  }
};

}  // namespace

ConditioningInputs encodeConditioning(const Options& o, const TemporalShape& shape, H3Models& models, const Say& say) {
  Inputs in{o, shape, say, {}};
  in.references();
  if (o.lipsync) in.lipsync();
  in.audioReferences();
  // Each side defaults by itself to twice the base, so a width of 832 becomes 1664 even when only
  // the refine height was given.
  in.c.refineWidth = o.refineWidth >= 1 ? o.refineWidth : 2 * o.width;
  in.c.refineHeight = o.refineHeight >= 1 ? o.refineHeight : 2 * o.height;
  if (o.firstFrame) in.firstFrame();
  if (o.i2vFirst) in.imageToVideo();
  in.keyframeImages();
  if (in.c.lipsyncClip) in.lipsyncGuide();
  if (o.refineLastFrame) in.refineLastFrame();
  if (!o.poseImages.empty()) in.c.controlRows = poseControl(o, shape, models, say);
  // in.c is a member, which a plain return would copy; the move hands the tensors and lists over.
  return std::move(in.c);
}

}  // namespace velmora::H3Render
