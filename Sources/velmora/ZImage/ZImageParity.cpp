/*
 * Compares the text encoder, a single DiT call and the sampling loop with tensors recorded in a
 * reference dump. The stages run as separate commands and share only that dump: the DiT and the
 * sampler get the recorded context, not one the text stage encoded, so a deviation in one stage is
 * not carried into the next. Within a stage the model is loaded first, then the peak and the timer
 * start, then the result is evaluated and reported. The functions at the end tie the stages to
 * their commands and help texts.
 */
#include "velmora/ZImage/ZImageParity.hpp"

#include "Support/NumberText.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Memory.hpp"
#include "ZImage/ZImageSampler.hpp"
#include "ZImage/ZImageText.hpp"
#include "ZImage/ZImageTransformer.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Program/OptionNumbers.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/ImageFamily/ImageParity.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/SharedOptions.hpp"
#include "velmora/Program/SmokeError.hpp"
#include "velmora/ZImage/ZImageRender.hpp"

namespace velmora::ZImageParity {
namespace {

using namespace Ideogram4Parity;
using zimage::ZImageTransformer;

// "--call" as a whole number, 0 without it.
int64_t callNumber(const Flags& flags) {
  const std::string text = flags.option("call").value_or("0");
  const int64_t parsed = OptionNumbers::integer("--call", text);
  // The number picks the file call<n>, so a negative one is refused here; a number past the last
  // recorded call passes this test.
  if (parsed < 0) throw SmokeError("--call " + text + " is not a recorded call");
  return parsed;
}

// Prints "loaded <unet> in <s>s".
std::unique_ptr<ZImageTransformer> dit(const Flags& flags, const Dump& dump) {
  return ImageParity::timedDiT<ZImageTransformer>(dump, flags.storage, std::nullopt);
}

}  // namespace

// Six fixed names and thirty layer outputs, 36 in all, built on the first call. Each serves as a
// key both in the model's trace and in the dump's blocks file, so the spelling has to match on
// both sides: forward passes over a name that either side lacks, without a message.
const std::vector<std::string>& blockNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out{"context_refiner0_out", "context_refiner1_out", "noise_refiner0_in",
                                 "noise_refiner0_out",   "noise_refiner1_out",   "layer00_in"};
    // Thirty layers, whatever the loaded model holds: the reference tool records the published model.
    for (int64_t j = 0; j < 30; ++j) out.push_back("layer" + numbered("", j) + "_out");
    return out;
  }();
  return names;
}

void text(const std::vector<std::string>& args) {
  const Flags flags(args);
  const ImageParity::TextStage stage(flags, ZImageRender::readPrompt);
  const ImageParity::TimedEncoder<zimage::ZImageText> loaded(stage.encoderPath, std::nullopt);
  const auto& encoder = loaded.encoder;
  const Arrays& reference = stage.reference;
  const std::vector<int64_t> ids = tokenIds(array(reference, "ids", "text.safetensors"));
  // Our own tokenization is only compared; the recorded ids are what gets encoded below, so a
  // tokenizer difference does not blur the comparison of the context.
  idsCheck(encoder.tokenize(stage.prompt), ids);
  const at::Tensor expected = array(reference, "context", "text.safetensors");
  core::memory::resetPeakMemory();
  const ImageRender::Timer encoding;
  const at::Tensor context = encoder.encode(ids);
  // Evaluated before the clock is read, so that the printed seconds include the work eval
  // completes.
  core::eval(context);
  say(encodedLine(encoding.seconds()));
  H3Forward::report("context (layer " + std::to_string(zimage::ZImageText::layer) + ")", context, expected);
}

// Feeds the DiT the recorded x, timestep and context of one call, so that a difference in the
// output comes from the model and not from earlier steps.
void forward(const std::vector<std::string>& args) {
  const Flags flags(args);
  const int64_t n = callNumber(flags);
  const Dump dump(flags.dump);
  const std::string callFile = numbered("call", n) + ".safetensors";
  const Arrays call = dump.file(callFile);
  const at::Tensor timestep = array(call, "timestep", callFile);
  const at::Tensor x = array(call, "x", callFile);
  const at::Tensor context = array(call, "context", callFile);
  const at::Tensor expected = array(call, "out", callFile);
  const auto model = dit(flags, dump);

  // Block activations are compared for call 0 only, and only if the dump has them. Otherwise
  // blocks stays empty, the model gets a null trace and the loop over the names reports nothing.
  const Arrays blocks = n == 0 && dump.has("blocks.safetensors") ? dump.file("blocks.safetensors") : Arrays{};
  ZImageTransformer::Trace trace;
  // Flattening first lets a 0-dimensional timestep and a batch of them be read alike: the first
  // element becomes the sigma.
  const float sigma = timestep.to(at::kFloat).reshape({-1})[0].item<float>();
  // Started after the model and the recorded tensors are loaded, so that the printed time leaves
  // loading out.
  core::memory::resetPeakMemory();
  const ImageRender::Timer running;
  const at::Tensor out = (*model)(x, sigma, context, blocks.empty() ? nullptr : &trace);
  core::eval(out);
  say("call " + std::to_string(n) + " (sigma " + fixed(sigma, 6) + "): " + std::to_string(context.size(0)) +
      " caption tokens, " + fixed(running.seconds(), 2) + "s, peak " + peakText());
  for (const auto& name : blockNames()) {
    const auto ours = trace.states.find(name);
    const auto theirs = blocks.find(name);
    if (ours != trace.states.end() && theirs != blocks.end()) H3Forward::report(name, ours->second, theirs->second);
  }
  H3Forward::report("output", out, expected);
}

// Checks the parts in the order in which they build on each other: schedule, noise, each step,
// final latent. The first one that is off therefore shows where the deviation begins.
void sample(const std::vector<std::string>& args) {
  const Flags flags(args);
  const Dump dump(flags.dump);
  const int64_t seed = dump.integer("seed");
  const std::vector<float> sigmas =
      zimage::ZImageSampler::sigmas(zimage::ZImageSampler::steps, zimage::ZImageSampler::shift);
  // The computed schedule is what the sampler uses below; the recorded one serves for comparison
  // only.
  scheduleCheck(sigmas, dump.numbers("sigmas"), false, true);
  const at::Tensor noise = noiseCheck(seed, array(dump.file("noise.safetensors"), "noise", "noise.safetensors"));
  const auto model = dit(flags, dump);
  const zimage::ZImageSampler sampler(*model);
  const at::Tensor context = array(dump.file("text.safetensors"), "context", "text.safetensors");
  const Arrays steps = dump.file("steps.safetensors");
  const at::Tensor expected = array(dump.file("final.safetensors"), "latent", "final.safetensors");
  core::memory::resetPeakMemory();
  const ImageRender::Timer sampling;
  // A schedule holds one sigma more than it has steps: with nine sigmas the step of index 0 prints
  // as "step 1/8". Each step's input and denoised estimate are checked as they arise, before the
  // final latent exists.
  const at::Tensor latent = sampler.sample(noise, sigmas, context, [&](const zimage::ZImageSampler::Step& step) {
    say("step " + std::to_string(step.index + 1) + "/" + std::to_string(sigmas.size() - 1) + " sigma " +
        fixed(step.sigma, 6));
    stepCheck(step.index, step.x, step.denoised, steps);
  });
  core::eval(latent);
  say(sampledLine(sampling.seconds()));
  H3Forward::report("final", latent, expected);
  // Written after the timing and the report, under the same key "latent" that final.safetensors
  // uses.
  if (auto path = flags.option("save")) saveArrays(*path, {{"latent", latent}});
}

}  // namespace velmora::ZImageParity

namespace velmora {

void runZImageParityText(const CommandArgs& args) { ZImageParity::text(args); }
void runZImageParityForward(const CommandArgs& args) { ZImageParity::forward(args); }
void runZImageParitySample(const CommandArgs& args) { ZImageParity::sample(args); }

}  // namespace velmora

namespace velmora {

// The help object is built on the first call and lives until the program ends, so the returned
// reference stays valid; the two functions below work the same way.
const CommandHelp& zimageTextHelp() {
  static const CommandHelp help{"usage: velmora zimage-text --dump <dir> --prompt-file <f>\n"
                                "The Z-Image text encoder against tools/zimage_dump.",
                                {SharedOptions::dump("tools/zimage_dump"), SharedOptions::promptFile()}};
  return help;
}

const CommandHelp& zimageForwardHelp() {
  static const CommandHelp help{"usage: velmora zimage-forward --dump <dir> [--call N]\n"
                                "One Z-Image DiT call against the dump.",
                                {SharedOptions::dump("tools/zimage_dump"), SharedOptions::call()}};
  return help;
}

const CommandHelp& zimageSampleHelp() {
  static const CommandHelp help{
      "usage: velmora zimage-sample --dump <dir> [--save f]\n"
      "The Z-Image schedule, noise and sampling loop against the dump.",
      {SharedOptions::dump("tools/zimage_dump"), SharedOptions::save("the sampled latent (\"latent\")")}};
  return help;
}
}  // namespace velmora
