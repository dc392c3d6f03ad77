// moss-text and moss-forward against a reference dump, and the dispatch of the four stages.
#include "velmora/MOSSImage/MOSSParity.hpp"

#include <algorithm>
#include <filesystem>

#include "MOSSImage/MOSSSampler.hpp"
#include "MOSSImage/MOSSText.hpp"
#include "MOSSImage/MOSSTransformer.hpp"
#include "Support/AtomicFile.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Memory.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/ImageFamily/ImageParity.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/MOSSImage/MOSSParityCalls.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/Paths.hpp"
#include "velmora/Program/Resources.hpp"
#include "velmora/Program/SharedOptions.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::MOSSParity {
namespace {

using Ideogram4Parity::array;
using Ideogram4Parity::Arrays;
using Ideogram4Parity::callIndex;
using Ideogram4Parity::Dump;
using Ideogram4Parity::numbered;
using mossimage::MOSSTransformer;

}  // namespace

// The flat folder wins when both hold the name. The moss path is returned without a check, so a
// file missing from both places is noticed only when the caller opens it.
std::string unetPath(const std::string& name) {
  const std::string flat = Paths::models() + "/diffusion_models/" + name;
  std::error_code ec;
  // With the error_code overload a failed lookup reads as false instead of throwing, and the moss
  // path is tried.
  if (std::filesystem::is_regular_file(flat, ec)) return flat;
  return Paths::models() + "/diffusion_models/moss/" + name;
}

// Picks the stage by its word. The flags are parsed first, so bad options fail before the word
// itself is judged.
void run(const std::string& word, const std::vector<std::string>& args) {
  Flags flags(args);
  const bool ditStage = word == "moss-forward" || word == "moss-sample";
  // The raw arguments are searched because the parsed storage field does not tell a default from a
  // value the user typed. An explicit "--storage int8" therefore stays int8 for moss-forward and
  // moss-sample.
  if (ditStage && std::find(args.begin(), args.end(), "--storage") == args.end()) flags.storage = core::Int8Storage::w8a8;
  if (word == "moss-text") return text(flags);
  if (word == "moss-forward") return forward(flags);
  if (word == "moss-sample") return sample(flags);
  if (word == "moss-decode") return decode(flags);
  throw SmokeError(word + ": not implemented yet");
}

// Runs the prompt and then the negative through the encoder, checking token ids, embeddings, layer
// states and the final output in that order, so the first line that differs shows where the two
// programs part.
void text(const Flags& flags) {
  const auto promptFile = flags.option("prompt-file");
  if (!promptFile) throw SmokeError("--prompt-file <f> is required");
  const std::string prompt = support::readFile(*promptFile);
  const Dump dump(flags.dump);
  // The negative falls back to the dump's own text; the prompt has no such fallback and must come
  // from a file.
  const std::string negative = flags.option("negative") ? *flags.option("negative") : dump.text("negative");
  const Arrays reference = dump.file("text.safetensors");
  const std::string clip = dump.text("clip");
  const ImageRender::Timer loading;
  const mossimage::MOSSText encoder(Ideogram4Parity::modelPath("text_encoders", clip),
                                    Resources::path("qwen35_tokenizer"), flags.storage);
  const auto& model = encoder.model();
  say(ImageParity::encoderLine(model.layerCount(), loading.seconds(), flags.storage));
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"pos", prompt}, {"neg", negative}}) {
    // The model is fed the recorded ids, not the ones tokenized here. A tokenizer mismatch thus
    // shows in the ids lines alone and does not spoil the comparison of embeddings and outputs
    // below.
    const std::vector<int64_t> ids = Ideogram4Parity::tokenIds(array(reference, name + "_ids", "text.safetensors"));
    for (const auto& line : idsLines(name, encoder.tokenize(value), ids)) say(line);
    if (reference.count(name + "_embeds")) H3Forward::report(name + " embeds", model.embed(ids), reference.at(name + "_embeds"));
    qwen35::Qwen35Text::Trace trace;
    core::memory::resetPeakMemory();
    const ImageRender::Timer encoding;
    // Layer states are collected for "pos" alone; the "neg" pass gets a null trace and is judged
    // by its embeddings and output.
    const at::Tensor out = model(model.embed(ids), true, name == "pos" ? &trace : nullptr);
    core::Cancellation::check();
    core::eval(out);
    say("  " + Ideogram4Parity::encodedLine(encoding.seconds()));
    if (name == "pos") {
      for (int64_t j = 0; j < model.layerCount(); ++j) {
        // A layer is compared when both the dump and the trace hold it, so a dump with a few
        // recorded layers still works. The final context further down has no such test and is
        // expected in the dump.
        const std::string key = numbered("pos_layer", j);
        if (reference.count(key) && trace.layers.count(j)) {
          H3Forward::report(numbered("layer ", j), trace.layers.at(j), reference.at(key));
        }
      }
    }
    H3Forward::report(name + " output", out, array(reference, name + "_context", "text.safetensors"));
  }
}

// Repeats one recorded call row by row: each batch row is run through the DiT by itself with its
// own latent, sigma and context, then compared with the same row of the recorded output.
void forward(const Flags& flags) {
  const Dump dump(flags.dump);
  const std::vector<Call> calls = recordedCalls(dump);
  const int64_t n = callIndex(flags, calls.size());
  const Call& call = calls[static_cast<size_t>(n)];
  const std::string callFile = numbered("call", n) + ".safetensors";
  const Arrays recorded = dump.file(callFile);
  const ImageRender::Timer loading;
  const auto model = loadDiT(dump, flags.storage);
  say(Ideogram4Parity::loadedLine(dump.text("unet"), flags.storage, loading.seconds()));
  // Flattened so that row r finds its sigma at index r.
  const at::Tensor sigmas = array(recorded, "timestep", callFile).to(at::kFloat).reshape({-1});
  for (size_t r = 0; r < call.condOrUncond.size(); ++r) {
    const int64_t kind = call.condOrUncond[r];
    const std::string label = kind == 0 ? "pos" : "neg";
    const std::string blocksFile = "blocks_" + label + ".safetensors";
    // The block dumps belong to the first call that ran this kind alone. With calls [1, 0], [0],
    // [1], the "pos" blocks are compared at call 1 and the "neg" blocks at call 2; call 0 is
    // batched and is compared by its output only.
    const bool useBlocks = firstCallOnly(calls, kind) == n && dump.has(blocksFile);
    const Arrays blocks = useBlocks ? dump.file(blocksFile) : Arrays{};
    std::optional<MOSSTransformer::Trace> trace;
    // A trace is requested only when there are blocks to compare, otherwise the model gets a null
    // pointer.
    if (!blocks.empty()) trace.emplace();

    const at::Tensor x = array(recorded, "x", callFile)[static_cast<int64_t>(r)];
    const float sigma = sigmas[static_cast<int64_t>(r)].item<float>();
    const at::Tensor context = array(recorded, "context", callFile)[static_cast<int64_t>(r)];
    // One image row per latent position: a latent of 64 by 48 gives 3072 rows. The count is also
    // the split point between image and text in the layer states below.
    const int64_t imageRows = x.size(1) * x.size(2), textRows = context.size(0);
    std::set<int64_t> skip;
    // Skip-layer guidance touches the negative row only, so a positive row in the same batch still
    // runs every layer.
    if (label == "neg" && call.skipped22) skip.insert(mossimage::MOSSSampler::slgLayer);
    core::memory::resetPeakMemory();
    const ImageRender::Timer running;
    const at::Tensor out = (*model)(x, sigma, context, skip, trace ? &*trace : nullptr);
    core::eval(out);
    say("call " + std::to_string(n) + " " + label + " (sigma " + fixed(sigma, 6) +
        (skip.empty() ? "" : ", layer 22 skipped") + "): " + std::to_string(imageRows) + " image + " +
        std::to_string(textRows) + " text rows, " + fixed(running.seconds(), 2) + "s, peak " +
        Ideogram4Parity::peakText());
    if (trace) {
      if (blocks.count("text_embedder") && trace->text) {
        H3Forward::report("text embedder", *trace->text, blocks.at("text_embedder")[0]);
      }
      for (const auto& [b, state] : trace->layers) {
        const std::string key = numbered("layer", b);
        if (!blocks.count(key)) continue;
        // The recorded blocks carry a batch axis, and entry 0 is the whole batch because these
        // calls ran one row.
        const at::Tensor theirs = blocks.at(key)[0];
        const std::string name = numbered("layer ", b);
        // Image rows come first and text rows follow. They are reported apart so that an error
        // confined to one stream is not hidden by the other.
        H3Forward::report(name + " image", state.narrow(0, 0, imageRows), theirs.narrow(0, 0, imageRows));
        H3Forward::report(name + " text", state.narrow(0, imageRows, state.size(0) - imageRows),
                          theirs.narrow(0, imageRows, theirs.size(0) - imageRows));
      }
    }
    H3Forward::report(label + " output", out, array(recorded, "out", callFile)[static_cast<int64_t>(r)]);
  }
}

}  // namespace velmora::MOSSParity

namespace velmora {

// Splits the command line into the stage and its options: {"moss-forward", "--call", "2"} runs
// moss-forward with {"--call", "2"}. The empty check must come first, since front() and begin() +
// 1 need at least one element.
void runMOSSParity(const CommandArgs& wordThenArgs) {
  if (wordThenArgs.empty()) throw SmokeError("moss parity: no stage");
  MOSSParity::run(wordThenArgs.front(), {wordThenArgs.begin() + 1, wordThenArgs.end()});
}

}  // namespace velmora

namespace velmora {

namespace {

const char* const kMOSSDump = "tools/moss_dump";

}  // namespace

// Built on the first call and kept for the rest of the program, so the returned reference stays
// valid; the other help functions below work the same way.
const CommandHelp& mossTextHelp() {
  static const CommandHelp help{
      "usage: velmora moss-text --dump <dir> --prompt-file <f> [--negative <text>] [--storage int8|w8a8]\n"
      "The MOSS Image text encoder against tools/moss_dump.",
      {SharedOptions::dump(kMOSSDump), SharedOptions::promptFile(),
       {"--negative", "<text>", "the negative prompt; default the dump's run.json \"negative\""},
       SharedOptions::storage("resident|int8|packed|w8a8", "the text encoder", "int8")}};
  return help;
}

// The w8a8 default named here is set in MOSSParity::run, so the two must change together.
const CommandHelp& mossForwardHelp() {
  static const CommandHelp help{
      "usage: velmora moss-forward --dump <dir> [--call N] [--storage int8|w8a8]\n"
      "One MOSS Image DiT call against the dump.",
      {SharedOptions::dump(kMOSSDump), SharedOptions::call(),
       SharedOptions::storage("resident|int8|packed|w8a8", "the DiT", "w8a8")}};
  return help;
}

// Both switches are tested for presence, not value: "--teacher 0" turns teacher forcing on as
// well.
const CommandHelp& mossSampleHelp() {
  static const CommandHelp help{
      "usage: velmora moss-sample --dump <dir> [--storage int8|w8a8] [--replay-only 1] [--teacher 1] [--save f]\n"
      "The MOSS Image schedule, noise, skip-layer guidance and sampling loop against the dump.",
      {SharedOptions::dump(kMOSSDump), SharedOptions::storage("resident|int8|packed|w8a8", "the DiT", "w8a8"),
       {"--replay-only", "1", "(any value) stop after replaying the dump's own predictions, loading no DiT; default off"},
       {"--teacher", "1", "feed each step the dump's state (teacher forcing); default off"},
       SharedOptions::save("the sampled latent")}};
  return help;
}

// Timing two decodes separates the cost of the first run from that of a repeated one.
const CommandHelp& mossDecodeHelp() {
  static const CommandHelp help{
      "usage: velmora moss-decode --dump <dir> [--latent f] [--out f.png] [--vae-dtype f16|f32]\n"
      "The Flux 2 small VAE decode against the dump (decoded twice, both timed).",
      {SharedOptions::dump(kMOSSDump), SharedOptions::latent(), SharedOptions::out(),
       {"--vae-dtype", "f16|f32", "element type of the VAE's computation: f32 for float32, anything else "
                                  "float16; default f16"}}};
  return help;
}
}  // namespace velmora
