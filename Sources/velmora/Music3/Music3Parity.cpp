/*
 * Checks the Music 3 stages against arrays recorded in a dump directory: tokens and embeddings,
 * the code model, single DiT calls, the sampling loop and the audio decode. run picks the stage
 * from the command's word; the stage opens the dump, runs its model on recorded inputs and prints
 * how its results compare. Because a stage starts from the dump and not from the stage before it,
 * a difference can be placed. Differing values are printed and the run goes on, while unusable
 * settings or shapes throw SmokeError.
 */
#include "velmora/Music3/Music3Parity.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "MiniMaxMusic/Music3DAV.hpp"
#include "MiniMaxMusic/Music3DiT.hpp"
#include "MiniMaxMusic/Music3Prompt.hpp"
#include "MiniMaxMusic/Music3Sampler.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/BPETokenizer.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Compute/Int8Kernels.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Int8Linear.hpp"
#include "VelmoraCore/TorchCUDAGenerator.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/OptionNumbers.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Program/SharedOptions.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::Music3Parity {
namespace {

using Clock = std::chrono::steady_clock;
using Ideogram4Parity::array;
using Ideogram4Parity::Arrays;
using Ideogram4Parity::numbered;
using H3Forward::report;
using music3::Music3AR;

// Flattens any shape into a vector in row order. The view and the pointer range both need
// contiguous memory, and the tensor has to be on the CPU because its data is read directly.
std::vector<int64_t> ints(const at::Tensor& t) {
  at::Tensor flat = t.to(at::kLong).contiguous().view({-1});
  return {flat.data_ptr<int64_t>(), flat.data_ptr<int64_t>() + flat.numel()};
}

// Works like ints; half-precision input is widened to float first, so its values are unchanged.
std::vector<float> floats(const at::Tensor& t) {
  at::Tensor flat = t.to(at::kFloat).contiguous().view({-1});
  return {flat.data_ptr<float>(), flat.data_ptr<float>() + flat.numel()};
}

template <typename T, typename F>
std::string firstFour(const std::vector<T>& v, F text) {
  // For offsets 0, 32, 64, 96, 128 this gives "[0, 32, 64, 96]"; an empty vector gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < v.size() && i < 4; ++i) out += (i ? ", " : "") + text(v[i]);
  return out + "]";
}

// Returns the position of the first integer 0, the mark of the conditional row: [1, 0] gives 1. A
// value that is not an array ends in the same error as one without a 0.
int64_t conditionalRow(const nlohmann::json& rows) {
  if (rows.is_array()) {
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].is_number_integer() && rows[i].get<int64_t>() == 0) return static_cast<int64_t>(i);
  }
  throw SmokeError("cond_or_uncond has no conditional row (no 0)");
}

uint64_t seedOf(const Dump& dump) {
  const int64_t seed = dump.integer("seed");
  // Tested while still signed, since the cast would turn -1 into the largest 64-bit seed without a
  // word.
  if (seed < 0) throw SmokeError("run.json \"seed\" is negative");
  return static_cast<uint64_t>(seed);
}

// Drops the first axis by picking entry i, with an error that names the array. Only the upper
// bound is tested, so i must not be negative: select would count it from the end.
at::Tensor row(const at::Tensor& t, int64_t i, const std::string& what) {
  if (t.dim() == 0 || i >= t.size(0)) throw SmokeError(what + " has no row " + std::to_string(i));
  return t.select(0, i);
}

}  // namespace

std::string modelPath(const Dump& dump, const std::string& key, const std::string& folder) {
  return Ideogram4Parity::modelPath(folder, dump.text(key));
}

// Builds the generation settings from run.json. ar uses all of them, while text needs just the
// seed.
Music3AR::Settings settings(const Dump& dump) {
  Music3AR::Settings s;
  s.seed = seedOf(dump);
  auto duration = dump.run().find("duration");
  if (duration == dump.run().end() || !duration->is_number()) throw SmokeError("run.json \"duration\" is not a number");
  // There are 25 frames to a unit of duration, and under the default rounding mode a half goes to
  // the even neighbour: 10.5 gives 262.5 and so 262.
  const double frames = std::nearbyint(duration->get<double>() * 25.0);
  // Converting a double outside the int64 range is undefined, so NaN, infinities and anything from
  // 9.2e18 up, just under 2^63, are refused before the cast.
  if (!std::isfinite(frames) || std::fabs(frames) >= 9.2e18) throw SmokeError("run.json \"duration\" is out of range");
  // A duration of 0 or below still asks for one frame, and a long one is cut to the model's limit.
  s.maxFrames = std::clamp<int64_t>(static_cast<int64_t>(frames), 1, Music3AR::maxFrames);
  auto cfg = dump.run().find("cfg");
  if (cfg == dump.run().end() || !cfg->is_number()) throw SmokeError("run.json \"cfg\" is not a number");
  s.cfg = static_cast<float>(cfg->get<double>());
  s.topK = dump.integer("top_k");
  return s;
}

// Runs the DiT's conditioning step on one row of the recorded context. Callers pass the position
// that conditionalRow found, so the context's rows must be in the order of cond_or_uncond.
at::Tensor condition(const music3::Music3DiT& dit, const Dump& dump, int64_t index) {
  at::Tensor context = array(dump.file("context.safetensors"), "context", "context.safetensors");
  return dit.condition(row(context, index, "context.safetensors"));
}

// Signal-to-noise ratio in dB, with b as the reference: ten times the log of b's energy over the
// energy of the difference. Swapping the arguments changes the result.
float snr(const at::Tensor& a, const at::Tensor& b) {
  at::Tensor x = a.to(at::kFloat).reshape({-1}), y = b.to(at::kFloat).reshape({-1});
  float noise = (x - y).pow(2).sum().item<float>();
  const float signal = y.pow(2).sum().item<float>();
  // The floor avoids a division by zero for identical inputs: a signal energy of 1 then gives 300
  // dB. An all-zero reference gives minus infinity.
  noise = std::max(noise, 1e-30f);
  return 10.0f * std::log10(signal / noise);
}

void text(const std::string& directory) {
  Dump dump(directory);
  Arrays textFile = dump.file("text.safetensors");
  Arrays arFile = dump.file("ar.safetensors");
  core::Checkpoint ck(modelPath(dump, "clip", "text_encoders"));
  auto tokenizer = music3::Music3Prompt::tokenizer(ck);
  std::vector<int64_t> ours = tokenizer->encode(music3::Music3Prompt::build(dump.text("caption"), dump.text("lyrics")));
  std::vector<int64_t> theirs = ints(array(textFile, "ids", "text.safetensors").to(at::kInt));
  if (ours == theirs) {
    say("ids: " + std::to_string(ours.size()) + " tokens, identical");
  } else {
    // k stops at the first differing position, or at the shorter length when one list is a prefix
    // of the other: 12 ids against the same first 10 report position 10.
    size_t k = 0;
    while (k < ours.size() && k < theirs.size() && ours[k] == theirs[k]) ++k;
    say("ids: MISMATCH, ours " + std::to_string(ours.size()) + " vs " + std::to_string(theirs.size()) +
        ", first difference at " + std::to_string(k));
  }
  // The recorded ids are used from here on, so a tokenizer mismatch does not carry over into the
  // embedding comparison.
  auto [cond, uncond] = Music3AR::promptPair(theirs);
  at::Tensor table = ck.tensor("model.embed_tokens_prefill.weight");
  // Tested ahead of the lookup so that the error names the id and the table.
  for (int64_t id : theirs) {
    if (id < 0 || id >= table.size(0))
      throw SmokeError("id " + std::to_string(id) + " is beyond the rows of model.embed_tokens_prefill.weight");
  }
  at::Tensor embeds = at::stack({table.index_select(0, at::tensor(cond, at::kLong)),
                                 table.index_select(0, at::tensor(uncond, at::kLong))});
  // The recorded embeddings are optional; without them the comparison is left out and the other
  // checks still run.
  if (textFile.count("embeds")) report("prefill embeddings (cond, uncond)", embeds, textFile.at("embeds"));
  say("derived seed " + std::to_string(Music3AR::deriveSeed(settings(dump).seed, {"ar"})));
  std::vector<int64_t> offsets = ints(array(arFile, "offsets", "ar.safetensors"));
  std::vector<int64_t> expected(offsets.size());
  // The generator is expected to advance by 32 per frame from zero: three frames give 0, 32, 64.
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = 32 * static_cast<int64_t>(i);
  auto number = [](int64_t v) { return std::to_string(v); };
  if (offsets == expected) {
    say("generator offsets: " + std::to_string(offsets.size()) + " frames, 32 per frame, identical");
  } else {
    say("generator offsets: MISMATCH " + firstFour(offsets, number) + " vs " + firstFour(expected, number));
  }
}

// Replays one recorded DiT call row by row. For call 0 it first runs the transformer on the
// recorded window and compares inner layers, which helps to place a difference seen in the full
// output.
void forward(const Flags& flags) {
  Dump dump(flags.dump);
  const nlohmann::json& calls = dump.list("calls");
  int64_t n = 0;
  if (auto call = flags.option("call")) n = OptionNumbers::integer("--call", *call);
  if (n < 0 || n >= static_cast<int64_t>(calls.size())) throw SmokeError("run.json has no call " + std::to_string(n));
  // A call without cond_or_uncond gives null here, which conditionalRow then refuses.
  const nlohmann::json rows = calls[n].value("cond_or_uncond", nlohmann::json());
  const std::string callFile = numbered("call", n) + ".safetensors";
  Arrays call = dump.file(callFile);
  auto clock = Clock::now();
  music3::Music3DiT dit(modelPath(dump, "unet", "diffusion_models"), flags.storage);
  say("loaded the DiT in " + fixed(secondsSince(clock), 1) + "s (" + std::string(core::storageName(flags.storage)) + ")");
  at::Tensor c = condition(dit, dump, conditionalRow(rows));
  at::Tensor x = array(call, "x", callFile), out = array(call, "out", callFile);
  std::vector<float> timesteps = floats(array(call, "timestep", callFile));
  if (timesteps.empty()) throw SmokeError(callFile + " has no timestep");
  // The recorded blocks belong to the first call, so other calls skip this part.
  if (n == 0) {
    Arrays blocks = dump.file("blocks.safetensors");
    music3::Music3DiT::Trace trace;
    auto first = [&](const std::string& name) {
      // Takes row 0, converts it to half and puts a batch axis of one back, because row removed
      // it.
      return row(array(blocks, name, "blocks.safetensors"), 0, name).to(at::kHalf).unsqueeze(0);
    };
    at::Tensor e = dit.timestepEmbedding(at::full({1}, timesteps[0], at::kFloat));
    at::Tensor y = dit.transformer(first("window0_x"), first("window0_condition"), e, &trace);
    core::eval(y);
    // A sample of the layers; one that is absent from the dump or from the trace is passed over
    // without a message.
    for (int64_t l : {0, 1, 5, 11, 17, 23, 29, 35}) {
      auto it = blocks.find(numbered("layer", l));
      if (it != blocks.end() && trace.layers.count(l))
        report("window 0 (row 0) " + numbered("layer ", l), trace.layers.at(l), it->second);
    }
    report("window 0 (row 0) output", y, array(blocks, "window0_out", "blocks.safetensors"));
  }
  for (size_t j = 0; j < rows.size(); ++j) {
    const int64_t i = static_cast<int64_t>(j);
    auto rowClock = Clock::now();
    // The rows of a call carry their own timesteps, so the list has to be as long as
    // cond_or_uncond.
    if (j >= timesteps.size()) throw SmokeError(callFile + " has no timestep " + std::to_string(j));
    const bool positive = rows[j].is_number_integer() && rows[j].get<int64_t>() == 0;
    const float sigma = timesteps[j];
    // The conditional row gets the conditioning tensor and any other row gets none, which selects
    // the unconditional pass.
    at::Tensor v = dit(row(x, i, callFile + " x").to(at::kHalf), sigma, positive ? std::optional<at::Tensor>(c) : std::nullopt);
    // Evaluated before the row's time is read, so the printed seconds include the pass.
    core::eval(v);
    const std::string kind = positive ? "positive" : "negative";
    say("  " + kind + " row in " + fixed(secondsSince(rowClock), 2) + "s");
    report("call " + std::to_string(n) + " " + kind + " output (t " + support::formatFloat(sigma) + ")", v,
           row(out, i, callFile + " out"));
  }
}

// Rebuilds the schedule and the noise from run.json, compares both with the dump, then runs the
// whole sampling loop and compares it step by step. The cheap checks come before the DiT is
// loaded.
void sample(const Flags& flags) {
  Dump dump(flags.dump);
  Arrays noiseFile = dump.file("noise.safetensors");
  Arrays steps = dump.file("steps.safetensors");
  const int64_t stepCount = dump.integer("steps");
  if (stepCount < 1 || stepCount > music3::Music3Sampler::kMaxSteps)
    throw SmokeError("run.json \"steps\" is " + std::to_string(stepCount) + ": the render takes 1 to " +
                     std::to_string(music3::Music3Sampler::kMaxSteps) + " steps");
  std::vector<float> sigmas = music3::Music3Sampler::sigmas(stepCount);
  std::vector<float> reference = floats(array(noiseFile, "sigmas", "noise.safetensors"));
  auto number = [](float v) { return support::formatFloat(v); };
  // The floats are compared for exact equality, so a difference in the last bit is printed as a
  // mismatch.
  if (reference == sigmas) say("sigmas: " + std::to_string(sigmas.size()) + ", identical");
  else say("sigmas: MISMATCH " + firstFour(sigmas, number) + " vs " + firstFour(reference, number));
  const nlohmann::json& shape = dump.list("latent_shape");
  if (shape.size() < 3 || !shape[2].is_number_integer()) throw SmokeError("run.json \"latent_shape\" needs three integers");
  // The noise is drawn at the dump's length: no longer than the longest song's latents.
  const int64_t longest = music3::Music3DiT::latentLength(Music3AR::maxFrames);
  // An unsigned value above INT64_MAX would wrap when read as int64. It is mapped to -1 instead,
  // so the range test refuses it, and the message still prints the number as it stands in the
  // file.
  const bool huge = shape[2].is_number_unsigned() && shape[2].get<uint64_t>() > INT64_MAX;
  const int64_t length = huge ? -1 : shape[2].get<int64_t>();
  if (length < 1 || length > longest)
    throw SmokeError("run.json \"latent_shape\" length " + shape[2].dump() + ": a song's latents are 1 to " +
                     std::to_string(longest) + " long");
  at::Tensor noise = music3::Music3Sampler::noise(seedOf(dump), length);
  report("noise", noise, row(array(noiseFile, "noise", "noise.safetensors"), 0, "noise"));
  music3::Music3DiT dit(modelPath(dump, "unet", "diffusion_models"), flags.storage);
  const nlohmann::json& calls = dump.list("calls");
  if (calls.empty()) throw SmokeError("run.json \"calls\" is empty");
  // The conditioning is computed once, from the row that the first call marks as conditional, and
  // is reused in all steps.
  at::Tensor c = condition(dit, dump, conditionalRow(calls[0].value("cond_or_uncond", nlohmann::json())));
  auto cfg = dump.run().find("cfg");
  if (cfg == dump.run().end() || !cfg->is_number()) throw SmokeError("run.json \"cfg\" is not a number");
  const float scale = static_cast<float>(cfg->get<double>());
  // Teacher forcing needs the exact value "1"; an absent flag or another value leaves it off.
  const bool teacher = flags.option("teacher") == std::optional<std::string>("1");
  auto clock = Clock::now();
  // Euler calls this at each step for the denoised estimate. Without teacher forcing the state is
  // compared and used, so differences add up over the steps; with it the recorded state replaces
  // the input, so a step's difference is its own.
  at::Tensor latent = music3::Music3Sampler::euler(noise, sigmas, [&](const at::Tensor& state, float sigma, int64_t k) {
    at::Tensor x = state;
    at::Tensor theirs = row(array(steps, numbered("x", k), "steps.safetensors"), 0, numbered("x", k));
    // This rebinds the local handle and leaves the loop's own state untouched. Even with teacher
    // forcing, the final latent below is therefore the one that the loop carried forward.
    if (teacher) x = theirs.to(at::kFloat);
    else report(numbered("step ", k) + " x", x, theirs);
    at::Tensor d = music3::Music3Sampler::guided(dit, x, sigma, c, scale);
    report(numbered("step ", k) + " denoised (σ " + fixed(sigma, 3) + ")", d,
           row(array(steps, numbered("denoised", k), "steps.safetensors"), 0, numbered("denoised", k)));
    return d;
  });
  // There is one more sigma than there are steps. The time covers the comparisons made in the
  // callback as well as the model.
  say("sampled " + std::to_string(sigmas.size() - 1) + " steps in " + fixed(secondsSince(clock), 1) + "s");
  report("final latent", latent, row(array(dump.file("final.safetensors"), "latent", "final.safetensors"), 0, "latent"));
}

// Decodes the recorded final latent, so differences from sampling do not enter. The wave is
// compared before and after normalization, which separates a decoder difference from one in the
// normalization.
void decode(const std::string& directory) {
  Dump dump(directory);
  at::Tensor latent =
      row(Ideogram4Parity::latentArray(dump.file("final.safetensors"), "latent", "final.safetensors"), 0, "latent");
  Arrays decoded = dump.file("decoded.safetensors");
  music3::Music3DAV dav(modelPath(dump, "vae", "vae"));
  auto clock = Clock::now();
  at::Tensor wave = dav.decodeTiled(latent, 1536, 64);
  // Evaluated before the time and the peak are read for the line below.
  core::eval(wave);
  say("decoded " + std::to_string(wave.size(1)) + " samples in " + fixed(secondsSince(clock), 1) + "s, peak " +
      Ideogram4Parity::peakText());
  at::Tensor raw = row(array(decoded, "raw", "decoded.safetensors"), 0, "raw");
  report("raw decode", wave, raw);
  say("  raw SNR " + fixed(snr(wave, raw), 1) + " dB");
  at::Tensor normalized = music3::Music3DAV::normalize(wave);
  at::Tensor reference = row(array(decoded, "waveform", "decoded.safetensors"), 0, "waveform");
  report("waveform", normalized, reference);
  say("  waveform SNR " + fixed(snr(normalized, reference), 1) + " dB");
}

namespace {

// The reference codes of a song. Both vectors hold one entry per frame and share the frame index;
// c0 sets the number of frames.
struct ReferenceFrames {
  std::vector<int64_t> c0;
  std::vector<std::vector<int64_t>> codes;  // eight per frame
};

ReferenceFrames referenceFrames(const Arrays& arFile) {
  ReferenceFrames r;
  r.c0 = ints(array(arFile, "c0", "ar.safetensors"));
  at::Tensor codes = array(arFile, "codes", "ar.safetensors");
  if (codes.dim() < 2) throw SmokeError("ar.safetensors \"codes\" needs a second axis");
  // Takes entry 0 of the second axis and flattens the rest, leaving the codes frame after frame.
  std::vector<int64_t> flat = ints(codes.select(1, 0).to(at::kInt));
  if (flat.size() < 8 * r.c0.size()) throw SmokeError("ar.safetensors \"codes\" has fewer than 8 codes for a frame");
  // Frame 2 takes positions 16 to 23. The length test above keeps these ranges inside the array;
  // surplus codes at the end are ignored.
  for (size_t j = 0; j < r.c0.size(); ++j) r.codes.emplace_back(flat.begin() + 8 * j, flat.begin() + 8 * j + 8);
  return r;
}

// Spreads the total over the frames: 1.8 seconds for 90 frames prints 20.00 ms/frame.
void benchLine(const std::string& label, double seconds, int64_t frames) {
  say("  " + label + ": " + fixed(1000.0 * seconds / static_cast<double>(frames), 2) + " ms/frame");
}

// Returns the seconds that body takes. A body that runs tensors calls core::eval itself, so that
// the work falls inside the measured span.
template <typename F>
double timed(F body) {
  auto t0 = Clock::now();
  body();
  return secondsSince(t0);
}

// Runs the prompt through the code model once and compares selected layers and the last hidden
// state. The cache gets one position more than the prompt has ids.
void prefillCheck(const Music3AR& model, const std::vector<int64_t>& ids, const Arrays& textFile) {
  Music3AR::Trace trace;
  auto cache = model.makeCache(static_cast<int64_t>(ids.size()) + 1);
  at::Tensor last = model.prefill(ids, cache, &trace);
  core::eval(last);
  const int64_t layers = model.layerCount();
  for (int64_t i = 0; i < layers; ++i) {
    // Shows the first three layers, then every sixth, and the last: with 36 layers these are 0, 1,
    // 2, 5, 11, 17, 23, 29 and 35.
    const bool shown = i < 3 || i % 6 == 5 || i == layers - 1;
    auto it = textFile.find(numbered("layer", i));
    if (shown && it != textFile.end() && trace.layers.count(i))
      report(numbered("prefill layer ", i), trace.layers.at(i), it->second);
  }
  report("prefill last hidden (normed)", last, array(textFile, "last_hidden", "text.safetensors"));
}

// Compares the hidden state that each frame was sampled from. A few frames get a full report, and
// all of them count towards the worst cosine, so a bad frame between the reported ones still shows
// up.
void hiddenCheck(const Music3AR::Output& out, const at::Tensor& hidden, int64_t c) {
  const int64_t recorded = static_cast<int64_t>(out.sampledFrom.size());
  // Both loops index hidden by our frame number, so the reference must have at least as many
  // frames.
  if (recorded > hidden.size(0)) throw SmokeError("more sampled frames than reference frames");
  // With c = 250 the last two are 125 and 249. Frames that a short song lacks are skipped, and a
  // very short one may report the same frame twice.
  for (int64_t f : {int64_t(0), int64_t(1), int64_t(10), int64_t(100), c / 2, c - 1}) {
    if (f >= 0 && f < recorded) report("frame " + std::to_string(f) + " sampling hidden", out.sampledFrom[f], hidden[f]);
  }
  // Starts at the largest possible cosine, so a run without frames prints 1.
  float worst = 1.0f;
  for (int64_t f = 0; f < recorded; ++f) {
    at::Tensor a = out.sampledFrom[f].to(at::kFloat).reshape({-1}), b = hidden[f].to(at::kFloat).reshape({-1});
    const float cosine = (a * b).sum().item<float>() /
                         (std::sqrt(a.pow(2).sum().item<float>()) * std::sqrt(b.pow(2).sum().item<float>()));
    if (cosine < worst) worst = cosine;
  }
  say("  worst frame cosine " + fixed(worst, 6));
}

// The codebook-0 token against the reference's, and code k against the reference's code k.
void codebookCheck(const Music3AR::Output& out, const ReferenceFrames& ref) {
  const size_t frames = out.sampledCodes.size();
  if (frames > ref.c0.size()) throw SmokeError("more sampled frames than reference frames");
  // One counter per codebook; -1 means that no miss has been seen yet.
  std::vector<int64_t> same(8, 0), firstMiss(8, -1);
  for (size_t j = 0; j < frames; ++j) {
    for (int k = 0; k < 8; ++k) {
      // Codebook 0 is compared with c0 and the others with the frame's code list, so entry 0 of
      // that list is not used here.
      const int64_t theirs = k == 0 ? ref.c0[j] : ref.codes[j][k];
      if (out.sampledCodes[j][k] == theirs) ++same[k];
      else if (firstMiss[k] < 0) firstMiss[k] = static_cast<int64_t>(j);
    }
  }
  // With 250 frames and misses at 40 and 90, the line reads "248/250 sampled identically, first
  // miss at frame 40".
  for (int k = 0; k < 8; ++k) {
    std::string line = "  codebook " + std::to_string(k) + ": " + std::to_string(same[k]) + "/" +
                       std::to_string(frames) + " sampled identically";
    if (firstMiss[k] >= 0) line += ", first miss at frame " + std::to_string(firstMiss[k]);
    say(line);
  }
}

// Generates without forced frames and finds how far the codes agree. After a first difference the
// model continues from its own codes, so later frames say little and the search stops there.
void freeRun(const Music3AR& model, const std::vector<int64_t>& ids, const Music3AR::Settings& s,
             const ReferenceFrames& ref) {
  auto clock = Clock::now();
  Music3AR::Output out = model.generate(ids, s);
  const double seconds = secondsSince(clock);
  const size_t compared = std::min(ref.c0.size(), out.c0.size());
  // Starting at compared stands for no difference found. A first difference at frame 12 prints
  // "frames 0..<12"; "every frame" refers to the frames that both runs have.
  size_t g = compared;
  for (size_t j = 0; j < compared; ++j) {
    // Copied into a vector so that it can be compared with the reference's vector as a whole.
    const std::vector<int64_t> codes(out.codes[j].begin(), out.codes[j].end());
    if (out.c0[j] != ref.c0[j] || codes != ref.codes[j]) {
      g = j;
      break;
    }
  }
  const std::string agreement = g == compared ? "every frame" : "frames 0..<" + std::to_string(g);
  say("free-running: " + std::to_string(out.frames()) + " frames in " + fixed(seconds, 1) + "s (" +
      fixed(static_cast<double>(out.c0.size()) / seconds, 1) + " frames/s); codes identical to ComfyUI's for " +
      agreement);
}

}  // namespace

// Times the parts of a generated frame one by one and prints each as milliseconds per frame. n is
// the number of frames to time, and capacity is the size of the whole cache, prompt included.
void bench(const Music3AR& model, const std::vector<int64_t>& ids, int64_t n, int64_t capacity) {
  auto cache = model.makeCache(capacity);
  at::Tensor q = model.prefill(ids, cache);
  core::eval(q);
  // Random input with two rows, the M = 2 of the labels below.
  const at::Tensor x = at::randn({2, 1, model.hidden}).to(at::kBFloat16);
  for (const auto& [name, layer] : model.benchLinears()) {
    const at::Tensor input = at::randn({2, layer->inFeatures()}).to(at::kBFloat16);
    // One untimed pass first, so that any cost of first use stays out of the figures.
    core::eval(layer->forward(input));
    const std::string label = "layer 0 " + name + " [" + std::to_string(layer->outFeatures()) + ", " +
                              std::to_string(layer->inFeatures()) + "], M = 2, ×36";
    benchLine(label, timed([&] {
                // Layer 0 stands in for all 36 layers: it runs 36 times per frame, and the total
                // is divided by n alone, giving the cost per frame of this layer type.
                for (int64_t f = 0; f < n * 36; ++f) core::eval(layer->forward(input));
              }),
              n);
    // Just the quantized layers have this step. Its time is already part of the line above and
    // must not be added to it.
    if (dynamic_cast<const core::Int8Linear*>(layer.get())) {
      benchLine("  of which quantize, ×36", timed([&] {
                  for (int64_t f = 0; f < n * 36; ++f) core::eval(core::int8::quantizeRows(input, 256).first);
                }),
                n);
    }
  }
  benchLine("main forward (1 token, KV cache " + std::to_string(capacity) + ")", timed([&] {
              for (int64_t f = 0; f < n; ++f) {
                // q is overwritten on purpose: the depth decoder and the sampling below take the
                // last hidden state as their input.
                q = model.benchForward(x, cache);
                core::eval(q);
              }
            }),
            n);
  benchLine("depth decoder, 7 passes of 2…8 tokens", timed([&] {
              for (int64_t f = 0; f < n; ++f) core::eval(model.benchDepth(q));
            }),
            n);
  benchLine("c0 head + sampling", timed([&] {
              for (int64_t f = 0; f < n; ++f) core::eval(model.benchSample(q));
            }),
            n);
  // Times the random numbers by themselves: 16,385 + 7 × 1,024 = 23,553 per frame, drawn and
  // transformed, with the results thrown away.
  core::TorchCUDAGenerator generator(1);
  benchLine("CPU Philox, 16,385 + 7 × 1,024", timed([&] {
              for (int64_t f = 0; f < n; ++f) {
                core::TorchCUDAGenerator::exponential(generator.uniforms(16385));
                for (int k = 0; k < 7; ++k) core::TorchCUDAGenerator::exponential(generator.uniforms(1024));
              }
            }),
            n);
}

// Loads the code model and then does one of three things: compares the first layer's operations,
// runs the benchmark, or does the full comparison of prefill and teacher-forced generation, with a
// free run if asked. The first two return early.
void ar(const Flags& flags) {
  Dump dump(flags.dump);
  Arrays textFile = dump.file("text.safetensors");
  Arrays arFile = dump.file("ar.safetensors");
  // Read before the model, so that a problem with this file shows up ahead of the long load,
  // though it is not needed until the end.
  at::Tensor cond = array(dump.file("cond.safetensors"), "cond", "cond.safetensors");
  auto clock = Clock::now();
  Music3AR model(modelPath(dump, "clip", "text_encoders"), flags.storage);
  say("loaded the encoder in " + fixed(secondsSince(clock), 1) + "s (" + std::string(core::storageName(flags.storage)) +
      "), peak " + Ideogram4Parity::peakText());
  const std::vector<int64_t> ids = ints(array(textFile, "ids", "text.safetensors").to(at::kInt));
  Music3AR::Settings s = settings(dump);
  if (auto layer0 = flags.option("layer0")) {
    for (const auto& [label, ours, theirs] : model.layer0Ops(Ideogram4Parity::readArrays(*layer0)))
      report(label, ours, theirs);
    return;
  }
  if (auto text = flags.option("bench")) {
    // Text that is not an integer is not an error here: the benchmark is skipped and the
    // comparison below runs.
    if (auto n = support::parseInt(*text)) {
      if (*n < 0) throw SmokeError("--bench " + *text + " is negative");
      if (*n > Music3AR::maxFrames) throw SmokeError("--bench " + *text + ": at most 9000 frames, a song's longest");
      // Room for the prompt, the timed frames and one more position: 120 ids and 100 frames give
      // 221.
      const int64_t fallback = static_cast<int64_t>(ids.size()) + *n + 1;
      auto capacity = flags.option("capacity");
      // A capacity that does not parse as an integer falls back to the computed size.
      const int64_t positions = capacity ? support::parseInt(*capacity).value_or(fallback) : fallback;
      // The cache holds the prompt and at least one step, and no more than a song's frames after it.
      const auto prompt = static_cast<int64_t>(ids.size());
      // For 120 ids the limits are 122 and, with a song's longest of 9000 frames, 9121.
      const int64_t least = prompt + 2, most = prompt + Music3AR::maxFrames + 1;
      if (positions < least || positions > most)
        throw SmokeError("--capacity " + std::to_string(positions) + ": the cache of these " + std::to_string(ids.size()) +
                         " ids takes " + std::to_string(least) + " to " + std::to_string(most) + " positions");
      return bench(model, ids, *n, positions);
    }
  }
  prefillCheck(model, ids, textFile);
  ReferenceFrames ref = referenceFrames(arFile);
  std::vector<Music3AR::ForcedFrame> forced;
  // Pairs c0 with the codes of the same frame, so that generation follows the reference whatever
  // the model would have picked.
  for (size_t j = 0; j < ref.c0.size(); ++j) forced.push_back({ref.c0[j], ref.codes[j]});
  // A copy, because the free run below still needs the limit worked out from the duration, while
  // the forced run takes the frame count recorded in the dump.
  Music3AR::Settings teacher = s;
  teacher.maxFrames = dump.integer("frames");
  clock = Clock::now();
  Music3AR::Output out = model.generate(ids, teacher, forced, true);
  const double seconds = secondsSince(clock);
  say("teacher-forced " + std::to_string(out.c0.size()) + " frames in " + fixed(seconds, 1) + "s (" +
      fixed(static_cast<double>(out.c0.size()) / seconds, 1) + " frames/s), peak " + Ideogram4Parity::peakText());
  hiddenCheck(out, array(arFile, "hidden", "ar.safetensors"), static_cast<int64_t>(ref.c0.size()));
  // Compares the model's own picks. As the frames before them are forced, a miss in one frame does
  // not cause those in later ones.
  codebookCheck(out, ref);
  report("encoder output (teacher-forced)", out.hidden, row(cond, 0, "cond"));
  // The free run uses the unforced settings and needs the exact value "1".
  if (flags.option("free") == std::optional<std::string>("1")) freeRun(model, ids, s, ref);
}

void run(const std::string& word, const std::vector<std::string>& args) {
  Flags flags(args);
  // Flags alone cannot tell a default from a value the user typed, so the raw arguments are
  // searched: without --storage these commands use w8a8.
  if (std::find(args.begin(), args.end(), "--storage") == args.end()) flags.storage = core::Int8Storage::w8a8;
  // The text and decode stages get just the directory, so the storage choice has no effect on
  // them.
  if (word == "music3-text") return text(flags.dump);
  if (word == "music3-ar") return ar(flags);
  if (word == "music3-forward") return forward(flags);
  if (word == "music3-sample") return sample(flags);
  if (word == "music3-decode") return decode(flags.dump);
  throw SmokeError(word + ": not implemented yet");
}

}  // namespace velmora::Music3Parity

namespace velmora {
// The list starts with the command's word: {"music3-ar", "--dump", "d"} runs music3-ar with the
// arguments "--dump" and "d".
void runMusic3Parity(const CommandArgs& wordThenArgs) {
  Music3Parity::run(wordThenArgs.at(0), CommandArgs(wordThenArgs.begin() + 1, wordThenArgs.end()));
}
}  // namespace velmora

namespace velmora {

namespace {

const char* const kMusic3Dump = "tools/music3_dump";

// Words the storage option for three of the commands. The w8a8 default it states is set in
// Music3Parity::run, so the two have to change together.
OptionHelp music3Storage(const std::string& what) {
  return SharedOptions::storage("resident|int8|packed|w8a8", what, "w8a8");
}

}  // namespace

const CommandHelp& music3TextHelp() {
  static const CommandHelp help{"usage: velmora music3-text --dump <dir>\n"
                                "The MiniMax Music 3 prompt against tools/music3_dump.",
                                {SharedOptions::dump(kMusic3Dump)}};
  return help;
}

// The options exclude one another in the order that ar tests them: --layer0 wins over --bench,
// --capacity matters just with --bench, and --free is reached when neither of the other modes
// returns.
const CommandHelp& music3ARHelp() {
  static const CommandHelp help{
      "usage: velmora music3-ar --dump <dir> [--storage s] [--free 1] [--layer0 <file>]\n"
      "                         [--bench N [--capacity N]]\n"
      "The Music 3 code model, teacher-forced, against the dump.",
      {SharedOptions::dump(kMusic3Dump), music3Storage("the code model"),
       {"--free", "1", "also generate freely and compare the codes; default off"},
       {"--layer0", "<file>", "compare only the first layer's operations with this file"},
       {"--bench", "N", "time N generated frames instead of comparing"},
       {"--capacity", "N", "the benchmark's cache capacity in frames; default the prompt's tokens + N + 1"}}};
  return help;
}

// Without --call the first call is used, which is also the one that gets the layer comparison.
const CommandHelp& music3ForwardHelp() {
  static const CommandHelp help{"usage: velmora music3-forward --dump <dir> [--call N] [--storage s]\n"
                                "One Music 3 latent DiT call against the dump.",
                                {SharedOptions::dump(kMusic3Dump), SharedOptions::call(), music3Storage("the DiT")}};
  return help;
}

// The value 1 is part of the --teacher option: sample ignores any other.
const CommandHelp& music3SampleHelp() {
  static const CommandHelp help{
      "usage: velmora music3-sample --dump <dir> [--storage s] [--teacher 1]\n"
      "The Music 3 schedule, noise and sampling loop against the dump.",
      {SharedOptions::dump(kMusic3Dump), music3Storage("the DiT"),
       {"--teacher", "1", "feed each step the dump's state (teacher forcing); default off"}}};
  return help;
}

// No storage option is offered, since the decode stage does not receive one.
const CommandHelp& music3DecodeHelp() {
  static const CommandHelp help{"usage: velmora music3-decode --dump <dir>\n"
                                "The Music 3 audio decoder against the dump.",
                                {SharedOptions::dump(kMusic3Dump)}};
  return help;
}
}  // namespace velmora
