#include "velmora/H3/H3RenderDecode.hpp"

#include <filesystem>

#include "H3/H3AudioDecoder.hpp"
#include "H3/H3Prompt.hpp"
#include "H3/WAV.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/FiniteCheck.hpp"
#include "velmora/H3/H3DWDDecode.hpp"
#include "velmora/H3/H3Decode.hpp"
#include "velmora/H3/H3InterpolateRender.hpp"
#include "velmora/H3/H3MemoryCap.hpp"
#include "velmora/Program/ModelFiles.hpp"

namespace velmora::H3Render {
namespace {

namespace fs = std::filesystem;

struct Sound {
  at::Tensor wave;  // [channels, samples]
  int64_t rate = 0;
};

std::string refinedFolder(const Options& o) { return (fs::path(o.out) / "refined").string(); }

// The decoded sound, or with lipsync "original" the track itself cut to the clip (the decoded
// sound kept beside it as audio_decoded.wav).
Sound decodeSound(RenderState& s) {
  s.progress(Progress::stage("decode", 0));
  s.models.prepare("decode", 20'000'000'000, {});
  ModelFiles::require(s.o.audioVAE());
  const h3::H3AudioDecoder decoder(s.o.audioVAE());
  at::Tensor wave = h3::H3AudioDecoder::comfyLevel(decoder.decode(s.audio)[0]);
  core::eval(wave);
  core::Cancellation::check();
  core::checkFinite(wave, "decode");
  if (!s.in.lipsyncClip || s.o.lipsyncAudio != "original") return {wave, h3::H3AudioDecoder::sampleRate};
  std::vector<std::string> folders{s.o.out};
  if (s.refined) folders.push_back(refinedFolder(s.o));
  for (const auto& folder : folders) {
    fs::create_directories(folder);
    h3::WAV::write(wave, h3::H3AudioDecoder::sampleRate, fs::path(folder) / "audio_decoded.wav");
  }
  const core::AudioClip& clip = *s.in.lipsyncClip;
  const int64_t samples = std::min(clip.frameCount(), clip.sampleRate * s.shape.frames / 24);
  say("  lipsync: the mp4 carries the original track (decoded audio in audio_decoded.wav)");
  return {clip.array().narrow(1, 0, samples).contiguous(), clip.sampleRate};
}

// The DWD head's frames of one pass's last step.
DecodedFrames decodeCaptured(RenderState& s, int pass, const at::Tensor& latent, const std::string& folder,
                             const Sound& sound, bool keepRaw) {
  auto found = s.dwdCapture->captures.find(pass);
  if (found == s.dwdCapture->captures.end())
    throw h3::H3PromptError(std::string("--dwd on: the ") + (pass == 0 ? "base" : "refine") +
                            " pass's last step wasn't captured");
  return decodeDWD(*s.dwdHead, found->second.hidden, found->second.tEmb,
                   {latent.size(2), latent.size(3) / 2, latent.size(4) / 2}, folder, sound.wave, sound.rate, keepRaw,
                   MemoryCap::check);
}

}  // namespace

void decodeAndFinish(RenderState& s) {
  const Options& o = s.o;
  const Sound sound = decodeSound(s);
  const bool interpolating = o.fps > 24;
  // The final folder's raw frames feed FILM, so they stay until it has run.
  const bool keepBase = o.keepRaw || (interpolating && !s.refined);
  const bool keepRefined = o.keepRaw || interpolating;
  DecodedFrames last;
  if (s.dwdHead) {
    last = decodeCaptured(s, 0, s.video, o.out, sound, keepBase);
    if (s.refined && o.refineMode == "adapter") {
      last = decodeCaptured(s, 1, *s.refined, refinedFolder(o), sound, keepRefined);
    } else if (s.refined) {
      last = decodeVideo(*s.refined, o.vae(), refinedFolder(o), sound.wave, sound.rate, keepRefined, MemoryCap::check);
    }
  } else {
    last = decodeVideo(s.video, o.vae(), o.out, sound.wave, sound.rate, keepBase, MemoryCap::check);
    if (s.refined) {
      last = decodeVideo(*s.refined, o.vae(), refinedFolder(o), sound.wave, sound.rate, keepRefined, MemoryCap::check);
    }
  }
  if (!interpolating) return;
  core::Cancellation::check();
  s.progress(Progress::stage("interpolate", 0));
  interpolateRender(s.refined ? refinedFolder(o) : o.out, last.width, last.height, last.frames, o.fps, o.keepRaw);
}

}  // namespace velmora::H3Render
