// The Ideogram 4 stages against a reference dump: text encoder, one DiT call, the sampling loop
// and the VAE decode (which also serves zimage-decode).
#include "velmora/Ideogram4/Ideogram4Parity.hpp"

#include <cctype>
#include <set>

#include "Flux2VAE/Flux2VAEDecoder.hpp"
#include "Ideogram4/Ideogram4Preset.hpp"
#include "Ideogram4/Ideogram4Sampler.hpp"
#include "Ideogram4/Ideogram4Schedule.hpp"
#include "Ideogram4/Ideogram4Text.hpp"
#include "Ideogram4/Ideogram4Transformer.hpp"
#include "Support/AtomicFile.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Memory.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/ImageFamily/ImageParity.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/SharedOptions.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::Ideogram4Parity {
namespace {

using ideogram4::Ideogram4Transformer;

// Rows 0 ... text - 1 and the rest, as two comparison lines.
void rows(const std::string& name, const at::Tensor& ours, const at::Tensor& reference, int64_t text) {
  // Cuts one tensor by its own row count. With text = 3 and 10 rows, the text part is rows 0 to 2
  // and the image part rows 3 to 9.
  auto part = [&](const at::Tensor& t, bool image) {
    return image ? t.narrow(0, text, std::max<int64_t>(0, t.size(0) - text)) : t.narrow(0, 0, std::min(text, t.size(0)));
  };
  H3Forward::report(name + " text", part(ours, false), part(reference, false));
  H3Forward::report(name + " image", part(ours, true), part(reference, true));
}

// The index serves only the error message, which has to point at the faulty entry of run.json.
std::string tagOf(const nlohmann::json& call, size_t index) {
  // The order of the tests matters: on a const JSON object, operator[] may only be used with a key
  // that exists, so contains comes first.
  if (!call.is_object() || !call.contains("tag") || !call["tag"].is_string()) {
    throw std::runtime_error("run.json \"calls\" entry " + std::to_string(index) + " has no \"tag\"");
  }
  return call["tag"].get<std::string>();
}

// The layer numbers of "layerNN_out" names (the two characters after "layer" as a number).
std::set<int64_t> tracedLayers(const Arrays& blocks) {
  // A set, so the layers are later reported in ascending order and each number once.
  std::set<int64_t> out;
  for (const auto& [name, tensor] : blocks) {
    // "layer", two digits and "_out" make 11 characters. The length test comes first because it
    // keeps the reads of characters 5 and 6 and the suffix position inside the name; "layer00_in"
    // has 10 and is skipped.
    if (name.size() < 11 || name.rfind("layer", 0) != 0 || name.compare(name.size() - 4, 4, "_out") != 0) continue;
    // The casts are needed because isdigit is undefined for a negative char, which a non-ASCII
    // byte can be.
    if (std::isdigit(static_cast<unsigned char>(name[5])) && std::isdigit(static_cast<unsigned char>(name[6]))) {
      out.insert(std::stoll(name.substr(5, 2)));
    }
  }
  return out;
}

}  // namespace

// Compares the text encoder step by step: token ids, embeddings, the tapped layers, then the final
// context. The "taps" and "context" arrays must be in the dump, while "embeds" is compared only if
// it is there.
void text(const std::vector<std::string>& args) {
  const Flags flags(args);
  const ImageParity::TextStage stage(flags, support::readFile);
  const ImageParity::TimedEncoder<ideogram4::Ideogram4Text> loaded(stage.encoderPath, flags.storage, flags.storage);
  const ideogram4::Ideogram4Text& encoder = loaded.encoder;
  const Arrays& reference = stage.reference;
  const std::vector<int64_t> ids = tokenIds(array(reference, "ids", "text.safetensors"));
  // Our tokenizer's ids are only compared here. The encoder below runs on the dump's ids, so a
  // tokenizer difference shows on this line and does not spoil the layer comparisons.
  idsCheck(encoder.tokenize(stage.prompt), ids);
  if (reference.count("embeds")) H3Forward::report("embeds", encoder.model().embed(ids), reference.at("embeds"));
  const ImageRender::Timer encoding;
  const auto [taps, context] = encoder.encode(ids);
  // Evaluated before the timer is read, so the printed seconds take in the encoder's work.
  core::eval({taps, context});
  say(encodedLine(encoding.seconds()));
  const at::Tensor referenceTaps = array(reference, "taps", "text.safetensors");
  const auto& layers = ideogram4::Ideogram4Text::tapLayers();
  // There is one tap more than tapLayers lists: the last index has no entry in that list and gets
  // the fixed label of the normalized output.
  for (size_t i = 0; i < layers.size() + 1; ++i) {
    const std::string label = i < layers.size() ? "layer " + std::to_string(layers[i]) : "layer 35 + norm";
    // A dump with fewer taps than ours gets an empty tensor here instead of an index past its end.
    // With 2 recorded taps, i = 2 is the first to be compared with nothing.
    const at::Tensor theirs = i < static_cast<size_t>(referenceTaps.size(0)) ? referenceTaps[i] : at::empty({0});
    H3Forward::report("tap " + std::to_string(i) + " (" + label + ")", taps[i], theirs);
  }
  H3Forward::report("context", context, array(reference, "context", "text.safetensors"));
}

// Runs one recorded DiT call on the dump's own inputs, so differences from earlier stages cannot
// leak in. Layer outputs are compared too when the dump holds them for this call; the final output
// is compared in either case.
void forward(const std::vector<std::string>& args) {
  const Flags flags(args);
  const Dump dump(flags.dump);
  const auto& calls = dump.list("calls");
  const int64_t n = callIndex(flags, calls.size());
  const std::string tag = tagOf(calls[n], n);
  const std::string callFile = numbered("call", n) + ".safetensors";
  const Arrays call = dump.file(callFile);
  // Any tag other than "cond" selects the unconditional model.
  const std::string key = tag == "cond" ? "unet" : "unet_uncond";
  const auto model = ImageParity::timedDiT<Ideogram4Transformer>(dump, flags.storage, flags.storage, key);

  // Finds the first call with the same tag. The search stops at n at the latest, since calls[n]
  // carries that tag.
  size_t first = 0;
  while (tagOf(calls[first], first) != tag) ++first;
  const std::string blocksFile = "blocks_" + tag + ".safetensors";
  // The blocks file is named by tag alone, so it is matched only to the tag's first call. With the
  // tags cond, uncond, cond, uncond, call 1 has first = 1 and reads its blocks, while call 2 has
  // first = 0 and goes without.
  const bool withBlocks = static_cast<int64_t>(first) == n && dump.has(blocksFile);
  const Arrays blocks = withBlocks ? dump.file(blocksFile) : Arrays{};
  // Without blocks this set is empty, so no layer is traced and the layer loops below do nothing.
  const std::set<int64_t> traced = tracedLayers(blocks);
  for (int64_t layer : traced) {
    // Checked before the model runs, so a dump that doesn't match the model fails early with the
    // file's name. Layers count from 0: a model of 34 layers takes 33 and refuses 34.
    if (layer >= model->layerCount()) {
      throw std::runtime_error(blocksFile + ": layer " + std::to_string(layer) + " is beyond the DiT's " +
                               std::to_string(model->layerCount()) + " layers");
    }
  }
  Ideogram4Transformer::Trace trace(traced);

  // Flattened first, so a scalar and a one-element array both yield their value.
  const float sigma = array(call, "timestep", callFile).to(at::kFloat).reshape({-1})[0].item<float>();
  const at::Tensor context = array(call, "context", callFile);
  const at::Tensor x = array(call, "x", callFile);
  // The context's row count is also where the traced rows change from text to image.
  const int64_t textRows = context.size(0);
  // Reset after loading, so that the peak printed below belongs to this call.
  core::memory::resetPeakMemory();
  const ImageRender::Timer running;
  const at::Tensor out = (*model)(x, sigma, context, &trace);
  core::eval(out);
  say("call " + std::to_string(n) + " (" + tag + ", sigma " + fixed(sigma, 6) + "): " + std::to_string(textRows) +
      " text + " + std::to_string(x.size(1) * x.size(2)) + " image rows, " + fixed(running.seconds(), 2) +
      "s, peak " + peakText());
  // Needs both sides: the dump may lack the array, and the trace may hold no input.
  if (blocks.count("layer00_in") && trace.input) rows("input", *trace.input, blocks.at("layer00_in"), textRows);
  // Layers are added below under the dump's own array names, so a saved file can be set against
  // the blocks file name by name.
  Arrays saved{{"out", out}};
  for (int64_t layer : traced) {
    // The number is padded to two digits, so layer 7 looks up "layer07_out".
    const std::string name = "layer" + numbered("", layer) + "_out";
    rows("layer " + numbered("", layer), trace.layers.at(layer), array(blocks, name, blocksFile), textRows);
    saved[name] = trace.layers.at(layer);
  }
  H3Forward::report("output", out, array(call, "out", callFile));
  if (auto path = flags.option("save")) saveArrays(*path, saved);
}

// Repeats the whole sampling loop with our own schedule, noise and guidance, and takes from the
// dump the run settings, the text context and the values to compare with. An early difference
// therefore carries on into the later steps.
void sample(const std::vector<std::string>& args) {
  const Flags flags(args);
  const Dump dump(flags.dump);
  const int64_t width = dump.integer("width"), height = dump.integer("height"), seed = dump.integer("seed");
  const std::string mode = dump.text("mode");
  const auto preset = ideogram4::Ideogram4Preset::named(mode);
  if (!preset) throw std::runtime_error("run.json \"mode\" " + mode + " is no Ideogram 4 preset");
  const std::vector<float> sigmas =
      ideogram4::Ideogram4Schedule::sigmas(preset->steps, width, height, preset->mu, preset->std);
  // This check only prints. Our sigmas drive the loop even when they differ from the recorded
  // ones.
  scheduleCheck(sigmas, dump.numbers("sigmas"));
  // What comes back is our noise for the seed, not the recorded array, which gives the shape and
  // the comparison.
  const at::Tensor noise = noiseCheck(seed, array(dump.file("noise.safetensors"), "noise", "noise.safetensors"));
  const auto cond = ImageParity::loadDiT<Ideogram4Transformer>(dump, flags.storage, "unet");
  const auto uncond = ImageParity::loadDiT<Ideogram4Transformer>(dump, flags.storage, "unet_uncond");
  const ideogram4::Ideogram4Sampler sampler(*cond, *uncond);
  const at::Tensor context = array(dump.file("text.safetensors"), "context", "text.safetensors");
  const Arrays steps = dump.file("steps.safetensors");
  // The recorded guidance scales, one per step. They are never passed to the sampler and serve
  // only for the note in the step line.
  std::vector<float> scales;
  for (const auto& entry : dump.list("steps_run")) {
    if (!entry.is_object() || !entry.contains("cfg") || !entry["cfg"].is_number()) {
      throw std::runtime_error("run.json \"steps_run\" entry without a number \"cfg\"");
    }
    scales.push_back(static_cast<float>(entry["cfg"].get<double>()));
  }
  core::memory::resetPeakMemory();
  const ImageRender::Timer sampling;
  // A leading batch axis is dropped by reshaping: [1, 128, 64, 64] becomes [128, 64, 64]. This
  // works only for a batch of one, as the element count must stay the same.
  const at::Tensor latent =
      sampler.sample(noise.reshape(noise.dim() == 4 ? noise.sizes().slice(1) : noise.sizes()), sigmas, context,
                     [&](const ideogram4::Ideogram4Sampler::Step& step) {
                       // Keeps the lookup below inside the list when our loop runs more steps than
                       // the dump recorded.
                       if (step.index >= static_cast<int64_t>(scales.size())) {
                         throw std::runtime_error("run.json \"steps_run\" has no step " + std::to_string(step.index));
                       }
                       const float r = scales[step.index];
                       const std::string note =
                           step.cfg == r ? "" : " (ComfyUI used " + support::formatFloat(r) + ")";
                       // The step index counts from 0 and the sigmas number one more than the
                       // steps, so 13 sigmas print as "step 1/12" to "step 12/12".
                       say("step " + std::to_string(step.index + 1) + "/" + std::to_string(sigmas.size() - 1) +
                           " sigma " + fixed(step.sigma, 6) + " cfg " + fixed(step.cfg, 0) + note);
                       stepCheck(step.index, step.x, step.denoised, steps);
                     });
  core::eval(latent);
  say(sampledLine(sampling.seconds()));
  H3Forward::report("final", latent, array(dump.file("final.safetensors"), "latent", "final.safetensors"));
  if (auto path = flags.option("save")) saveArrays(*path, {{"latent", latent}});
}

// Decodes one latent, possibly several times, and compares the last image. The decoder is built
// before the latent is read because its channel count decides which latents are accepted.
void decode(const std::vector<std::string>& args) {
  const Flags flags(args);
  const Dump dump(flags.dump);
  const std::string dtypeName = flags.option("vae-dtype").value_or("f16");
  const at::ScalarType dtype = dtypeName == "f32" ? at::kFloat : dtypeName == "bf16" ? at::kBFloat16 : at::kHalf;
  const flux2vae::Flux2VAEDecoder vae(core::Checkpoint(modelPath("vae", dump.text("vae"))), dtype);
  const at::Tensor unbatched = decodeLatent(flags, dump, vae.latentChannels());
  // Declared outside the loop so that the last run's image is left for the checks. The repeat
  // count is at least 1, so it is always filled.
  at::Tensor image;
  for (int64_t run = 0; run < repeatCount(flags); ++run) {
    // The peak counter and the timer start afresh in each run, so a slower first run can be told
    // from the later ones.
    core::memory::resetPeakMemory();
    const ImageRender::Timer decoding;
    image = vae.decode(unbatched);
    core::eval(image);
    say("decoded " + shapeText(image.sizes()) + " in " + fixed(decoding.seconds(), 2) + "s, peak " + peakText());
  }
  // Saved as float32 whatever type the decoder ran in, so files from different --vae-dtype runs
  // compare directly.
  if (auto path = flags.option("save")) saveArrays(*path, {{"image", image.to(at::kFloat)}});
  decodedChecks(flags, dump, image);
}

at::Tensor decodeLatent(const Flags& flags, const Dump& dump, int64_t channels) {
  const auto latentFile = flags.option("latent");
  const at::Tensor latent = latentFile
                                ? latentArray(readArrays(*latentFile), "latent", *latentFile)
                                : latentArray(dump.file("final.safetensors"), "latent", "final.safetensors");
  // Only the first entry of a batch is decoded.
  const at::Tensor unbatched = latent.dim() == 4 ? latent[0] : latent;
  // The rank is tested first, so size(0) is not asked of a tensor without axes. The message gives
  // the shape as read, batch axis included.
  if (unbatched.dim() != 3 || unbatched.size(0) != channels) {
    throw std::runtime_error("latent " + shapeText(latent.sizes()) + ": the VAE decodes [" +
                             std::to_string(channels) + ", h, w]");
  }
  return unbatched;
}

void decodedChecks(const Flags& flags, const Dump& dump, const at::Tensor& image) {
  const core::RGBImage rgb = core::RGBImage::fromFloatArray(image);
  // The recorded image belongs to the dump's own final latent, so with a latent from elsewhere
  // there is nothing to compare it with.
  if (!flags.option("latent")) {
    H3Forward::report("image (f32)", image, array(dump.file("decoded.safetensors"), "image", "decoded.safetensors"));
    pngBytesCheck(rgb, dump.path("image.png"));
  }
  if (auto out = flags.option("out")) {
    rgb.writePNG(*out);
    say("wrote " + *out);
  }
}

}  // namespace velmora::Ideogram4Parity

namespace velmora {

void runIdeogram4ParityText(const CommandArgs& args) { Ideogram4Parity::text(args); }
void runIdeogram4ParityForward(const CommandArgs& args) { Ideogram4Parity::forward(args); }
void runIdeogram4ParitySample(const CommandArgs& args) { Ideogram4Parity::sample(args); }
void runIdeogram4ParityDecode(const CommandArgs& args) { Ideogram4Parity::decode(args); }

}  // namespace velmora

namespace velmora {

namespace {

// Shared by the four Ideogram 4 help texts; the zimage one names its own folder.
const char* const kIdeogram4Dump = "tools/ideogram4_dump";

}  // namespace

// Like the help functions below, builds its text on the first call and returns the same object
// from then on, so callers may keep the reference.
const CommandHelp& ideogram4TextHelp() {
  static const CommandHelp help{
      "usage: velmora ideogram4-text --dump <dir> --prompt-file <f> [--storage int8|w8a8]\n"
      "The Ideogram 4 text encoder against tools/ideogram4_dump.",
      {SharedOptions::dump(kIdeogram4Dump), SharedOptions::promptFile(),
       SharedOptions::storage("resident|int8|packed|w8a8", "the text encoder", "int8")}};
  return help;
}

const CommandHelp& ideogram4ForwardHelp() {
  static const CommandHelp help{
      "usage: velmora ideogram4-forward --dump <dir> [--call N] [--storage int8|w8a8] [--save f]\n"
      "One Ideogram 4 DiT call against the dump.",
      {SharedOptions::dump(kIdeogram4Dump), SharedOptions::call(),
       SharedOptions::storage("resident|int8|packed|w8a8", "the DiT", "int8"),
       SharedOptions::save("the call's output and intermediates")}};
  return help;
}

const CommandHelp& ideogram4SampleHelp() {
  static const CommandHelp help{
      "usage: velmora ideogram4-sample --dump <dir> [--storage int8|w8a8] [--save f]\n"
      "The Ideogram 4 schedule, noise and sampling loop against the dump.",
      {SharedOptions::dump(kIdeogram4Dump), SharedOptions::storage("resident|int8|packed|w8a8", "the DiTs", "int8"),
       SharedOptions::save("the sampled latent (\"latent\")")}};
  return help;
}

const CommandHelp& ideogram4DecodeHelp() {
  static const CommandHelp help{
      "usage: velmora ideogram4-decode --dump <dir> [--latent f] [--out f.png] [--vae-dtype f16|bf16|f32]\n"
      "                                [--repeat N] [--save f]\n"
      "The Flux 2 VAE decode against the dump.",
      {SharedOptions::dump(kIdeogram4Dump), SharedOptions::latent(), SharedOptions::out(),
       SharedOptions::vaeDtype("f16|bf16|f32", "f16"), SharedOptions::repeat(),
       SharedOptions::save("the decoded image (\"image\", float32)")}};
  return help;
}

const CommandHelp& zimageDecodeHelp() {
  static const CommandHelp help{
      "usage: velmora zimage-decode --dump <dir> [--latent f] [--out f.png] [--vae-dtype f32|bf16|f16]\n"
      "                             [--repeat N] [--save f]\n"
      "The Flux 1 VAE decode against tools/zimage_dump.",
      {SharedOptions::dump("tools/zimage_dump"), SharedOptions::latent(), SharedOptions::out(),
       SharedOptions::vaeDtype("f32|bf16|f16", "f32"), SharedOptions::repeat(),
       SharedOptions::save("the decoded image (\"image\", float32)")}};
  return help;
}
}  // namespace velmora
