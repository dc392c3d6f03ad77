/*
 * Ends a render: the sound is decoded first, because both video decoders are handed its wave and
 * rate, then the base video, then the refined one if there is one. Above 24 fps the last decoded
 * folder is then interpolated. The choice between DWD head and VAE is made by throughDWD for the
 * progress count and the decode alike, so the two agree. RenderState carries the latents and
 * captured hidden states.
 */
#include "velmora/H3/H3RenderDecode.hpp"

#include <filesystem>

#include "H3/H3AudioDecoder.hpp"
#include "H3/H3Prompt.hpp"
#include "H3/H3VideoDecoder.hpp"
#include "H3/WAV.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/FiniteCheck.hpp"
#include "velmora/H3/H3DWDDecode.hpp"
#include "velmora/H3/H3Decode.hpp"
#include "velmora/H3/H3InterpolateRender.hpp"
#include "velmora/H3/H3MemoryCap.hpp"
#include "velmora/Program/ModelFiles.hpp"
#include "velmora/Program/StageUnits.hpp"

namespace velmora::H3Render {
namespace {

namespace fs = std::filesystem;

struct Sound {
  at::Tensor wave;  // [channels, samples]
  // Belongs to wave: the decoder's rate, or the track's own when the lipsync track is carried.
  int64_t rate = 0;
};

std::string refinedFolder(const Options& o) { return (fs::path(o.out) / "refined").string(); }

// The decoded sound, or with lipsync "original" the track itself cut to the clip (the decoded
// sound kept beside it as audio_decoded.wav).
Sound decodeSound(RenderState& s, const core::UnitProgress& chunks) {
  s.models.prepare("decode", 20'000'000'000, {});
  ModelFiles::require(s.o.audioVAE());
  const h3::H3AudioDecoder decoder(s.o.audioVAE());
  at::Tensor wave = h3::H3AudioDecoder::comfyLevel(decoder.decode(s.audio, chunks)[0]);
  core::eval(wave);
  core::Cancellation::check();
  core::checkFinite(wave, "decode");
  if (!s.in.lipsyncClip || s.o.lipsyncAudio != "original") return {wave, h3::H3AudioDecoder::sampleRate};
  std::vector<std::string> folders{s.o.out};
  if (s.refined) folders.push_back(refinedFolder(s.o));
  for (const auto& folder : folders) {
    // This runs before any video is decoded, so the folder may not exist yet.
    fs::create_directories(folder);
    h3::WAV::write(wave, h3::H3AudioDecoder::sampleRate, fs::path(folder) / "audio_decoded.wav");
  }
  const core::AudioClip& clip = *s.in.lipsyncClip;
  // Multiplying before dividing keeps the half samples: 44,100 Hz over 124 frames gives 227,850,
  // while 44,100 / 24 rounded down first would give 227,788. A track shorter than the clip is
  // carried at its own length, without padding.
  const int64_t samples = std::min(clip.frameCount(), clip.sampleRate * s.shape.frames / 24);
  say("  lipsync: the mp4 carries the original track (decoded audio in audio_decoded.wav)");
  // narrow only gives a view into the whole track; contiguous lays the cut samples out in one
  // block.
  return {clip.array().narrow(1, 0, samples).contiguous(), clip.sampleRate};
}

// A refine pass on the plain tower goes to the VAE even when the base pass used the head.
bool throughDWD(const RenderState& s, int pass) { return s.dwdHead && (pass == 0 || s.o.refineMode == "adapter"); }

// What one pass's video adds to the stage's chunks: its decode windows, or one for the DWD head.
int64_t videoChunks(const RenderState& s, int pass, const at::Tensor& latent) {
  return throughDWD(s, pass) ? 1 : h3::H3VideoDecoder::windowCount(latent.size(2));
}

// The DWD head's frames of one pass's last step.
DecodedFrames decodeCaptured(RenderState& s, int pass, const at::Tensor& latent, const std::string& folder,
                             const Sound& sound, bool keepRaw) {
  auto found = s.dwdCapture->captures.find(pass);
  if (found == s.dwdCapture->captures.end())
    throw h3::H3PromptError(std::string("--dwd on: the ") + (pass == 0 ? "base" : "refine") +
                            " pass's last step wasn't captured");
  // The grid takes the latent height and width halved: 48 by 80 becomes 24 by 40.
  return decodeDWD(*s.dwdHead, found->second.hidden, found->second.tEmb,
                   {latent.size(2), latent.size(3) / 2, latent.size(4) / 2}, folder, sound.wave, sound.rate, keepRaw,
                   MemoryCap::check);
}

}  // namespace

void decodeAndFinish(RenderState& s) {
  const Options& o = s.o;
  const auto audioChunks =
      static_cast<int64_t>(h3::H3AudioDecoder::chunks(s.audio.size(3), h3::H3AudioDecoder::chunkLatents()).size());
  const int64_t baseChunks = videoChunks(s, 0, s.video), refinedChunks = s.refined ? videoChunks(s, 1, *s.refined) : 0;
  // The total is fixed here, so the chunks of both passes are counted before anything is decoded.
  StageUnits chunks(s.progress, "decode", audioChunks + baseChunks + refinedChunks, "chunks");
  const Sound sound = decodeSound(s, chunks.pass(audioChunks));
  const bool interpolating = o.fps > 24;
  // The final folder's raw frames feed FILM, so they stay until it has run.
  const bool keepBase = o.keepRaw || (interpolating && !s.refined);
  // The refined folder is the final one whenever it exists, so interpolating is enough to keep its
  // raw frames.
  const bool keepRefined = o.keepRaw || interpolating;
  auto decodePass = [&](int pass, const at::Tensor& latent, const std::string& folder, bool keepRaw, int64_t units) {
    const core::UnitProgress progress = chunks.pass(units);
    if (!throughDWD(s, pass)) {
      return decodeVideo(latent, o.vae(), folder, sound.wave, sound.rate, keepRaw, MemoryCap::check, progress);
    }
    DecodedFrames frames = decodeCaptured(s, pass, latent, folder, sound, keepRaw);
    // The head is given no progress callback, so its single chunk is reported once the frames are
    // back.
    progress(1, 1);
    return frames;
  };
  DecodedFrames last = decodePass(0, s.video, o.out, keepBase, baseChunks);
  if (s.refined) last = decodePass(1, *s.refined, refinedFolder(o), keepRefined, refinedChunks);
  chunks.finish();
  if (!interpolating) return;
  core::Cancellation::check();
  // The size and frame count in last come from the final pass, so they must go with that same
  // pass's folder.
  interpolateRender(s.refined ? refinedFolder(o) : o.out, last.width, last.height, last.frames, o.fps, o.keepRaw, {},
                    s.progress);
}

}  // namespace velmora::H3Render
