// "h3-upscale": the refine pass's latent upscaler by itself, timed, its named intermediates and
// output held against a reference file, its result optionally saved for a later refine run.
#include "H3/H3LatentUpscaler.hpp"
#include "Support/NumberText.hpp"
#include "Support/SameFile.hpp"
#include "VelmoraCore/Eval.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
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

using Ideogram4Parity::Arrays;
using Ideogram4Parity::array;
using Ideogram4Parity::shapeText;

std::string exponent(double value) { return support::formatExponent(value, 3); }

// The three optional paths stay empty when their flag is not given, which is how the run later
// decides what to compare and what to write. Width and height are the target size in pixels.
struct UpscaleOptions {
  std::optional<std::string> latents, ref, out;
  std::string checkpoint = Paths::models() + "/latent_upscale_models/h3_upscaler_lms_v0.1.safetensors";
  int64_t width = 1088, height = 1920;
  bool chunking = true;
};

// Reads flags left to right, so a repeated flag keeps its last value. The flag name is checked
// before its value is looked for, so an unknown flag in last place is reported as unknown rather
// than as lacking a value.
UpscaleOptions parseUpscaleOptions(const std::vector<std::string>& args) {
  UpscaleOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // The one flag without a value, so it has to be handled before the code below consumes the
    // next argument.
    if (flag == "--no-chunking") {
      o.chunking = false;
      continue;
    }
    if (flag != "--latents" && flag != "--out" && flag != "--ref" && flag != "--checkpoint" && flag != "--width" &&
        flag != "--height") {
      throw SmokeError("unknown flag " + flag);
    }
    if (i + 1 == args.size()) throw SmokeError(flag + " needs a value");
    const std::string& value = args[++i];
    if (flag == "--width" || flag == "--height") {
      (flag == "--width" ? o.width : o.height) = OptionNumbers::integer(flag, value);
    } else if (flag == "--checkpoint") {
      o.checkpoint = value;
    } else {
      (flag == "--latents" ? o.latents : flag == "--out" ? o.out : o.ref) = value;
    }
  }
  // Compares the paths before anything is opened, so an output that names one of the inputs is
  // refused while that input is still intact. Absent inputs are passed as empty strings.
  support::FileUse files;
  files.reads({o.latents.value_or(""), o.ref.value_or(""), o.checkpoint});
  if (o.out) files.writes("--out " + *o.out, *o.out);
  if (auto shared = files.overlap()) throw SmokeError(*shared);
  return o;
}

}  // namespace

// Picks the input, times the upscale, then compares and saves. The comparison needs a reference
// file and the saving needs an output path; without either, the run just prints its timings.
void runH3Upscale(const CommandArgs& args) {
  const UpscaleOptions o = parseUpscaleOptions(args);
  std::optional<Arrays> reference;
  std::optional<at::Tensor> input;
  if (o.ref) {
    reference = Ideogram4Parity::readArrays(*o.ref);
    // The reference's own input takes first place, which keeps the compared intermediates tied to
    // the same starting tensor. The latents file is read for its video when no input was found
    // here.
    if (const auto found = reference->find("input"); found != reference->end()) input = found->second;
  }
  if (!input && o.latents) input = Ideogram4Parity::latentArray(Ideogram4Parity::readArrays(*o.latents), "video", *o.latents);
  if (!input) throw SmokeError("--latents (or --ref) is required");

  ImageRender::Timer clock;
  const h3::H3LatentUpscaler upscaler(o.checkpoint);
  say("loaded upscaler in " + fixed(clock.seconds(), 1) + "s");
  // Traced tensors are collected here and compared after the upscale, so the comparisons and their
  // printing stay out of the measured seconds.
  std::vector<std::pair<std::string, at::Tensor>> kept;
  h3::H3LatentUpscaler::Trace trace;
  if (reference) {
    // Traced channels-last; kept in the latents' own layout, as the reference stores them.
    trace = [&](const std::string& name, const at::Tensor& value) {
      // Five-axis tensors get their last axis moved to second place: [1, 8, 34, 60, 24] becomes
      // [1, 24, 8, 34, 60]. Other ranks are kept as they come.
      kept.emplace_back(name, value.dim() == 5 ? value.permute({0, 4, 1, 2, 3}) : value);
    };
  }
  // Restarts the timer, so the seconds reported for the upscale leave out loading the weights.
  clock = {};
  const at::Tensor out = upscaler.upscale(*input, o.width, o.height, o.chunking, trace);
  // Comes before the clock is read, so the time includes any evaluation the output still needs.
  core::eval(out);
  say("upscaled " + shapeText(input->sizes()) + " -> " + shapeText(out.sizes()) + " in " + fixed(clock.seconds(), 1) +
      "s, peak " + Ideogram4Parity::peakText());
  if (reference) {
    for (const auto& [name, value] : kept) {
      // A traced name that the reference lacks is passed over, so a reference may hold just some
      // of the intermediates.
      if (const auto theirs = reference->find(name); theirs != reference->end()) H3Forward::report(name, value, theirs->second);
    }
    const at::Tensor output = array(*reference, "output", *o.ref);
    H3Forward::report("output", out, output);
    if (const auto d = H3Forward::difference(out, output)) {
      // Root of the mean squared difference: two elements off by 3 and 4 give the root of 12.5,
      // about 3.54. The reference's own rms is printed beside it to give that number a scale.
      const double diff = d->square().mean().sqrt().item<double>();
      const double rms = output.to(at::kFloat).square().mean().sqrt().item<double>();
      say("  output rms diff " + exponent(diff) + " (ref rms " + exponent(rms) + ")");
    }
  }
  if (o.out) {
    Arrays written{{"video", out}};
    // The audio comes from the latents file even when the video input came from the reference.
    // With a reference alone, the written file holds just the video.
    if (o.latents) {
      const Arrays latents = Ideogram4Parity::readArrays(*o.latents);
      if (const auto audio = latents.find("audio"); audio != latents.end()) written["audio"] = audio->second;
    }
    Ideogram4Parity::saveArrays(*o.out, written);
    say("wrote " + *o.out);
  }
}

}  // namespace velmora

namespace velmora {

const CommandHelp& h3UpscaleHelp() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const CommandHelp help{
      "usage: velmora h3-upscale (--latents <file> | --ref <file>) [--out <file>] [--width 1088 --height 1920]\n"
      "                          [--checkpoint f] [--no-chunking]\n"
      "The refine pass's latent upscaler (h3_upscaler_lms).",
      {
          {"--latents", "<file>", "safetensors file whose \"video\" is the input latent (its \"audio\" is carried "
                                  "into --out)"},
          {"--ref", "<file>", "reference file with \"input\", \"output\" and the named intermediates to compare "
                              "with; its input serves when --latents is absent"},
          {"--out", "<file>", "write the upscaled latent there; default none"},
          {"--width", "<px>", "target width in pixels; default 1088"},
          {"--height", "<px>", "target height in pixels; default 1920"},
          SharedOptions::checkpoint("--checkpoint", "the upscaler",
                                    "latent_upscale_models/h3_upscaler_lms_v0.1.safetensors"),
          {"--no-chunking", "", "upscale in one piece instead of in chunks"},
      }};
  return help;
}
}  // namespace velmora
