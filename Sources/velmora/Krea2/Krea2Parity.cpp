/*
 * Checks the Krea 2 stages against arrays recorded in a dump folder and prints a line for each
 * comparison. forward and sample take their text context from the dump instead of running the
 * encoder, so an encoder difference does not spread into them. Differences in values are printed
 * and the run goes on, while input of an unusable shape throws. In each stage the timer starts
 * after the weights are loaded and is read after the result is evaluated, so the printed time
 * leaves loading out.
 */
#include "velmora/Krea2/Krea2Parity.hpp"

#include "Krea2/Krea2Sampler.hpp"
#include "Krea2/Krea2Text.hpp"
#include "Krea2/Krea2Transformer.hpp"
#include "WanVAE/Wan21VAEDecoder.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/ConcatLinear.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/FactoredLinear.hpp"
#include "VelmoraCore/Fp8Linear.hpp"
#include "VelmoraCore/Int8Linear.hpp"
#include "VelmoraCore/LowRankLinear.hpp"
#include "VelmoraCore/Memory.hpp"
#include "VelmoraCore/Nvfp4Linear.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Program/OptionNumbers.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/ImageFamily/ImageParity.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/Krea2/Krea2Render.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/SharedOptions.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::Krea2Parity {
namespace {

using Ideogram4Parity::Arrays;
using Ideogram4Parity::Dump;
using Ideogram4Parity::Flags;
using Ideogram4Parity::array;
using Ideogram4Parity::numbered;
using krea2::Krea2Transformer;

// The dump's context [T, 12 x hidden] as the DiT reads it, [T, 12, hidden].
at::Tensor tapsContext(const at::Tensor& context, const std::string& fileName) {
  // max keeps the division defined when there are no tokens. A context of [7, 30720] has rest =
  // 30720 and becomes [7, 12, 2560].
  const int64_t rows = context.size(0), rest = context.numel() / std::max<int64_t>(rows, 1);
  if (context.dim() < 2 || rest % 12 != 0) {
    throw std::runtime_error(fileName + " \"context\" " + Ideogram4Parity::shapeText(context.sizes()) +
                             ": its width is not divisible by 12 taps");
  }
  return context.reshape({rows, 12, rest / 12});
}

// The call index: "call" as a whole number, 0 without it.
int64_t callIndex(const Flags& flags) {
  const auto text = flags.option("call");
  if (!text) return 0;
  return OptionNumbers::integer("--call", *text);
}

// The state names that forward looks up in both the trace and the dump, in the order it prints
// them: five fixed ones, then one output for each layer, so 2 layers give 7 names.
std::vector<std::string> stateNames(int64_t layers) {
  std::vector<std::string> names{"txtfusion_layerwise", "txtfusion_projector", "txtfusion_out", "txtmlp_out",
                                 "block00_in"};
  for (int64_t k = 0; k < layers; ++k) names.push_back("block" + numbered("", k) + "_out");
  return names;
}

}  // namespace

// Tries the concrete classes in turn and returns the first that matches, so a class derived from
// another one listed here has to be tested before its base. A kind that is not listed comes back
// as "LinearLayer".
std::string layerKind(const core::LinearLayer& layer) {
  if (dynamic_cast<const core::Fp8Linear*>(&layer)) return "Fp8Linear";
  if (dynamic_cast<const core::Int8Linear*>(&layer)) return "Int8Linear";
  if (dynamic_cast<const core::Nvfp4Linear*>(&layer)) return "Nvfp4Linear";
  if (dynamic_cast<const core::LowRankLinear*>(&layer)) return "LowRankLinear";
  if (dynamic_cast<const core::FactoredLinear*>(&layer)) return "FactoredLinear";
  if (dynamic_cast<const core::ConcatLinear*>(&layer)) return "ConcatLinear";
  if (dynamic_cast<const core::DenseLinear*>(&layer)) return "DenseLinear";
  return "LinearLayer";
}

std::unique_ptr<Krea2Transformer> dit(const Flags& flags, const Dump& dump) {
  return ImageParity::timedDiT<Krea2Transformer>(dump, flags.storage, flags.storage);
}

// Goes from the smallest part to the whole: one projection, the token ids, the cut, the tap states
// and last the context built from them. The first line that differs therefore shows where the
// trouble starts.
void text(const std::vector<std::string>& args) {
  const Flags flags(args);
  const ImageParity::TextStage stage(flags, Krea2Render::readPrompt);
  const Arrays& reference = stage.reference;
  const Arrays fp8 = stage.dump.file("fp8.safetensors");
  {
    // A scope of its own, so the checkpoint and this one layer are released before the whole
    // encoder is loaded.
    const core::Checkpoint checkpoint(stage.encoderPath);
    const core::LinearPtr q =
        checkpoint.linear("model.layers.0.self_attn.q_proj", at::kFloat, core::Int8Storage::resident, false);
    say("  layer 0 q_proj: " + layerKind(*q));
    H3Forward::report("fp8 linear", (*q)(array(fp8, "x", "fp8.safetensors").to(at::kFloat)),
                      array(fp8, "out", "fp8.safetensors"));
  }
  const ImageParity::TimedEncoder<krea2::Krea2Text> loaded(stage.encoderPath, std::nullopt);
  const krea2::Krea2Text& encoder = loaded.encoder;
  // The recorded ids are also what the encoder is fed below, so a tokenizer difference does not
  // carry over into the tap comparison.
  const std::vector<int64_t> ids = Ideogram4Parity::tokenIds(array(reference, "ids", "text.safetensors"));
  Ideogram4Parity::idsCheck(encoder.tokenize(stage.prompt), ids);

  const int64_t c = krea2::Krea2Text::cut(ids);
  const at::Tensor cutArray = array(reference, "cut", "text.safetensors").to(at::kInt).reshape({-1});
  // Indexing an empty array below would fail with an error that does not name the file.
  if (cutArray.numel() == 0) throw std::runtime_error("text.safetensors \"cut\" is empty");
  const int64_t r = cutArray[0].item<int32_t>();
  // A different cut is printed and not thrown; the context below is still built with the cut
  // computed here.
  say("  cut: " + std::to_string(c) + (c == r ? ", identical" : ", MISMATCH, ComfyUI's " + std::to_string(r)));

  core::memory::resetPeakMemory();
  const ImageRender::Timer encoding;
  const at::Tensor taps = encoder.tapStates(ids);
  core::eval(taps);
  say(Ideogram4Parity::encodedLine(encoding.seconds()));
  const at::Tensor referenceTaps = array(reference, "taps", "text.safetensors");
  const auto& layers = krea2::Krea2Text::taps();
  for (size_t i = 0; i < layers.size(); ++i) {
    // When the dump holds fewer taps than the encoder gives, an empty tensor takes the missing
    // one's place, which keeps the index in range and still passes the tap to the report.
    const at::Tensor theirs = static_cast<int64_t>(i) < referenceTaps.size(0) ? referenceTaps[i] : at::empty({0});
    H3Forward::report("tap " + std::to_string(layers[i]), taps[i], theirs);
  }
  const int64_t n = taps.size(1), hidden = taps.size(2);
  // Drops the first c tokens, then puts each token's twelve taps side by side in one row. With n =
  // 40 and c = 34, [12, 40, hidden] becomes [12, 6, hidden], then [6, 12, hidden], then [6, 12 x
  // hidden]. The permute has to come before the reshape, or a row would mix values of different
  // tokens.
  const at::Tensor context = taps.narrow(1, c, n - c).permute({1, 0, 2}).reshape({n - c, 12 * hidden});
  H3Forward::report("context", context, array(reference, "context", "text.safetensors"));
}

// Runs the DiT once on the recorded inputs of one call and compares its output, plus the block
// states when the dump has them.
void forward(const std::vector<std::string>& args) {
  const Flags flags(args);
  const Dump dump(flags.dump);
  const int64_t n = callIndex(flags);
  const std::string callFile = numbered("call", n) + ".safetensors";
  const Arrays call = dump.file(callFile);
  const auto model = dit(flags, dump);

  // Block states are read for call 0 alone. For another call, or a dump without the file, this
  // stays empty and no trace is taken.
  const Arrays blocks = n == 0 && dump.has("blocks.safetensors") ? dump.file("blocks.safetensors") : Arrays{};
  std::optional<Krea2Transformer::Trace> trace;
  if (!blocks.empty()) trace.emplace();
  // Teacher forcing feeds recorded states, so without a trace --teacher 1 has no effect. It keeps
  // an error in one block from adding to those of the blocks after it.
  if (trace && flags.option("teacher") == std::optional<std::string>("1")) {
    for (int64_t i = 0; i < model->config().layers; ++i) {
      // A block's input is the output of the block before it: block 3 is fed the recorded output
      // of block 2. Block 0 has no block before it and uses its own recorded input.
      const std::string name = i == 0 ? "block00_in" : "block" + numbered("", i - 1) + "_out";
      trace->teacher[i] = array(blocks, name, "blocks.safetensors");
    }
    say("  teacher-forced: each block starts from ComfyUI's input to it");
  }

  // Flattened so that a scalar and a one-element batch read the same; the first value serves the
  // whole call.
  const float sigma = array(call, "timestep", callFile).to(at::kFloat).reshape({-1})[0].item<float>();
  const at::Tensor context = tapsContext(array(call, "context", callFile), callFile);
  const at::Tensor x = array(call, "x", callFile);
  const at::Tensor reference = array(call, "out", callFile);
  core::memory::resetPeakMemory();
  const ImageRender::Timer running;
  const at::Tensor out = (*model)(x, sigma, context, trace ? &*trace : nullptr);
  core::eval(out);
  say("call " + std::to_string(n) + " (sigma " + fixed(sigma, 6) + "): " + std::to_string(context.size(0)) +
      " text tokens, " + fixed(running.seconds(), 2) + "s, peak " + Ideogram4Parity::peakText());
  if (trace) {
    for (const std::string& name : stateNames(model->config().layers)) {
      // A state is compared when both sides have it, so a partial dump is checked as far as it
      // goes.
      if (blocks.count(name) && trace->states.count(name)) {
        H3Forward::report(name, trace->states.at(name), blocks.at(name));
      }
    }
  }
  H3Forward::report("output", out, reference);
}

void sample(const std::vector<std::string>& args) {
  const Flags flags(args);
  const Dump dump(flags.dump);
  const int64_t seed = dump.integer("seed");
  const std::vector<float> sigmas = krea2::Krea2Sampler::sigmas(krea2::Krea2Sampler::steps, krea2::Krea2Sampler::shift);
  // Schedule and noise are compared before the DiT is loaded, so these lines appear ahead of the
  // slow part.
  Ideogram4Parity::scheduleCheck(sigmas, dump.numbers("sigmas"), true);
  const at::Tensor noise =
      Ideogram4Parity::noiseCheck(seed, array(dump.file("noise.safetensors"), "noise", "noise.safetensors"));
  const auto model = dit(flags, dump);
  const krea2::Krea2Sampler sampler(*model);
  const at::Tensor context =
      tapsContext(array(dump.file("text.safetensors"), "context", "text.safetensors"), "text.safetensors");
  const Arrays steps = dump.file("steps.safetensors");
  core::memory::resetPeakMemory();
  const ImageRender::Timer sampling;
  const at::Tensor latent = sampler.sample(
      noise.dim() == 4 ? noise[0] : noise, sigmas, context, [&](const krea2::Krea2Sampler::Step& step) {
        // The schedule has one more sigma than there are steps, and the index counts from 0: with
        // 9 sigmas the first line reads "step 1/8".
        say("step " + std::to_string(step.index + 1) + "/" + std::to_string(sigmas.size() - 1) + " sigma " +
            fixed(step.sigma, 6));
        Ideogram4Parity::stepCheck(step.index, step.x, step.denoised, steps);
      });
  core::eval(latent);
  say(Ideogram4Parity::sampledLine(sampling.seconds()));
  H3Forward::report("final", latent, array(dump.file("final.safetensors"), "latent", "final.safetensors"));
  if (auto path = flags.option("save")) {
    core::saveSafeTensors(*path, {{"latent", core::StoredTensor(latent.contiguous())}});
  }
}

void decode(const std::vector<std::string>& args) {
  const Flags flags(args);
  const Dump dump(flags.dump);
  const nlohmann::json& run = dump.run();
  // A key that is absent or holds something other than a boolean reads as false instead of
  // throwing.
  auto flag = [&](const char* key) { return run.contains(key) && run[key].is_boolean() && run[key].get<bool>(); };
  const auto given = flags.option("vae-dtype");
  // The command line outranks the dump: with fp32_vae set, --vae-dtype bf16 still decodes in
  // bfloat16. With neither, the decode runs in bfloat16.
  const at::ScalarType dtype = given ? (*given == "f32" ? at::kFloat : at::kBFloat16)
                                     : (flag("fp32_vae") ? at::kFloat : at::kBFloat16);
  // Printed ahead of the checks, because a difference may then come from the reference's tiling
  // and not from this decoder.
  if (flag("vae_tiled")) say("  note: ComfyUI decoded this dump in tiles");
  const wanvae::Wan21VAEDecoder vae(core::Checkpoint(Ideogram4Parity::modelPath("vae", dump.text("vae"))), dtype);
  const at::Tensor unbatched = Ideogram4Parity::decodeLatent(flags, dump, 16);
  at::Tensor image;
  // Each pass decodes the same latent and prints its own time and peak; the image of the last pass
  // is the one checked below.
  for (int64_t i = 0; i < Ideogram4Parity::repeatCount(flags); ++i) {
    core::memory::resetPeakMemory();
    const ImageRender::Timer decoding;
    image = vae.decode(unbatched);
    core::eval(image);
    say("decoded " + Ideogram4Parity::shapeText(image.sizes()) + " (" + std::string(core::dtypeName(dtype)) +
        ") in " + fixed(decoding.seconds(), 2) + "s, peak " + Ideogram4Parity::peakText());
  }
  Ideogram4Parity::decodedChecks(flags, dump, image);
}

}  // namespace velmora::Krea2Parity

namespace velmora {

void runKrea2ParityText(const CommandArgs& args) { Krea2Parity::text(args); }
void runKrea2ParityForward(const CommandArgs& args) { Krea2Parity::forward(args); }
void runKrea2ParitySample(const CommandArgs& args) { Krea2Parity::sample(args); }
void runKrea2ParityDecode(const CommandArgs& args) { Krea2Parity::decode(args); }

}  // namespace velmora

namespace velmora {

// The help is built on the first call and lives until the program ends, so a caller may keep the
// reference. The three functions below work the same way.
const CommandHelp& krea2TextHelp() {
  static const CommandHelp help{"usage: velmora krea2-text --dump <dir> --prompt-file <f>\n"
                                "The Krea 2 text encoder (fp8, 12 taps) against tools/krea2_dump.",
                                {SharedOptions::dump("tools/krea2_dump"), SharedOptions::promptFile()}};
  return help;
}

const CommandHelp& krea2ForwardHelp() {
  static const CommandHelp help{
      "usage: velmora krea2-forward --dump <dir> [--call N] [--storage int8|w8a8] [--teacher 1]\n"
      "One Krea 2 DiT call against the dump.",
      {SharedOptions::dump("tools/krea2_dump"), SharedOptions::call(),
       SharedOptions::storage("resident|int8|packed|w8a8", "the DiT", "int8"),
       {"--teacher", "1", "feed each block the dump's own input (teacher forcing) where the dump traced the "
                          "blocks; default off"}}};
  return help;
}

const CommandHelp& krea2SampleHelp() {
  static const CommandHelp help{
      "usage: velmora krea2-sample --dump <dir> [--storage int8|w8a8] [--save f]\n"
      "The Krea 2 schedule, noise and sampling loop against the dump.",
      {SharedOptions::dump("tools/krea2_dump"), SharedOptions::storage("resident|int8|packed|w8a8", "the DiT", "int8"),
       SharedOptions::save("the sampled latent (\"latent\")")}};
  return help;
}

const CommandHelp& krea2DecodeHelp() {
  static const CommandHelp help{
      "usage: velmora krea2-decode --dump <dir> [--latent f] [--out f.png] [--vae-dtype f32|bf16] [--repeat N]\n"
      "The Wan 2.1 VAE decode against the dump.",
      {SharedOptions::dump("tools/krea2_dump"), SharedOptions::latent(), SharedOptions::out(),
       SharedOptions::vaeDtype("f32|bf16", "f32 when the dump's run.json says fp32_vae, else bf16"),
       SharedOptions::repeat()}};
  return help;
}
}  // namespace velmora
