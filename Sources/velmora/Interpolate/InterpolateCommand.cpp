/*
 * Turns the interpolate command's arguments into an Options value and runs the FILM network on it.
 * Both entry points, run for the command line and workerJob for the worker, go through parse and
 * then runParsed, so they accept the same flags, with one extra refusal in the worker. runParsed
 * loads the model, then either compares one reference pair or streams a video while an
 * InterpolateStage passes the frame count on to the progress callback. The flag table and the help
 * table are separate lists, so a new flag has to be added to both.
 */
#include <chrono>
#include <functional>
#include <map>

#include "FILM/FILMError.hpp"
#include "FILM/InterpolateSupport.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/StoredTensor.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Interpolate/Interpolate.hpp"
#include "velmora/Interpolate/InterpolateJob.hpp"
#include "velmora/Interpolate/InterpolateStage.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/OptionNumbers.hpp"
#include "velmora/Program/ProgressLine.hpp"
#include "velmora/Program/ReportLines.hpp"

namespace velmora {
namespace Interpolate {
namespace {

using film::FILMError;

// A frame rate (a number or a ratio), refused naming its flag.
double flagRate(const std::string& flag, const std::string& text) {
  try {
    return rate(text);
  } catch (const FILMError& e) {
    // The flag goes in front of rate's own message, since rate sees the text alone and could not
    // say which of the two rate flags was wrong.
    throw FILMError(flag + ": " + e.what());
  }
}

using Setter = std::function<void(Options&, const std::string&)>;

// Maps each flag that takes a value to the setter that stores it; --raw takes none and is handled
// in parse. The table is built on the first call and shared from then on.
const std::map<std::string, Setter>& valueFlags() {
  static const std::map<std::string, Setter> flags{
      {"--in", [](Options& o, const std::string& v) { o.input = v; }},
      {"--raw-format", [](Options& o, const std::string& v) { o.rawFormat = v; }},
      {"--width", [](Options& o, const std::string& v) { o.width = OptionNumbers::integer("--width", v); }},
      {"--height", [](Options& o, const std::string& v) { o.height = OptionNumbers::integer("--height", v); }},
      {"--in-fps", [](Options& o, const std::string& v) { o.inFps = flagRate("--in-fps", v); }},
      {"--frames", [](Options& o, const std::string& v) { o.frames = OptionNumbers::integer("--frames", v); }},
      {"--out", [](Options& o, const std::string& v) { o.out = v; }},
      {"--fps",
       [](Options& o, const std::string& v) {
         o.fps = flagRate("--fps", v);
         // The typed text is kept beside the number, so a ratio such as 30000/1001 stays available
         // exactly and not just as a rounded double.
         o.fpsText = v;
       }},
      {"--audio", [](Options& o, const std::string& v) { o.audio = v; }},
      {"--crf", [](Options& o, const std::string& v) { o.crf = OptionNumbers::integer("--crf", v); }},
      {"--model", [](Options& o, const std::string& v) { o.model = v; }},
      {"--ref", [](Options& o, const std::string& v) { o.ref = v; }},
  };
  return flags;
}

}  // namespace

Options defaultOptions() {
  Options options;
  // Filled in before the flags are read, so --model replaces it and leaving the flag out keeps it.
  options.model = defaultModel();
  return options;
}

// Reads the arguments from left to right onto the defaults. A value flag takes the argument after
// it whatever it looks like, and a repeated flag keeps its last value: "--crf 19 --crf 23" ends
// with 23. An empty list gives the plain defaults.
Options parse(const std::vector<std::string>& args) {
  Options options = defaultOptions();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--raw") {
      options.raw = true;
      continue;
    }
    auto flag = valueFlags().find(arg);
    if (flag == valueFlags().end()) throw FILMError("unknown flag " + arg);
    if (i + 1 >= args.size()) throw FILMError(arg + " needs a value");
    flag->second(options, args[++i]);
  }
  return options;
}

void runParsed(const Options& options, const H3Render::ProgressCallback& progress) {
  // Checked before the clock starts and the network is built, so a missing checkpoint is reported
  // here and not from inside the loader.
  requireModel(options.model);
  const auto start = std::chrono::steady_clock::now();
  film::FILMNet net(options.model);
  film::Interpolate::say("loaded FILM (" + std::string(core::dtypeName(net.dtype)) + ") in " +
                         support::formatFixed(secondsSince(start), 1) + "s");
  // A reference file takes precedence: the input and output options are then left unused and the
  // progress callback is not called.
  if (options.ref) {
    parity(net, *options.ref);
  } else {
    // The callback from frames() points back at this object, so the stage has to stay alive until
    // stream returns. If stream throws, finish is skipped and the count is not brought to its
    // total.
    InterpolateStage stage(progress);
    stream(net, options, stage.frames());
    stage.finish();
  }
}

const char* const kUsage =
    "usage: velmora interpolate (--in <video> | --raw --width W --height H --in-fps R [--raw-format rgb24|f32])\n"
    "                           --out <mp4 | dir> [--fps 60] [--frames N] [--audio <file>] [--crf 19]\n"
    "                           [--model <film.safetensors>]\n"
    "       velmora interpolate --ref <file>\n"
    "FILM re-times a video in constant memory; with a folder for --out it writes render.mp4 there.";

void run(const std::vector<std::string>& args) {
  if (args.empty()) throw FILMError(kUsage);
  runParsed(parse(args), commandLineProgress());
}

// Parses at once and runs later, so a bad flag fails while the job is prepared. The closure holds
// its own copy of the options and does not depend on args. The worker's caches are not used: each
// job loads the network and frees it at its end.
PreparedRender workerJob(const std::vector<std::string>& args) {
  Options options = parse(args);
  // With --ref the run takes the parity branch, which reads a file and not the stream, so --raw is
  // let through there.
  if (options.raw && !options.ref) {
    throw FILMError("--raw reads standard input, which carries the worker's jobs: give the video with --in");
  }
  return [options](WorkerCaches&, const H3Render::ProgressCallback& progress) { runParsed(options, progress); };
}

}  // namespace Interpolate

void runInterpolate(const CommandArgs& args) { Interpolate::run(args); }

const CommandHelp& interpolateHelp() {
  static const CommandHelp help{
      Interpolate::kUsage,
      {
          {"--in", "<video>", "the video to re-time (its audio is kept unless --audio names another file)"},
          {"--raw", "", "read raw frames from standard input instead (needs --width, --height and --in-fps)"},
          {"--raw-format", "rgb24|f32", "the raw frames' samples: 8-bit RGB or 32-bit float RGB in 0 to 1; "
                                        "default rgb24"},
          {"--width", "W", "raw frame width in pixels"},
          {"--height", "H", "raw frame height in pixels"},
          {"--in-fps", "R", "input frame rate, a number or a ratio such as 30000/1001; default the video's own"},
          {"--frames", "N", "input frames; default the video's own count (unknown for raw input)"},
          {"--out", "<mp4 | dir>", "the H.264 MP4 to write, or a folder that receives render.mp4; required"},
          {"--fps", "R", "output frame rate, a number or a ratio; default 60"},
          {"--audio", "<file>", "a file whose audio is muxed into the output; default the input's own"},
          {"--crf", "N", "x264 constant rate factor (lower is better and larger); default 19"},
          {"--model", "<film.safetensors>", "the FILM checkpoint; default $VELMORA_FILM_MODEL, else "
                                            "frame_interpolation/film_net_fp16.safetensors under the models root"},
          {"--ref", "<file>", "developer check: run FILM on one reference pair and compare each stage with the "
                              "file (tools/comfy_film_ref)"},
      }};
  return help;
}

}  // namespace velmora
