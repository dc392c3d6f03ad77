/*
 * Compares the stages of the PAN 2 pipeline, one at a time, with arrays stored in a dump folder
 * and prints the differences. run picks a command by its word; the comparing commands load the
 * model they need and feed it the dump's own inputs, not the result of an earlier stage, so an
 * error in one stage does not spread to the next. Inputs rejected here throw SmokeError, while
 * numeric differences are only printed. bench stands apart, as it times the transformer without a
 * dump. The functions at the end supply the commands' help.
 */
#include "velmora/PAN2/PAN2Parity.hpp"

#include <ATen/ATen.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "PAN2/PAN2Negative.hpp"
#include "PAN2/PAN2Sampler.hpp"
#include "PAN2/PAN2Text.hpp"
#include "PAN2/PAN2Transformer.hpp"
#include "PAN2/Wan22VAEDecoder.hpp"
#include "PAN2/Wan22VAEEncoder.hpp"
#include "Support/AtomicFile.hpp"
#include "Support/NumberText.hpp"
#include "Support/Utf8Text.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Eval.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/PAN2/PAN2Render.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/OptionNumbers.hpp"
#include "velmora/Program/Paths.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Program/Resources.hpp"
#include "velmora/Program/SharedOptions.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::PAN2Parity {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using H3Forward::report;
using Ideogram4Parity::array;
using Ideogram4Parity::Arrays;
using Ideogram4Parity::Dump;
using Ideogram4Parity::numbered;
using Ideogram4Parity::peakText;
using Ideogram4Parity::shapeText;

// The relative part must begin with a slash, because it is joined to the folder name as it stands.
std::string source(const std::string& relative) { return Paths::models() + "/src/pan2" + relative; }

// Flattens a tensor of any shape into 64-bit integers. The copy walks a raw pointer, so the data
// has to be contiguous first; an empty tensor gives an empty vector.
std::vector<int64_t> ints(const at::Tensor& t) {
  const at::Tensor flat = t.to(at::kLong).contiguous().reshape({-1});
  return {flat.data_ptr<int64_t>(), flat.data_ptr<int64_t>() + flat.numel()};
}

// Takes a scalar as well as a longer array, since the reshape turns both into one axis; only an
// empty tensor is refused.
int64_t firstInt(const at::Tensor& t, const std::string& name) {
  if (t.numel() == 0) throw SmokeError(name + " is empty");
  return t.reshape({-1})[0].item<int64_t>();
}

// The first entry along the batch axis.
at::Tensor first(const at::Tensor& t, const std::string& name) {
  // The dimension test comes first because size(0) is itself an error on a scalar. Indexing then
  // drops the batch axis, so [1, 48, T, h, w] becomes [48, T, h, w].
  if (t.dim() == 0 || t.size(0) == 0) throw SmokeError(name + " has no batch entry");
  return t[0];
}

// Integers such as 24 pass as well as fractions; a string such as "24" is refused instead of being
// converted.
double number(const Dump& dump, const std::string& key) {
  auto it = dump.run().find(key);
  if (it == dump.run().end() || !it->is_number()) throw SmokeError("run.json \"" + key + "\" is missing or not a number");
  return it->get<double>();
}

// A file the run description names: as given, else inside the dump folder.
std::string dumpFile(const Dump& dump, const std::string& name) {
  // The error_code overload makes a failed lookup count as not found instead of throwing. A
  // relative name is tried against the working directory before the dump folder, so a file of the
  // same name there wins.
  std::error_code ec;
  if (fs::path(name).is_absolute() || fs::exists(name, ec)) return name;
  return dump.path(name);
}

std::string trimmed(const std::string& text) {
  const char* space = " \t\n\r\v\f";
  // For "  a b\n" begin is 2 and the last kept index is 4, which gives the three characters "a b".
  // Text made only of white space has no such index and returns early as empty.
  const size_t begin = text.find_first_not_of(space);
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

// Compares only the entries both lists have, after narrowing the reference to float. With nothing
// to compare it returns infinity, so that an empty list cannot pass for a perfect match.
float maxDiff(const std::vector<float>& ours, const std::vector<double>& theirs) {
  const size_t n = std::min(ours.size(), theirs.size());
  if (n == 0) return std::numeric_limits<float>::infinity();
  float worst = 0;
  for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(ours[i] - static_cast<float>(theirs[i])));
  return worst;
}

// {1, 2, 3} against {1, 2} gives 2, the length of the shorter list. Equal lists give their full
// length, which is what textLabel prints when only the crop differs.
size_t firstDifference(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return i;
  return n;
}

// Checks one prompt in two separate parts: our tokenizer against the stored ids and crop, then the
// encoder's states. The encoder runs on the stored ids even after a mismatch, so a tokenizer
// difference cannot disturb the second comparison.
void textLabel(const pan2::PAN2Text& encoder, const Arrays& file, const std::string& label, const std::string& prompt) {
  const auto ours = encoder.tokenize(prompt);
  const std::vector<int64_t> refIds = ints(array(file, label + "_ids", "text.safetensors"));
  const int64_t refCrop = firstInt(array(file, label + "_crop", "text.safetensors"), label + "_crop");
  if (ours.ids == refIds && ours.crop == refCrop) {
    say(label + " ids: " + std::to_string(ours.ids.size()) + " tokens, crop " + std::to_string(ours.crop) + ", identical");
  } else {
    say(label + " ids: MISMATCH, ours " + std::to_string(ours.ids.size()) + " (crop " + std::to_string(ours.crop) +
        ") vs " + std::to_string(refIds.size()) + " (crop " + std::to_string(refCrop) + "), first difference at " +
        std::to_string(firstDifference(ours.ids, refIds)));
  }
  // Embeddings and layer states are compared for the positive prompt alone; the negative one is
  // judged by its final context.
  const bool pos = label == "pos";
  qwen35::Qwen35Text::Trace trace;
  if (pos && file.count("pos_embeds")) report("pos embeds", encoder.model().embed(refIds), file.at("pos_embeds"));
  const auto start = Clock::now();
  const at::Tensor context = encoder.encode(refIds, refCrop, pos ? &trace : nullptr);
  say("  encoded " + std::to_string(refIds.size()) + " tokens in " + fixed(secondsSince(start), 2) + "s, peak " + peakText());
  if (pos) {
    // Counts up from 0 and stops at the first layer missing from either the file or the trace, so
    // stored layers after a gap are not compared.
    for (int64_t i = 0;; ++i) {
      const std::string key = numbered("pos_layer", i);
      if (!file.count(key) || !trace.layers.count(i)) break;
      report(numbered("layer ", i), trace.layers.at(i), file.at(key));
    }
  }
  report(label + " context", context, array(file, label + "_context", "text.safetensors"));
}

}  // namespace

// The transformer and the text encoder default to folders, whereas the VAE defaults to a single
// file.
std::string unetPath(const Flags& f) { return f.option("unet").value_or(source("/transformer")); }
std::string textEncoderPath(const Flags& f) { return f.option("text-encoder").value_or(source("/text_encoder")); }
std::string vaePath(const Flags& f) {
  return f.option("vae").value_or(source("/vae/diffusion_pytorch_model.safetensors"));
}

std::unique_ptr<pan2::PAN2Transformer> loadDiT(const Flags& f) {
  const auto start = Clock::now();
  const std::string path = unetPath(f);
  // The storage flag decides how the weights are held, and the same value is printed in the line
  // below, so reports from different storages can be told apart.
  auto model = std::make_unique<pan2::PAN2Transformer>(core::Checkpoint(path), pan2::PAN2Transformer::Config{}, f.storage);
  say("loaded " + path + " (" + std::to_string(model->layerCount()) + " blocks, " +
      std::string(core::storageName(f.storage)) + ") in " + fixed(secondsSince(start), 1) + "s");
  return model;
}

void text(const Flags& f) {
  const Dump dump(f.dump);
  const std::string promptPath = dumpFile(dump, dump.text("prompt_file"));
  const std::string promptBytes = support::readFile(promptPath);
  if (!support::isValidUtf8(promptBytes)) throw SmokeError("cannot read " + promptPath + ": not UTF-8 text");
  const std::string prompt = trimmed(promptBytes);
  const std::string negative = dump.text("negative");
  const Arrays file = dump.file("text.safetensors");
  const auto start = Clock::now();
  const std::string path = textEncoderPath(f);
  const pan2::PAN2Text encoder(path, Resources::path("qwen35_tokenizer"), f.storage);
  say("loaded " + std::to_string(encoder.model().layerCount()) + "-layer encoder from " + path + " in " +
      fixed(secondsSince(start), 1) + "s");
  // Our default negative is built from the clip's frame count and rate, so both must come from the
  // same dump. A difference is only reported, because the comparison below uses the dump's text
  // either way.
  if (negative == pan2::PAN2Negative::prompt(dump.integer("frames"), number(dump, "fps")))
    say("default negative: identical");
  else
    say("negative: not the default (or ours differs)");
  textLabel(encoder, file, "pos", prompt);
  textLabel(encoder, file, "neg", negative);
}

// Runs the transformer once for each prompt on the same latent and timestep, and compares the
// outputs. Block states are optional in the dump; without them only the final outputs are
// compared.
void forward(const Flags& f) {
  const Dump dump(f.dump);
  const Arrays call = dump.file("call00.safetensors");
  const std::optional<Arrays> blocks =
      dump.has("blocks_pos.safetensors") ? std::optional<Arrays>(dump.file("blocks_pos.safetensors")) : std::nullopt;
  const auto model = loadDiT(f);
  at::Tensor x = array(call, "x", "call00.safetensors");
  // Five dimensions mean a leading batch axis, of which the first entry is kept; any other rank is
  // passed on unchanged.
  if (x.dim() == 5) x = first(x, "x");
  // The timestep may be stored as a scalar or as one value per batch entry; the first value serves
  // for both prompts.
  const float t = array(call, "timestep", "call00.safetensors").to(at::kFloat).reshape({-1})[0].item<float>();
  for (const std::string label : {"pos", "neg"}) {
    std::optional<pan2::PAN2Transformer::Trace> trace;
    // The stored block states belong to the positive prompt, so the negative run gets a null trace
    // and records nothing.
    if (label == "pos" && blocks) trace.emplace();
    const auto start = Clock::now();
    const at::Tensor context = model->context(array(call, label + "_context", "call00.safetensors"));
    const at::Tensor out = (*model)(x, t, context, std::nullopt, trace ? &*trace : nullptr);
    core::eval(out);
    say(label + " (t " + fixed(t, 3) + "): " + std::to_string(context.size(0)) + " text rows, " +
        fixed(secondsSince(start), 2) + "s, peak " + peakText());
    if (trace) {
      // The context given to the model is already the output of context(), which is why it is the
      // value compared with the stored refiner state.
      if (blocks->count("refiner")) report("refined context", context, blocks->at("refiner"));
      // Blocks are visited by the indexes the trace recorded, and a block absent from the file is
      // passed over, so a dump may hold just a few of them.
      for (const auto& [i, video] : trace->video) {
        const std::string stem = numbered("block", i);
        if (blocks->count(stem + "_video")) report(numbered("block ", i) + " video", video, blocks->at(stem + "_video"));
        if (blocks->count(stem + "_text"))
          report(numbered("block ", i) + " text", trace->text.at(i), blocks->at(stem + "_text"));
      }
    }
    const at::Tensor reference = array(call, label + "_out", "call00.safetensors");
    report(label + " output", out, reference);
  }
}

// Compares the schedule first, which needs no model, then runs the whole sampling loop from the
// stored noise, condition and contexts. Neither a seed nor the text encoder takes part, so they
// cannot cause a difference in the latents.
void sample(const Flags& f) {
  const Dump dump(f.dump);
  const int64_t steps = dump.integer("steps");
  const float shift = static_cast<float>(number(dump, "shift"));
  const float cfg = static_cast<float>(number(dump, "cfg"));
  const std::vector<double> sigmas = dump.numbers("sigmas"), timesteps = dump.numbers("timesteps");
  // Rejected before the schedule is built and before the transformer loads.
  if (steps < 1 || steps > pan2::PAN2Sampler::kMaxSteps)
    throw SmokeError("run.json \"steps\" is " + std::to_string(steps) + ": the render takes 1 to " +
                     std::to_string(pan2::PAN2Sampler::kMaxSteps) + " steps");
  const auto schedule = pan2::PAN2Sampler::schedule(steps, shift);
  // Both sigma counts are printed because maxDiff looks only at the entries the two lists share.
  say("sigmas: " + std::to_string(schedule.sigmas.size()) + " vs " + std::to_string(sigmas.size()) + ", max diff " +
      support::formatFloat(maxDiff(schedule.sigmas, sigmas)) + "; timesteps max diff " +
      support::formatFloat(maxDiff(schedule.timesteps, timesteps)));
  const auto model = loadDiT(f);
  const Arrays call = dump.file("call00.safetensors");
  const at::Tensor noise = first(array(dump.file("noise.safetensors"), "noise", "noise.safetensors"), "noise");
  const at::Tensor cond = first(array(dump.file("cond.safetensors"), "cond", "cond.safetensors"), "cond");
  const Arrays stepFile = dump.file("steps.safetensors");
  pan2::PAN2Sampler::Inputs in;
  in.noise = noise;
  in.condition = cond;
  // Channels from 48 on are the mask behind the 48 latent channels, so a 49-channel condition has
  // one. A positive value anywhere in it means that one frame is conditioned. The size test must
  // come first, since max() over an empty slice is an error.
  in.conditionFrames =
      cond.size(0) > 48 && cond.narrow(0, 48, cond.size(0) - 48).to(at::kFloat).max().item<float>() > 0 ? 1 : 0;
  in.positive = model->context(array(call, "pos_context", "call00.safetensors"));
  in.negative = model->context(array(call, "neg_context", "call00.safetensors"));
  in.cfg = cfg;
  in.shift = shift;
  in.steps = steps;
  const auto start = Clock::now();
  auto stepClock = start;
  // Called by the sampler for each step. The reports use the step index as it is, while the
  // progress line adds 1, so "step 0 x" belongs to "step 1/50".
  const at::Tensor latents = pan2::PAN2Sampler::sample(*model, in, [&](int64_t i, const at::Tensor& x, const at::Tensor& v) {
    if (stepFile.count(numbered("x", i))) report(numbered("step ", i) + " x", x, stepFile.at(numbered("x", i)));
    if (stepFile.count(numbered("v", i))) report(numbered("step ", i) + " v", v, stepFile.at(numbered("v", i)));
    say("  step " + std::to_string(i + 1) + "/" + std::to_string(steps) + " " + fixed(secondsSince(stepClock), 2) + "s");
    // Restarted after the reports, so the time spent on them counts towards the step they belong
    // to.
    stepClock = Clock::now();
  });
  core::eval(latents);
  say("sampled in " + fixed(secondsSince(start), 1) + "s, peak " + peakText());
  report("final latents", latents, first(array(dump.file("final.safetensors"), "latents", "final.safetensors"), "latents"));
}

void decode(const Flags& f) {
  const Dump dump(f.dump);
  // Only the exact text bfloat16 selects that type; an absent option leaves float32.
  const bool bf16 = f.option("dtype") == std::optional<std::string>("bfloat16");
  auto start = Clock::now();
  const pan2::Wan22VAEDecoder decoder(core::Checkpoint(vaePath(f)), bf16 ? at::kBFloat16 : at::kFloat);
  say(std::string("loaded VAE (") + (bf16 ? "bfloat16" : "float32") + ") in " + fixed(secondsSince(start), 1) + "s");
  // Decodes the stored final latents, not our own, so that sampling differences stay out of the
  // frame comparison.
  const at::Tensor latents =
      first(Ideogram4Parity::latentArray(dump.file("final.safetensors"), "latents", "final.safetensors"), "latents");
  const at::Tensor reference = array(dump.file("decoded.safetensors"), "frames", "decoded.safetensors");
  start = Clock::now();
  const at::Tensor frames = decoder.decode(latents);
  say("decoded " + std::to_string(frames.size(0)) + " frames " + std::to_string(frames.size(2)) + "x" +
      std::to_string(frames.size(1)) + " in " + fixed(secondsSince(start), 1) + "s, peak " + peakText());
  // The loop below indexes the reference by our frame count and the error is taken element by
  // element, so both need equal shapes. A mismatch is printed and ends the command without an
  // exception.
  if (frames.sizes() != reference.sizes()) {
    say("  shape mismatch " + shapeText(frames.sizes()) + " vs " + shapeText(reference.sizes()));
    return;
  }
  for (int64_t i = 0; i < frames.size(0); ++i) report("frame " + std::to_string(i), frames[i], reference[i]);
  // The peak value is taken as 1, so a mean squared error of 0.0001 gives 40 dB. The floor of
  // 1e-12 avoids a division by zero and makes identical frames read 120 dB.
  const double mse = (frames.to(at::kDouble) - reference.to(at::kDouble)).pow(2).mean().item<double>();
  say("PSNR " + fixed(10.0 * std::log10(1.0 / std::max(mse, 1e-12)), 1) + " dB");
}

// Checks two things apart: how the first frame is drawn from the image, and how the VAE encodes
// it.
void encode(const Flags& f) {
  const Dump dump(f.dump);
  const int64_t width = dump.integer("width"), height = dump.integer("height");
  const std::string image = dumpFile(dump, dump.text("image"));
  const Arrays file = dump.file("encode.safetensors");
  at::Tensor pixels = array(file, "pixels", "encode.safetensors");
  if (pixels.dim() == 4) pixels = first(pixels, "pixels");
  // The frame is drawn at the dump's size, which its pixels must have.
  if (pixels.dim() != 3 || pixels.size(1) != height || pixels.size(2) != width)
    throw SmokeError("run.json \"width\", \"height\" " + std::to_string(width) + "x" + std::to_string(height) +
                     " is not the size of encode.safetensors \"pixels\" " + shapeText(pixels.sizes()));
  // Moves the channels last, from [3, 704, 1248] to [704, 1248, 3], the layout in which the drawn
  // frame is compared and the encoder takes its input.
  const at::Tensor reordered = pixels.permute({1, 2, 0}).contiguous();
  report("pixels", PAN2Render::firstFrame(image, width, height), reordered);
  const pan2::Wan22VAEEncoder encoder(core::Checkpoint(vaePath(f)), at::kFloat);
  // The encoder gets the stored pixels, not the frame drawn above, so a scaling difference shows
  // in the first report only.
  report("latents", encoder.encode(reordered), first(array(file, "latents", "encode.safetensors"), "latents"));
}

void bench(const Flags& f) {
  // An absent option gives the fallback, 0 is accepted, and a negative number is refused with the
  // option's name in the message.
  const auto count = [&](const std::string& name, int64_t fallback) {
    const auto value = f.option(name);
    if (!value) return fallback;
    const int64_t count = OptionNumbers::integer("--" + name, *value);
    if (count < 0) throw SmokeError("--" + name + " " + *value + ": a count of 0 or more");
    return count;
  };
  // The default of 52338 equals the video tokens of a render at its default size: 61 latent frames
  // times 704 / 32 = 22 rows times 1248 / 32 = 39 columns. Both counts are read before the model
  // loads, so a bad one fails quickly.
  const int64_t tokens = count("tokens", 52338), textTokens = count("text", 950);
  const auto model = loadDiT(f);
  pan2::PAN2Transformer::bench(*model, tokens, textTokens, say);
}

// The flags are parsed before the word is looked at, so a parsing error is reported ahead of an
// unknown command.
void run(const std::string& word, const std::vector<std::string>& args) {
  const Flags flags(args);
  if (word == "pan2-text") text(flags);
  else if (word == "pan2-forward") forward(flags);
  else if (word == "pan2-sample") sample(flags);
  else if (word == "pan2-decode") decode(flags);
  else if (word == "pan2-encode") encode(flags);
  else if (word == "pan2-bench") bench(flags);
  else throw SmokeError(word + ": not implemented yet");
}

}  // namespace velmora::PAN2Parity

namespace velmora {
// The list must begin with the command word; what follows it becomes the options.
void runPAN2Parity(const CommandArgs& wordThenArgs) {
  PAN2Parity::run(wordThenArgs.at(0), CommandArgs(wordThenArgs.begin() + 1, wordThenArgs.end()));
}
}  // namespace velmora

namespace velmora {

namespace {

const char* const kPAN2Dump = "tools/pan2_dump (diffusers)";

OptionHelp pan2Unet() {
  return {"--unet", "<path>", "the transformer (a file or a folder of shards); default src/pan2/transformer under "
                              "the models root"};
}

OptionHelp pan2TextEncoder() {
  return {"--text-encoder", "<path>", "the text encoder; default src/pan2/text_encoder under the models root"};
}

OptionHelp pan2VAE() {
  return {"--vae", "<path>", "the Wan 2.2 VAE; default src/pan2/vae/diffusion_pytorch_model.safetensors under "
                             "the models root"};
}

// The last argument is the default named in the help, so it has to agree with the one the flags
// apply.
OptionHelp pan2Storage() { return SharedOptions::storage("resident|int8|packed|w8a8", "the model", "int8"); }

}  // namespace

// The help object is built on the first call and lives until the program ends, so callers may keep
// the reference. The other help functions here work the same way.
const CommandHelp& pan2TextHelp() {
  static const CommandHelp help{"usage: velmora pan2-text --dump <dir> [--text-encoder <path>] [--storage s]\n"
                                "The PAN 2 text encoder against tools/pan2_dump.",
                                {SharedOptions::dump(kPAN2Dump), pan2TextEncoder(), pan2Storage()}};
  return help;
}

const CommandHelp& pan2ForwardHelp() {
  static const CommandHelp help{"usage: velmora pan2-forward --dump <dir> [--unet <path>] [--storage s]\n"
                                "One PAN 2 transformer call (call00) against the dump.",
                                {SharedOptions::dump(kPAN2Dump), pan2Unet(), pan2Storage()}};
  return help;
}

const CommandHelp& pan2SampleHelp() {
  static const CommandHelp help{"usage: velmora pan2-sample --dump <dir> [--unet <path>] [--storage s]\n"
                                "The PAN 2 schedule, noise and sampling loop against the dump.",
                                {SharedOptions::dump(kPAN2Dump), pan2Unet(), pan2Storage()}};
  return help;
}

// The decoder takes an element type where the transformer commands take a storage, hence --dtype
// in place of --storage.
const CommandHelp& pan2DecodeHelp() {
  static const CommandHelp help{
      "usage: velmora pan2-decode --dump <dir> [--vae <path>] [--dtype bfloat16|float32]\n"
      "The Wan 2.2 VAE decode against the dump.",
      {SharedOptions::dump(kPAN2Dump), pan2VAE(),
       {"--dtype", "bfloat16|float32", "element type of the decoder's computation; default float32"}}};
  return help;
}

// There is no --dtype here because encode() fixes the encoder to float32.
const CommandHelp& pan2EncodeHelp() {
  static const CommandHelp help{"usage: velmora pan2-encode --dump <dir> [--vae <path>]\n"
                                "The first frame's Wan 2.2 VAE encode against the dump.",
                                {SharedOptions::dump(kPAN2Dump), pan2VAE()}};
  return help;
}

const CommandHelp& pan2BenchHelp() {
  // The defaults 52338 and 950 are repeated from bench() as plain text, so a change there must be
  // made here too.
  static const CommandHelp help{
      "usage: velmora pan2-bench [--unet <path>] [--storage s] [--tokens 52338] [--text 950]\n"
      "Times the PAN 2 transformer on zeros; reads no dump.",
      {pan2Unet(), pan2Storage(),
       {"--tokens", "N", "video tokens of the timed call; default 52338"},
       {"--text", "N", "text tokens of the timed call; default 950"}}};
  return help;
}
}  // namespace velmora
