/*
 * Turns command-line words into checked options, then into a song folder holding a WAV, an MP3
 * when ffmpeg manages one, and a JSON record of the run. Control runs from parse to render, which
 * takes hidden states either from the code model or from a saved dump, samples latents with the
 * DiT, and decodes them in overlapping tiles. The frame count of those hidden states, not the
 * requested duration, sizes everything after them. The stages run strictly in sequence, with
 * cancellation checks between them, and the Music3Models object supplies the DiT and the decoder.
 * The WAV must be written before the MP3, which is encoded from it, and the record comes last
 * because it names whichever audio file resulted.
 */
#include "velmora/Music3/Music3Render.hpp"

#include <ATen/ATen.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "FILM/VideoWriter.hpp"
#include "MiniMaxMusic/Music3AR.hpp"
#include "MiniMaxMusic/Music3DAV.hpp"
#include "MiniMaxMusic/Music3DiT.hpp"
#include "MiniMaxMusic/Music3Error.hpp"
#include "MiniMaxMusic/Music3Sampler.hpp"
#include "Support/AtomicFile.hpp"
#include "Support/NumberText.hpp"
#include "Support/SameFile.hpp"
#include "Support/Utf8Text.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/FiniteCheck.hpp"
#include "VelmoraCore/Memory.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "VelmoraCore/StageError.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Music3/Music3Models.hpp"
#include "velmora/Program/ModelFiles.hpp"
#include "velmora/Program/OptionNumbers.hpp"
#include "velmora/Program/Paths.hpp"
#include "velmora/Program/ProgressLine.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Program/SharedOptions.hpp"
#include "velmora/Program/SmokeError.hpp"
#include "velmora/Program/StageUnits.hpp"

namespace velmora::Music3Render {

const char* const kUsage =
    "usage: velmora music3 (--caption-file <f> | --caption <text>) (--lyrics-file <f> | --lyrics <text>) --out <dir>\n"
    "                      [--duration 120] [--steps 30] [--cfg 1.7] [--top-k 50] [--seed 0]\n"
    "                      [--storage w8a8|packed|int8] [--models <dir>] [--cond <music3_dump dir>]\n"
    "Duration: seconds, 0.04 to 360; the model can end the song earlier.\n"
    "--cond skips the encoder and samples from a dump's conditioning (parity checks).";

namespace {

using Clock = std::chrono::steady_clock;

// The audio decoder's tiles, in latent frames, and their cross-fade.
constexpr int64_t kDecodeTile = 1536, kDecodeOverlap = 64;

// An infinite or NaN value is refused with the option's range when it has one.
double number(const std::string& flag, const std::string& value, const std::string& range = "") {
  // Caught before the general number parser, so that text such as "nan" is answered with the
  // option's range. Without a range, as for --cfg, the value goes straight to that parser.
  if (!range.empty() && support::isNonFiniteNumber(value)) throw SmokeError(range);
  return OptionNumbers::number(flag, value);
}

// Truncated toward zero; a value no 64-bit integer holds fails with the range message.
int64_t whole(const std::string& flag, const std::string& value, const std::string& range) {
  double v = number(flag, value, range);
  // The limit sits just under 2^63 (about 9.223e18), which keeps the cast below defined. The
  // negated comparison also refuses NaN. Truncation comes before parse's range checks: 200.9 steps
  // becomes 200 and passes, while 0.9 becomes 0 and is refused there.
  if (!(std::fabs(v) < 9.2e18)) throw SmokeError(range);
  return static_cast<int64_t>(v);
}

std::string readText(const std::string& path) {
  // Binary mode keeps the bytes as they are on disk, line endings included, so the UTF-8 check and
  // the tokenizer see the file's own text.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SmokeError("cannot read " + path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!support::isValidUtf8(text)) throw SmokeError(path + " is not UTF-8 text");
  return text;
}

// The song's three files may not be any file the render reads.
void refuseInputsAsOutputs(const Options& o, const std::vector<std::string>& inputs) {
  support::FileUse files;
  files.reads(inputs);
  for (const char* file : {kEncoderFile, kDiTFile, kDAVFile}) files.reads(o.models + file);
  if (o.condDump) files.reads(*o.condDump + "/cond.safetensors");
  // The MP3 counts as an output even though encoding may fail, because encodeMP3 deletes that path
  // on failure.
  for (const char* name : {"/audio.wav", "/audio.mp3", "/run.json"}) files.writes("--out " + o.out, o.out + name);
  if (auto shared = files.overlap()) throw SmokeError(*shared);
}

}  // namespace

// Flags and values are read in pairs and a repeated flag overwrites the earlier one. The text and
// file forms share one field, so with both --caption and --caption-file the later wins. Range
// checks wait until the loop ends and cover the defaults too.
Options parse(const std::vector<std::string>& args) {
  if (args.empty()) throw SmokeError(kUsage);
  Options o;
  o.models = Paths::models();
  std::vector<std::string> inputFiles;
  const std::string duration = "--duration 0.04 to 360", steps = "--steps 1 to 200", topK = "--top-k 1 to 16384";
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    // An odd argument count is noticed at the last flag, after the earlier pairs have been applied
    // and their files read.
    if (i + 1 >= args.size()) throw SmokeError(flag + " needs a value\n" + kUsage);
    const std::string& v = args[i + 1];
    if (flag == "--caption") o.caption = v;
    else if (flag == "--caption-file") {
      o.caption = readText(v);
      inputFiles.push_back(v);
    } else if (flag == "--lyrics") o.lyrics = v;
    else if (flag == "--lyrics-file") {
      o.lyrics = readText(v);
      inputFiles.push_back(v);
    }
    else if (flag == "--out") o.out = v;
    else if (flag == "--duration") o.duration = number(flag, v, duration);
    else if (flag == "--steps") o.steps = whole(flag, v, steps);
    else if (flag == "--cfg") {
      o.cfg = static_cast<float>(number(flag, v));
      // A value beyond float range would still reach the sampler as infinite.
      if (!std::isfinite(o.cfg)) throw SmokeError("--cfg must be a finite number, not " + v);
    } else if (flag == "--top-k") o.topK = whole(flag, v, topK);
    else if (flag == "--seed") o.seed = OptionNumbers::seed(flag, v);
    else if (flag == "--storage") {
      // An unset storage is kept distinct from a chosen one, because the code model and the DiT
      // fall back to different defaults.
      o.storage = core::parseStorage(v);
      if (!o.storage) throw SmokeError("unknown storage " + v);
    } else if (flag == "--models") {
      o.models = v;
      ModelFiles::givenRoot(v);
    } else if (flag == "--cond") o.condDump = v;
    else throw SmokeError("unknown flag " + flag + "\n" + kUsage);
  }
  // A dump replaces the encoder's output, so the caption is needed only without one; the output
  // folder is needed either way.
  if (o.out.empty() || (o.caption.empty() && !o.condDump)) throw SmokeError(kUsage);
  // Written as a negated conjunction so that NaN, for which both comparisons are false, is refused
  // as well.
  if (!(o.duration >= 0.04 && o.duration <= 360)) throw SmokeError(duration);
  if (o.steps < 1 || o.steps > music3::Music3Sampler::kMaxSteps) throw SmokeError(steps);
  if (o.topK < 1 || o.topK > 16384) throw SmokeError(topK);
  // Must follow the loop: --out, --models and --cond may come in any order, and the paths compared
  // here depend on their final values.
  refuseInputsAsOutputs(o, inputFiles);
  return o;
}

int64_t maxFrames(double duration) {
  // There are 25 frames to a second: 0.04 s gives 1, 0.1 s gives 2.5 and so 2, and 360 s gives
  // 9000.
  const double frames = std::nearbyint(duration * 25.0);  // ties to even in the default rounding mode
  return static_cast<int64_t>(std::clamp(frames, 1.0, 9000.0));
}

std::string frameLine(int64_t n, int64_t limit, int64_t frames, double seconds) {
  return "  frame " + std::to_string(n) + "/" + std::to_string(limit) + " (" +
         fixed(static_cast<double>(frames) / seconds, 1) + " frames/s)";
}

void writeWAV(const at::Tensor& waveform, int64_t rate, const std::string& path) {
  // WAV interleaves its channels, as left 0, right 0, left 1, right 1. The transpose alone only
  // changes the strides; contiguous lays the memory out in that order, which the raw copy below
  // relies on.
  at::Tensor samples = waveform.t().to(at::kFloat).contiguous();
  const uint32_t channels = static_cast<uint32_t>(waveform.size(0));
  // Four bytes per sample, counted over both channels. The longest song, 360 s of stereo at 44100
  // Hz, takes 127,008,000 bytes, well inside the 32-bit size field.
  const uint32_t dataSize = static_cast<uint32_t>(samples.numel() * 4);
  std::string file;
  // Writes the lowest byte first, as RIFF requires, whatever the host's order: 44100, or 0xAC44,
  // becomes 44 AC 00 00.
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>((v >> (8 * i)) & 0xFF)); };
  auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) file.push_back(static_cast<char>((v >> (8 * i)) & 0xFF)); };
  file += "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 bytes for "WAVE", 24 for the format chunk
  // and 8 for the data chunk's header make 36.
  u32(dataSize + 36);
  file += "WAVEfmt ";
  u32(16);
  // Format tag 3 marks IEEE float samples; tag 1 would make players read the same bytes as
  // integers.
  u16(3);
  u16(static_cast<uint16_t>(channels));
  u32(static_cast<uint32_t>(rate));
  // Bytes per second, then bytes per sample frame: stereo at 44100 Hz gives 352800 and 8.
  u32(static_cast<uint32_t>(rate) * channels * 4);
  u16(static_cast<uint16_t>(channels * 4));
  u16(32);
  file += "data";
  u32(dataSize);
  file.append(reinterpret_cast<const char*>(samples.data_ptr<float>()), dataSize);  // little-endian host
  support::writeFileAtomically(path, file, 0644, core::Cancellation::check);
}

bool encodeMP3(const std::string& dir, double seconds) {
  const std::string mp3 = dir + "/audio.mp3";
  // Tells the writer what a good result looks like, an audio product of this length, so the
  // outcome rests on more than ffmpeg's exit.
  film::Interpolate::Product product;
  product.audio = true;
  product.seconds = seconds;
  const auto result =
      film::VideoWriter::run(mp3, {"-v", "error", "-y", "-i", dir + "/audio.wav", "-c:a", "libmp3lame", "-q:a", "0"}, {},
                             product);
  if (result.written()) {
    say("mp3: " + mp3);
    return true;
  }
  // Tells an ffmpeg that ran and failed from one that could not be launched. Either way the song
  // survives as WAV, so this is reported and not thrown.
  say(result.started ? "no mp3 (" + result.error + ")" : "no mp3 (can't run ffmpeg: " + result.error + ")");
  // An earlier song's MP3 would not be this song's.
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing; a file that was never there is
  // no error at all.
  std::filesystem::remove(mp3, ignored);
  return false;
}

namespace {

// What either source hands to the DiT: hidden is [frames, channels], and tokens stays 0 when a
// dump supplied it, since no prompt was tokenized.
struct Conditioning {
  at::Tensor hidden;
  int64_t tokens = 0;
};

// Reads the tensor "cond" and keeps its first batch row. Shape, emptiness and length are checked
// here, so a bad dump fails before the DiT is loaded.
Conditioning fromDump(const std::string& dump) {
  core::SafeTensors file = core::loadSafeTensors(dump + "/cond.safetensors");
  auto it = file.tensors.find("cond");
  if (it == file.tensors.end()) throw SmokeError(dump + "/cond.safetensors holds no tensor named cond");
  at::Tensor cond = core::typedArray(it->second, dump + "/cond.safetensors", "cond");
  if (cond.dim() != 3) throw SmokeError("cond must be [batch, frames, channels]");
  // An empty batch would make the select below fail, and zero frames would leave nothing to
  // condition on.
  if (cond.size(0) == 0 || cond.size(1) == 0)
    throw SmokeError(dump + "/cond.safetensors holds no frame of conditioning");
  // Dropping the batch dimension gives the [frames, channels] layout that render measures with
  // size(0).
  at::Tensor hidden = cond.select(0, 0).to(at::kBFloat16);
  // The noise is at most 9000 frames long; a longer conditioning would silently lose its end.
  if (hidden.size(0) > music3::Music3AR::maxFrames)
    throw SmokeError("the conditioning has " + std::to_string(hidden.size(0)) + " frames; at most 9000");
  say("conditioning from " + dump + ": " + std::to_string(hidden.size(0)) + " frames");
  return {hidden, 0};
}

// The code model's pass: the prompt's tokens to hidden states, one row per kept frame. The
// frames count toward the song's most; a song the model ends earlier completes the count.
Conditioning generate(const Options& o, const std::string& path, StageUnits& units, Clock::time_point stageStart) {
  ModelFiles::require(path);
  // The code model is local to this function, so it is destroyed on return, before render asks for
  // the DiT. Only the hidden states outlive it.
  music3::Music3AR ar(path, o.storage.value_or(core::Int8Storage::packed));
  std::vector<int64_t> ids = ar.tokenize(o.caption, o.lyrics);
  const int64_t limit = maxFrames(o.duration);
  auto frameClock = Clock::now();
  int64_t framesAtLine = 0;
  auto onFrame = [&](int64_t n) {
    // A line every 125 frames, or 5 s of song, and one at the limit. A call with n = 0 passes the
    // test too; its difference of 0 is raised to 1.
    if (n % 125 == 0 || n == limit) {
      // The first line follows the one frame whose row is never kept.
      say(frameLine(n, limit, std::max<int64_t>(n - framesAtLine, 1), secondsSince(frameClock)));
      frameClock = Clock::now();
      framesAtLine = n;
    }
    // Progress moves once per second of song, less often than the callback runs.
    if (n % 25 == 0) units.reach(n);
  };
  auto out = ar.generate(ids, {o.seed, limit, o.cfg, o.topK}, std::nullopt, false, onFrame);
  core::eval(out.hidden);
  units.finish();
  const int64_t frames = out.frames();
  say("text encoder: " + std::to_string(ids.size()) + " tokens, " + std::to_string(frames) + " frames (" +
      fixed(frames / 25.0, 2) + " s of " + fixed(limit / 25.0, 2) + ") in " + fixed(secondsSince(stageStart), 1) + "s");
  return {out.hidden, static_cast<int64_t>(ids.size())};
}

Conditioning encode(const Options& o, Music3Models& models, const H3Render::ProgressCallback& progress) {
  auto stageStart = Clock::now();
  StageUnits units(progress, "text encoder", maxFrames(o.duration), "frames", "encoder");
  const std::string path = o.models + kEncoderFile;
  // Room is made before the code model is loaded inside generate, so the two large models need not
  // be held together.
  models.makeRoom(path);
  return core::inStage("text encoder", path, [&] { return generate(o, path, units, stageStart); });
}

// The DiT's Euler pass over seeded noise, conditioned on the hidden states.
at::Tensor sample(const Options& o, const music3::Music3DiT& dit, const at::Tensor& hidden, int64_t latentFrames,
                  const H3Render::ProgressCallback& progress) {
  // Computed once, outside the loop, because the conditioning is the same for each step.
  at::Tensor c = dit.condition(hidden);
  std::vector<float> sigmas = music3::Music3Sampler::sigmas(o.steps);
  // Steps lie between neighbouring sigmas, so a schedule of 31 values makes 30 steps.
  const int64_t steps = static_cast<int64_t>(sigmas.size()) - 1;
  at::Tensor noise = music3::Music3Sampler::noise(o.seed, latentFrames);
  auto stepClock = Clock::now();
  at::Tensor latents = music3::Music3Sampler::euler(
      noise, sigmas,
      [&](const at::Tensor& x, float sigma, int64_t) {
        // Checked ahead of each guided evaluation, so a cancel takes effect without waiting for
        // the remaining steps.
        core::Cancellation::check();
        return music3::Music3Sampler::guided(dit, x, sigma, c, o.cfg);
      },
      [&](int64_t i, const at::Tensor&) {
        const double s = secondsSince(stepClock);
        say("  step " + std::to_string(i + 1) + "/" + std::to_string(steps) + " " + fixed(s, 2) + "s");
        progress(H3Render::Progress::step("base", i + 1, steps, s));
        // Restarted after the report, so time spent printing and in the progress callback is not
        // charged to the next step.
        stepClock = Clock::now();
      });
  core::eval(latents);
  return latents;
}

}  // namespace

void render(const Options& o, Music3Models& models, const H3Render::ProgressCallback& progress) {
  // Both the check and the folder come before any model is loaded, so an unusable output path
  // fails early and not after a long render.
  support::checkWritable(o.out);
  std::filesystem::create_directories(o.out);
  const auto renderStart = Clock::now();
  Conditioning cond = o.condDump ? fromDump(*o.condDump) : encode(o, models, progress);
  // By now the code model is gone, so its cached memory can be released before the DiT needs it.
  core::memory::clearCache();
  core::Cancellation::check();

  auto stageStart = Clock::now();
  progress(H3Render::Progress::stage("DiT", 0));
  const std::string ditPath = o.models + kDiTFile;
  const music3::Music3DiT& dit = models.dit(ditPath, o.storage.value_or(core::Int8Storage::int8));
  const int64_t frames = cond.hidden.size(0);
  const double seconds = static_cast<double>(frames) / 25.0;
  // Sized by the frames really produced, as the model may end early. With 250 frames, seconds is
  // 10 and maxFrames gives 250 back, its rounding absorbing any error from the division.
  const int64_t latentFrames = music3::Music3DiT::latentLength(maxFrames(seconds));
  const int64_t steps = static_cast<int64_t>(music3::Music3Sampler::sigmas(o.steps).size()) - 1;
  at::Tensor latents =
      core::inStage("DiT", ditPath, [&] { return sample(o, dit, cond.hidden, latentFrames, progress); });
  // Stops here with the DiT named, before non-finite latents can spread through the decoder and be
  // blamed on it.
  core::checkFinite(latents, "DiT");
  say("sampled " + std::to_string(steps) + " steps over " + std::to_string(latentFrames) + " latent frames in " +
      fixed(secondsSince(stageStart), 1) + "s");
  // Frees the DiT before decoding unless the caller keeps models for later renders. The reference
  // dit must not be used beyond this point.
  if (!models.keep) {
    models.loadedDiT.reset();
    core::memory::clearCache();
  }

  stageStart = Clock::now();
  // The tile and overlap must match those given to decodeTiled below, or the progress total would
  // disagree with the chunks decoded.
  StageUnits chunks(progress, "decode", music3::Music3DAV::tileCount(latents.size(1), kDecodeTile, kDecodeOverlap),
                    "chunks");
  const std::string davPath = o.models + kDAVFile;
  const music3::Music3DAV& dav = models.dav(davPath);
  at::Tensor wave = core::inStage("decode", davPath, [&] {
    // Normalizing follows the joining of the tiles, so it acts on the whole song and not on each
    // tile separately.
    at::Tensor decoded =
        music3::Music3DAV::normalize(dav.decodeTiled(latents, kDecodeTile, kDecodeOverlap, chunks.pass(chunks.total())));
    core::eval(decoded);
    return decoded;
  });
  core::Cancellation::check();
  core::checkFinite(wave, "decode");
  const int64_t samples = wave.size(1);
  writeWAV(wave, music3::Music3DAV::sampleRate, o.out + "/audio.wav");
  // The expected length comes from the decoded samples, not from the frame count, so it describes
  // the WAV that ffmpeg reads.
  const bool mp3 = encodeMP3(o.out, static_cast<double>(samples) / music3::Music3DAV::sampleRate);
  say("decoded " + fixed(static_cast<double>(samples) / 44100.0, 2) + " s of audio in " + fixed(secondsSince(stageStart), 1) + "s");

  // Holds both the request and the outcome: duration is what was asked for, seconds what the
  // frames amount to. The two storage fallbacks repeat those used when loading and must change
  // along with them.
  nlohmann::json record = {
      {"model", "minimax-music-3"},
      {"duration", o.duration},
      {"frames", frames},
      {"seconds", seconds},
      {"tokens", cond.tokens},
      {"steps", o.steps},
      {"cfg", static_cast<double>(o.cfg)},
      {"top_k", o.topK},
      {"seed", o.seed},
      {"encoder_storage", std::string(core::storageName(o.storage.value_or(core::Int8Storage::packed)))},
      {"dit_storage", std::string(core::storageName(o.storage.value_or(core::Int8Storage::int8)))},
      {"latent_frames", latentFrames},
      {"samples", samples},
      {"sample_rate", 44100},
      {"audio", mp3 ? "audio.mp3" : "audio.wav"},
      {"seconds_total", secondsSince(renderStart)},
  };
  // Written last, once the audio file it names is in place.
  support::writeFileAtomically(o.out + "/run.json", record.dump(2), 0644, core::Cancellation::check);
  say("music3: " + o.out + " in " + fixed(secondsSince(renderStart), 1) + "s");
}

void run(const std::vector<std::string>& args) {
  Options options = parse(args);
  Music3Models models;
  // The models object is new for this one command, so nothing is reused from an earlier render.
  render(options, models, commandLineProgress());
  say("peak " + fixed(static_cast<double>(core::memory::peakMemory()) / 1e9, 1) + " GB");
}

}  // namespace velmora::Music3Render

namespace velmora {
void runMusic3Render(const CommandArgs& args) { Music3Render::run(args); }

const CommandHelp& music3RenderHelp() {
  using namespace Music3Render;
  // Built on the first call and kept for the program's life, so the returned reference stays
  // valid. Adding 1 to each model path skips its leading slash, showing it relative to the models
  // root.
  static const CommandHelp help{
      kUsage,
      {
          {"--caption-file", "<f>", "the song's description (genre, mood, instruments), a UTF-8 file; this or "
                                    "--caption is required"},
          {"--caption", "<text>", "the song's description itself"},
          {"--lyrics-file", "<f>", "the lyrics, a UTF-8 file; this or --lyrics is required"},
          {"--lyrics", "<text>", "the lyrics themselves"},
          {"--out", "<dir>", "the folder that receives audio.mp3, audio.wav and run.json; required"},
          {"--duration", "S", "the song's length in seconds, 0.04 to 360 (the model can end it earlier); "
                              "default 120"},
          {"--steps", "N", "the latent DiT's sampling steps, 1 to 200; default 30"},
          {"--cfg", "X", "classifier-free guidance scale of the DiT; default 1.7"},
          {"--top-k", "N", "the code model samples among the N likeliest codes, 1 to 16384; default 50"},
          {"--seed", "N", "seed of the code sampling and the noise, 0 to 2^64 - 1; default 0"},
          SharedOptions::storage("w8a8|packed|int8", "the code model and the DiT",
                                 "packed for the code model, int8 for the DiT"),
          SharedOptions::models({kEncoderFile + 1, kDiTFile + 1, kDAVFile + 1}),
          {"--cond", "<music3_dump dir>", "skip the encoder and sample from a dump's conditioning (parity "
                                          "checks); default none"},
      }};
  return help;
}
}  // namespace velmora
