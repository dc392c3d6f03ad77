// "h3-decode": the decoding end of an H3 render on saved latents: the video decoder (optionally
// several passes, timed), the audio decoder and the mux, writing a render's files; or a check
// that a small window decodes the same tiled and untiled.
#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "H3/H3AudioDecoder.hpp"
#include "H3/H3VideoDecoder.hpp"
#include "H3/WAV.hpp"
#include "Support/AtomicFile.hpp"
#include "Support/NumberText.hpp"
#include "Support/SameFile.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Memory.hpp"
#include "velmora/H3/H3Decode.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/H3/H3FrameWriter.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/OptionNumbers.hpp"
#include "velmora/Program/Paths.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Program/SharedOptions.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Ideogram4Parity::Arrays;
using Ideogram4Parity::array;
using Ideogram4Parity::shapeText;

// Decimal gigabytes, 1e9 bytes and not 2^30.
double gb(int64_t bytes) { return static_cast<double>(bytes) / 1e9; }

// An empty string means the flag was not given. The defaults are repeated in h3DecodeHelp's text,
// so change both together.
struct DecodeOptions {
  std::string latents, out, ref, timingJson, clip;
  std::string vae = Paths::models() + "/vae/minimax_h3_video_vae_fp16.safetensors";
  std::string audioVae = Paths::models() + "/vae/minimax_h3_audio_vae_fp32.safetensors";
  int64_t tileBatch = 16, repeat = 1, windowSize = 28;
  core::Int8Storage storage = core::Int8Storage::int8;
  bool checkTiling = false;
};

// The decode's files (the raw frames, the stills, the sound, the video and the timing record) may
// not be its inputs: a latents file named video.u8 in the output folder would be truncated while
// it is mapped.
void refuseInputsAsOutputs(const DecodeOptions& o) {
  // Collects each path the run reads and each it will write, then throws if the two sets share a
  // file. It runs at the end of parsing, before the command opens or creates anything.
  support::FileUse files;
  files.reads({o.latents, o.vae, o.audioVae, o.ref});
  const std::string out = "--out " + o.out;
  // The tiling check can run without an output folder, and then there are no render files to
  // compare.
  if (!o.out.empty()) {
    for (const char* name : {"/video.u8", "/audio.wav", "/render.mp4"}) files.writes(out, o.out + name);
    std::optional<std::vector<int64_t>> shape;
    try {
      // Only the stored shape is needed here, to learn which stills will be written. If it can't
      // be read, the stills are left out of this check, and the command's own read of the latents
      // follows.
      shape = core::Checkpoint::storedShape(o.latents, "video");
    } catch (const std::exception&) {
    }
    if (shape && shape->size() == 5) {
      // The third dimension is the latent frame count, and the formula must match the one in
      // decodePasses: 12 latent frames give 39 frames, and stillIndices picks from those.
      for (int64_t index : H3Decode::FrameWriter::stillIndices(((*shape)[2] - 2) / 5 * 17 + 5))
        files.writes(out, H3Decode::FrameWriter::stillPath(o.out, index));
    }
  }
  files.writes("--timing-json " + o.timingJson, o.timingJson);
  if (auto shared = files.overlap()) throw SmokeError(*shared);
}

// Walks the flags in pairs. A flag given twice keeps its last value, and the argument after a flag
// is taken as its value even if it starts with dashes.
DecodeOptions parseDecodeOptions(const std::vector<std::string>& args) {
  DecodeOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // The one flag without a value, so it must be handled before the next argument is consumed.
    if (flag == "--check-tiling") {
      o.checkTiling = true;
      continue;
    }
    // Guards the ++i below from reading past the end when the last flag has no value.
    if (i + 1 == args.size()) throw SmokeError(flag + " needs a value");
    const std::string& value = args[++i];
    if (flag == "--latents") o.latents = value;
    else if (flag == "--out") o.out = value;
    else if (flag == "--vae") o.vae = value;
    else if (flag == "--audio-vae") o.audioVae = value;
    else if (flag == "--ref") o.ref = value;
    else if (flag == "--timing-json") o.timingJson = value;
    else if (flag == "--clip") o.clip = value;
    else if (flag == "--tile-batch") o.tileBatch = OptionNumbers::integer(flag, value);
    else if (flag == "--repeat") o.repeat = OptionNumbers::integer(flag, value);
    else if (flag == "--window-size") o.windowSize = OptionNumbers::integer(flag, value);
    else if (flag == "--storage") {
      // The text is matched by core::parseStorage; an unknown name gives an empty result and ends
      // in the error below.
      const auto storage = core::parseStorage(value);
      if (!storage) throw SmokeError("--storage: resident, int8, packed or w8a8");
      o.storage = *storage;
    } else {
      throw SmokeError("unknown flag " + flag);
    }
  }
  // An empty value counts as missing. --out may be left out only with --check-tiling, which writes
  // no frames.
  if (o.latents.empty() || (o.out.empty() && !o.checkTiling)) throw SmokeError("--latents and --out are required");
  // A tile batch or window below one would decode nothing, or never end.
  if (o.tileBatch < 1) throw SmokeError("--tile-batch must be 1 or more, got " + std::to_string(o.tileBatch));
  if (o.windowSize < 1) throw SmokeError("--window-size must be 1 or more, got " + std::to_string(o.windowSize));
  // Comes last because it needs the final paths, whatever order the flags came in.
  refuseInputsAsOutputs(o);
  return o;
}

// Takes a difference, not two images. The squaring drops the sign, so an absolute difference gives
// the same result.
double psnr(const at::Tensor& d) { return H3Forward::psnr(d.square().mean().item<double>()); }

// Decodes one small corner of the latent twice with the same decoder, so tiling is the only
// setting that differs, and prints how far the results are apart.
void tilingCheck(const h3::H3VideoDecoder& decoder, const at::Tensor& video, int64_t windowSize) {
  // The window is square and can't exceed the latent: a 20 x 40 latent with the default 28 gives a
  // side of 20.
  const int64_t s = std::min({video.size(4), video.size(3), windowSize});
  // Dimensions 2, 3 and 4 are time, height and width; at most seven latent frames are used.
  const at::Tensor window = video.slice(2, 0, std::min<int64_t>(video.size(2), 7)).slice(3, 0, s).slice(4, 0, s);
  const at::Tensor tiled = decoder.decodeWindow(window, true), untiled = decoder.decodeWindow(window, false);
  core::eval({tiled, untiled});
  const at::Tensor d = (tiled.to(at::kFloat) - untiled.to(at::kFloat));
  say("tiling check: latent window " + shapeText(window.sizes()) + " \u2192 tiled " + shapeText(tiled.sizes()) +
      ", untiled " + shapeText(untiled.sizes()) + "; max abs diff " + fixed(d.abs().max().item<double>(), 4) + ", PSNR " +
      fixed(psnr(d), 2) + " dB");
}

// seconds and peaks hold one entry per pass in order; kept and frames come from the last pass
// alone.
struct Passes {
  std::vector<double> seconds, peaks;
  std::vector<at::Tensor> kept;
  H3Render::DecodedFrames frames;
};

// Runs the same decode one or more times for timing. Earlier passes drop their chunks, and the
// last streams them to disk through writeFrames. With keep, the last pass also holds its frames in
// memory for the comparison with the reference.
Passes decodePasses(const DecodeOptions& o, const h3::H3VideoDecoder& decoder, const at::Tensor& video, bool keep) {
  Passes p;
  // A repeat of zero or less still decodes once, so the vectors in Passes are never empty on
  // return.
  const int64_t passes = std::max<int64_t>(o.repeat, 1);
  const int64_t expected = (video.size(2) - 2) / 5 * 17 + 5;
  for (int64_t j = 1; j <= passes; ++j) {
    // Clearing the cache and the peak before each pass keeps one pass's memory out of the next
    // one's figure.
    core::memory::clearCache();
    core::memory::resetPeakMemory();
    const bool last = j == passes;
    double writing = 0;
    const ImageRender::Timer clock;
    // emit is empty on the passes that only measure, so the chunk callback tests it before
    // calling.
    const auto decode = [&](const H3Render::Emit& emit) {
      decoder.decode(video, {}, [&](const at::Tensor& chunk) {
        if (emit) {
          const ImageRender::Timer write;
          emit(chunk);
          writing += write.seconds();
        }
        // Turns [1, 3, F, H, W] into [F, H, W, 3], the layout in which the frames are later joined
        // and compared.
        if (keep && last) p.kept.push_back(chunk.select(0, 0).permute({1, 2, 3, 0}).to(at::kFloat));
      });
    };
    if (last) {
      p.frames = H3Render::writeFrames(o.out, expected, decode);
    } else {
      decode({});
    }
    // Time spent inside emit is taken off: 12 s in total with 2 s of writing is recorded as 10 s.
    const double seconds = clock.seconds() - writing;
    p.seconds.push_back(seconds);
    p.peaks.push_back(gb(core::memory::peakMemory()));
    say("pass " + std::to_string(j) + "/" + std::to_string(passes) + ": decoded in " + fixed(seconds, 2) + "s (peak " +
        fixed(p.peaks.back(), 1) + " GB)" + (last ? ", +" + fixed(writing, 1) + "s writing" : std::string()));
  }
  return p;
}

// Relies on at least one finished pass, since it dereferences the largest peak.
void timingRecord(const DecodeOptions& o, const h3::H3VideoDecoder& decoder, double load, const Passes& p) {
  // Made absolute first, so a bare file name still has a parent folder to take the clip name from:
  // /runs/a/video.safetensors gives "a".
  const std::string clip = o.clip.empty() ? fs::absolute(o.latents).parent_path().filename().string() : o.clip;
  const nlohmann::json record{{"vae", fs::path(o.vae).stem().string()}, {"vae_path", o.vae}, {"clip", clip},
                              {"latents", o.latents}, {"pass_seconds", p.seconds}, {"pass_peak_gb", p.peaks},
                              {"peak_gb", *std::max_element(p.peaks.begin(), p.peaks.end())}, {"load_seconds", load},
                              {"frames", p.frames.frames}, {"width", p.frames.width}, {"height", p.frames.height},
                              {"blocks", decoder.blockCount()}, {"output_scale", decoder.outputScale()},
                              {"int8_storage", std::string(core::storageName(o.storage))}, {"tile_batch", o.tileBatch}};
  support::writeFileAtomically(o.timingJson, record.dump(2), 0644, core::Cancellation::check);
  say("wrote " + o.timingJson);
}

// Decodes the sound, compares it with the reference when there is one, and writes audio.wav for
// the mux that follows.
void decodeAudio(const DecodeOptions& o, const at::Tensor& latent, const std::optional<Arrays>& ref) {
  core::memory::clearCache();
  const ImageRender::Timer clock;
  const h3::H3AudioDecoder decoder(o.audioVae);
  // Dropping the batch axis leaves [channels, samples], the shape the WAV writer is given
  // elsewhere too.
  const at::Tensor wave = decoder.decode(latent).select(0, 0);
  // Evaluated here so that the time printed next covers the decode itself.
  core::eval(wave);
  say("decoded audio " + shapeText(wave.sizes()) + " in " + fixed(clock.seconds(), 1) + "s");
  if (ref && ref->count("audio")) {
    const at::Tensor& theirs = ref->at("audio");
    H3Forward::report("audio vs reference", wave, theirs);
    if (const auto d = H3Forward::difference(wave, theirs)) {
      // Ratio of mean squares in decibels: a signal of 0.01 over noise of 0.0001 gives 20 dB.
      const double signal = theirs.to(at::kFloat).square().mean().item<double>();
      const double noise = d->square().mean().item<double>();
      say("  SNR " + fixed(10 * std::log10(signal / noise), 2) + " dB");
    }
  }
  const std::string path = o.out + "/audio.wav";
  // The level change is applied only to the written file; the comparison above uses the decoder's
  // direct output.
  h3::WAV::write(h3::H3AudioDecoder::comfyLevel(wave), h3::H3AudioDecoder::sampleRate, path);
  say("wrote " + path);
}

}  // namespace

// Reads and checks the latents, loads the decoder, then either runs the tiling check or decodes
// video, compares, records timing, decodes audio and muxes, in that order. An error thrown at one
// step ends the command, and what earlier steps wrote stays.
void runH3Decode(const CommandArgs& args) {
  const DecodeOptions o = parseDecodeOptions(args);
  const Arrays latents = Ideogram4Parity::readArrays(o.latents);
  const at::Tensor video = Ideogram4Parity::latentArray(latents, "video", o.latents);
  // Both streams are held to their values before the long video decode.
  const std::optional<at::Tensor> audio =
      latents.count("audio") ? std::optional(Ideogram4Parity::latentArray(latents, "audio", o.latents)) : std::nullopt;
  const ImageRender::Timer loading;
  h3::H3VideoDecoder decoder(o.vae, at::kHalf, o.storage);
  decoder.tileBatch = o.tileBatch;
  const double load = loading.seconds();
  say("loaded video VAE " + fs::path(o.vae).filename().string() + " in " + fixed(load, 1) + "s: " +
      std::to_string(decoder.blockCount()) + " blocks, " + std::to_string(decoder.outChannels()) + " output channels (" +
      std::to_string(decoder.outChannels() == 12 ? 32 : 16) + "x), int8 storage " + std::string(core::storageName(o.storage)));
  // Returns before the output folder is checked or created, so this mode works without --out.
  if (o.checkTiling) return tilingCheck(decoder, video, o.windowSize);
  // Both destinations are tested before the decode, so a bad path fails early and not after the
  // long work.
  support::checkWritable(o.out);
  if (!o.timingJson.empty()) support::checkWritable(fs::path(o.timingJson).parent_path());
  fs::create_directories(o.out);
  std::optional<Arrays> ref;
  if (!o.ref.empty()) ref = Ideogram4Parity::readArrays(o.ref);
  // Frames are held in memory only when the reference has some to compare with, as a whole clip in
  // float32 is large.
  const bool keep = ref && ref->count("frames");
  const Passes passes = decodePasses(o, decoder, video, keep);
  if (keep) {
    // The chunks are in emit order, so joining them on axis 0 restores the full clip.
    const at::Tensor ours = at::cat(passes.kept, 0);
    const at::Tensor& theirs = ref->at("frames");
    H3Forward::report("frames vs reference", ours, theirs);
    if (const auto difference = H3Forward::difference(ours, theirs)) {
      const at::Tensor d = difference->abs();
      say("  mean abs diff " + fixed(d.mean().item<double>(), 5) + " (in 0..1), PSNR " + fixed(psnr(d), 2) + " dB");
    }
  }
  // Written before the audio and the mux, so the timings survive a failure in either.
  if (!o.timingJson.empty()) timingRecord(o, decoder, load, passes);
  if (audio) decodeAudio(o, *audio, ref);
  // Must follow decodeAudio, which writes the audio.wav it picks up. Calling mux directly, not
  // finishDecode, leaves video.u8 in the folder.
  H3Render::mux(o.out, passes.frames);
}

}  // namespace velmora

namespace velmora {

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const CommandHelp& h3DecodeHelp() {
  static const CommandHelp help{
      "usage: velmora h3-decode --latents <file> --out <dir> [--vae f] [--audio-vae f] [--ref frames.safetensors]\n"
      "                         [--repeat N] [--tile-batch 16] [--timing-json f] [--clip name]\n"
      "                         [--storage int8|resident|packed|w8a8] [--check-tiling [--window-size 28]]\n"
      "The video VAE decode of H3 latents to raw frames and render.mp4.",
      {
          {"--latents", "<file>", "safetensors file with the \"video\" latent (and optionally \"audio\"); required"},
          {"--out", "<dir>", "output folder (made with its parents); required unless --check-tiling"},
          SharedOptions::checkpoint("--vae", "the video VAE", "vae/minimax_h3_video_vae_fp16.safetensors"),
          SharedOptions::checkpoint("--audio-vae", "the audio VAE", "vae/minimax_h3_audio_vae_fp32.safetensors"),
          {"--ref", "<file>", "reference safetensors file with \"frames\" and/or \"audio\" to compare with; "
                              "default none"},
          {"--repeat", "N", "decode passes, timing each (values below 2 decode once); default 1"},
          {"--tile-batch", "N", "tiles decoded per batch, 1 or more; default 16"},
          {"--timing-json", "<f>", "write a JSON timing record there; default none"},
          {"--clip", "<name>", "the clip name in the timing record; default the latents file's folder name"},
          SharedOptions::storage("int8|resident|packed|w8a8", "the decoder", "int8"),
          {"--check-tiling", "", "compare the tiled decode with an untiled one instead of writing frames"},
          {"--window-size", "N", "side of the latent window of the tiling check, 1 or more; default 28"},
      }};
  return help;
}
}  // namespace velmora
