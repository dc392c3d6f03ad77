// "h3-forward": one recorded call of the H3 DiT repeated on the dump's inputs, with the layout,
// positions, text refiner, keyframe rows, PDD rebase, pose control, adaLN time path, chosen
// block outputs and both outputs held against what the reference recorded. Prints only.
#include <cmath>
#include <set>

#include "H3/H3Noise.hpp"
#include "H3/H3PDD.hpp"
#include "H3/H3Transformer.hpp"
#include "Support/NumberText.hpp"
#include "Support/SameFile.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LoRAFile.hpp"
#include "VelmoraCore/Memory.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/H3/H3ForwardStages.hpp"
#include "velmora/H3/H3RenderLoRAs.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/OptionNumbers.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Program/SharedOptions.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::H3Forward {

using Ideogram4Parity::Arrays;
using Ideogram4Parity::array;
using Ideogram4Parity::shapeText;
using nlohmann::json;

// The largest absolute value. Empty tensors are answered with 0 first, because max has no result
// for them and would throw.
float peak(const at::Tensor& t) { return t.numel() == 0 ? 0.0f : t.to(at::kFloat).abs().max().item<float>(); }

// Joins the rows of chosen frames, where frame i fills count rows from first + count * i. With
// first 10, count 4 and indices {0, 2} it takes rows 10 to 13 and 18 to 21. No indices gives a
// tensor of zero rows that keeps the other dimensions, since cat refuses an empty list.
at::Tensor frameRows(const at::Tensor& t, const std::vector<int64_t>& indices, int64_t first, int64_t count) {
  std::vector<at::Tensor> parts;
  for (int64_t i : indices) parts.push_back(t.slice(0, first + count * i, first + count * (i + 1)));
  return parts.empty() ? t.slice(0, 0, 0) : at::cat(parts, 0);
}

// Copies the values out in row order; contiguous is needed because the elements are read through a
// raw pointer.
std::vector<float> floats(const at::Tensor& t) {
  const at::Tensor flat = t.to(at::kFloat).reshape({-1}).contiguous();
  return {flat.data_ptr<float>(), flat.data_ptr<float>() + flat.numel()};
}

// Every flag takes a value, so arguments are read in pairs. --lora adds to a list in the order
// given; for the other flags the last value wins.
Options parseOptions(const std::vector<std::string>& args) {
  Options o;
  static const std::set<std::string> flags{"--dump", "--call", "--storage", "--checkpoint",
                                           "--blocks", "--save", "--lora", "--pdd"};
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    if (!flags.count(flag)) throw SmokeError("unknown flag " + flag);
    if (i + 1 == args.size()) throw SmokeError(flag + " needs a value");
    const std::string& value = args[i + 1];
    if (flag == "--dump") o.dump = value;
    else if (flag == "--checkpoint") o.checkpoint = value;
    else if (flag == "--blocks") o.blocks = value;
    else if (flag == "--save") o.save = value;
    else if (flag == "--pdd") o.pdd = value;
    else if (flag == "--lora") o.loras.push_back(H3Render::loraFile(value));
    else if (flag == "--call") {
      o.call = OptionNumbers::integer(flag, value);
      if (o.call < 0) throw SmokeError("--call " + value + " is not a recorded call");
    } else {
      const auto storage = core::parseStorage(value);
      if (!storage) throw SmokeError("--storage must be resident, int8, packed or w8a8, got " + value);
      o.storage = *storage;
    }
  }
  if (o.dump.empty()) throw SmokeError("--dump <dir> is required");
  // Declares the dump folder, checkpoint, PDD and LoRA files as read and --save as written, so a
  // clash between them is refused before anything is loaded or overwritten.
  support::FileUse files;
  files.readsFolder(o.dump).reads({o.checkpoint, o.pdd});
  for (const auto& lora : o.loras) files.reads(lora.path);
  files.writes("--save " + o.save, o.save);
  if (auto shared = files.overlap()) throw SmokeError(*shared);
  return o;
}

namespace {

// Returns a reference into run, so it is valid only as long as that JSON is.
const json& calls(const json& run) {
  const auto found = run.find("calls");
  if (found == run.end() || !found->is_array()) throw std::runtime_error("run.json \"calls\" is not a list");
  return *found;
}

// An absent file and one that will not load both give an empty map, the latter after a printed
// line. Callers therefore only need to look keys up or test for empty.
Arrays optionalLoad(const Ideogram4Parity::Dump& dump, const std::string& name) {
  const auto unreadable = [](const std::string& file, const std::string& error) {
    say("  (could not load " + file + ": " + error + ")");
  };
  return optionalFile(dump, name, unreadable).value_or(Arrays{});
}

}  // namespace

// The dump folder is read from options because o has been moved from by then. The call number is
// checked against run.json before any array file is loaded; with 3 recorded calls, --call 3 is
// refused, as numbering starts at 0. The cast is sound because parseOptions refuses negative
// numbers.
Session::Session(Options o) : options(std::move(o)), dump(options.dump), args(dump.run()) {
  const size_t recorded = calls(run()).size();
  if (static_cast<size_t>(options.call) >= recorded)
    throw std::runtime_error("--call " + std::to_string(options.call) + " is outside the " + std::to_string(recorded) +
                             " recorded calls");
  callName = Ideogram4Parity::numbered("call", options.call) + ".safetensors";
  cond = dump.file("cond.safetensors");
  call = dump.file(callName);
  // The dump's own blocks file is optional, but a folder named with --blocks must hold one that
  // loads, else the session fails.
  blocks = options.blocks.empty() ? optionalLoad(dump, "blocks.safetensors")
                                  : Ideogram4Parity::Dump(options.blocks).file("blocks.safetensors");
  condRows = optionalLoad(dump, "cond_rows.safetensors");
}

namespace {

// Rounds an odd size up: 45 becomes 46, and 44 stays.
int64_t even(int64_t n) { return n + (n % 2); }

// Guarantees the number of dimensions, so that callers may index sizes up to least - 1; a short
// array is refused with its name and shape instead of a bare index error.
at::Tensor dims(const Arrays& arrays, const std::string& key, const std::string& file, int64_t least) {
  const at::Tensor t = array(arrays, key, file);
  if (t.dim() < least)
    throw std::runtime_error(file + " \"" + key + "\" " + shapeText(t.sizes()) + " has fewer than " +
                             std::to_string(least) + " dimensions");
  return t;
}

std::optional<at::Tensor> optionalArray(const Arrays& arrays, const std::string& key) {
  const auto found = arrays.find(key);
  if (found == arrays.end()) return std::nullopt;
  return found->second;
}

// Rebuilds the sequence layout from the recorded shapes, prints it, and compares its positions
// with the recorded ones when there are any. It fills s.layout, which the forward and blockInput
// dereference, so it has to run before them.
void layoutLines(Session& s) {
  const at::Tensor context = dims(s.cond, "context", "cond.safetensors", 3)[0];
  const at::Tensor video = dims(s.call, "x_video", s.callName, 5), audio = dims(s.call, "x_audio", s.callName, 4);
  const auto refs = referenceBlocks(s.run());
  const auto frames = keyframes(s.run());
  checkReferenceRows(refs, frames, "keyframe", even(video.size(3)), even(video.size(4)),
                     {optionalArray(s.condRows, "video"), optionalArray(s.condRows, "audio"),
                      "cond_rows.safetensors \"video\"", "cond_rows.safetensors \"audio\""});
  // Sizes 3 and 4 of x_video are rounded up to even numbers, so 45 by 80 is laid out as 46 by 80.
  // The reference rows are checked against the same rounded sizes just before.
  s.layout.emplace(context.size(0), video.size(2), even(video.size(3)), even(video.size(4)), audio.size(3), refs,
                   frames);
  std::string segments;
  for (const auto& seg : s.layout->segments)
    segments += (segments.empty() ? "\"" : ", \"") + std::string(h3::H3Layout::rawValue(seg.kind)) + ":" +
                std::to_string(seg.count()) + "\"";
  say("layout: seq " + std::to_string(s.layout->seqLen) + ", segments [" + segments + "]");
  const auto ids = s.blocks.find("position_ids");
  if (ids == s.blocks.end()) return;
  // Positions are held as doubles and narrowed to float, the type in which the two sides are
  // compared.
  const at::Tensor ours = at::tensor(s.layout->positions, at::kDouble).to(at::kFloat).reshape({s.layout->seqLen, 3});
  const at::Tensor theirs = ids->second.to(at::kFloat);
  // Only the element count has to agree: a recorded [1, n, 3] is reshaped to our [n, 3]. A
  // differing count is printed, not thrown, so the rest of the comparison still runs.
  if (theirs.numel() != ours.numel()) {
    say("  positions: shape mismatch " + shapeText(ours.sizes()) + " vs " + shapeText(theirs.sizes()));
    return;
  }
  say(format("  positions max abs err %.3g", static_cast<double>(peak(ours - theirs.reshape(ours.sizes())))));
}

// Builds the model, applies the user LoRAs, attaches the PDD and checks its rebase, in that order.
// The PDD file is read against the model's LoRA targets, so the model must exist first. The time
// printed covers all of these steps.
void loadDiT(Session& s) {
  const ImageRender::Timer clock;
  const Options& o = s.options;
  // The run's "unet" is read only without --checkpoint, so a dump lacking that entry can still be
  // replayed with an explicit file.
  const std::string path = o.checkpoint.empty() ? Ideogram4Parity::modelPath("diffusion_models", s.args.text("unet"))
                                                : o.checkpoint;
  s.dit = std::make_unique<h3::H3Transformer>(path, o.storage);
  H3Render::applyUserLoRAs(o.loras, *s.dit, say);
  std::shared_ptr<h3::H3PDD> pdd;
  std::optional<core::LoRAFile> file;
  if (!o.pdd.empty()) {
    file.emplace(o.pdd, 1.0f, s.dit->loraTargets());
    pdd = std::make_shared<h3::H3PDD>(*file, std::nullopt, 1.0f);
  }
  // Called without a PDD too, with pdd null and file empty.
  H3Render::attachPDD(pdd, file, *s.dit, "error", say);
  rebaseCheck(s);
  say(format("loaded DiT in %.1fs (storage %s), active %.1f GB", clock.seconds(),
             std::string(core::storageName(o.storage)).c_str(), static_cast<double>(core::memory::activeMemory()) / 1e9));
}

// The model is fed the recorded refined text, not our own. Our refiner's output is only compared
// with it, so a difference there does not carry over into the later block and output comparisons.
h3::H3Transformer::Conditioning conditioning(Session& s) {
  const at::Tensor text = array(s.call, "context", s.callName);
  if (text.dim() < 2) throw std::runtime_error(s.callName + " \"context\" " + shapeText(text.sizes()) + " has no batch axis");
  report("refined text", s.dit->refineText(array(s.cond, "context", "cond.safetensors")[0]), text[0]);
  h3::H3Transformer::Conditioning c;
  c.text = text[0];
  c.textTags = tokenTags(s.cond, "cond.safetensors");
  // Missing rows are announced but not refused; the matching conditioning fields then stay at
  // their defaults.
  if (s.condRows.empty()) say("  (no cond_rows.safetensors: reference rows missing)");
  if (const auto rows = s.condRows.find("video"); rows != s.condRows.end()) c.refVideoRows = rows->second;
  if (const auto rows = s.condRows.find("audio"); rows != s.condRows.end()) c.refAudioRows = rows->second;
  return c;
}

// The run's seed, 0 when it has none; a negative one is refused whether or not it is used.
uint64_t seed(const Session& s) { return s.args.json().contains("seed") ? s.args.seed() : 0; }

// Recomputes the reference video rows from the recorded keyframe latents and the run's seed, and
// compares them with the recorded rows. Latents missing from cond.safetensors are skipped, and
// nothing is reported when there are none or when the recorded rows are absent.
void keyframeRows(const Session& s) {
  std::vector<at::Tensor> latents;
  const size_t count = keyframes(s.run()).size();
  for (size_t i = 0; i < count; ++i)
    if (const auto found = s.cond.find("kf" + std::to_string(i) + "_latent"); found != s.cond.end())
      latents.push_back(found->second);
  const auto video = s.condRows.find("video");
  if (latents.empty() || video == s.condRows.end()) return;
  const auto ours = h3::H3Noise::refVideoRows(latents, seed(s), 0.999);
  if (ours) report("keyframe rows", *ours, video->second);
}

// Every N of a "block<N>_out" array.
std::set<int64_t> capturedBlocks(const Arrays& blocks) {
  std::set<int64_t> out;
  for (const auto& [key, value] : blocks) {
    // "block" and "_out" take 9 characters, so a longer name leaves something between them:
    // "block12_out" has 11, and the 2 characters from position 5 give 12. "block0_in" fails the
    // suffix test.
    if (key.size() <= 9 || !key.starts_with("block") || !key.ends_with("_out")) continue;
    const std::string digits = key.substr(5, key.size() - 9);
    // Digits only, so a sign or other text between the two parts is passed over rather than
    // parsed.
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    if (const auto n = support::parseInt(digits)) out.insert(*n);
  }
  return out;
}

// The index needs no check here, because the Session constructor has already held it against the
// number of recorded calls.
float audioScale(const Session& s) {
  const json& entry = calls(s.run())[static_cast<size_t>(s.options.call)];
  const auto found = entry.is_object() ? entry.find("audio_scale") : entry.end();
  if (found == entry.end() || !found->is_number())
    throw std::runtime_error("run.json calls " + std::to_string(s.options.call) + " has no number \"audio_scale\"");
  return found->get<float>();
}

// A run without "sigmas" gives none, while a list that is present but malformed is an error, so
// bad data is not mistaken for an absent setting.
std::optional<std::vector<float>> runningSigmas(const Session& s) {
  const auto found = s.run().find("sigmas");
  if (found == s.run().end()) return std::nullopt;
  if (!found->is_array()) throw std::runtime_error("run.json \"sigmas\" is not a list");
  std::vector<float> out;
  for (const auto& v : *found) {
    if (!v.is_number()) throw std::runtime_error("run.json \"sigmas\" is not a list of numbers");
    out.push_back(v.get<float>());
  }
  return finiteTimes(out, "run.json \"sigmas\"");
}

// The call's sigma: its first "timestep" on the 0 to 1000 scale.
float callSigma(const Session& s) {
  const at::Tensor timestep = array(s.call, "timestep", s.callName).to(at::kFloat).reshape({-1}).contiguous();
  if (timestep.numel() == 0) throw std::runtime_error(s.callName + " \"timestep\" is empty");
  // A recorded timestep of 750 gives sigma 0.75. Only the first element counts, and an empty array
  // is refused above because there would be nothing to index.
  return finiteTimes({timestep[0].item<float>()}, s.callName + " \"timestep\"").front() / 1000.0f;
}

// Compares what entered block 0, and does so only when --blocks was given and both sides have the
// array. After the whole it reports each layout segment's rows separately, which shows the part of
// the sequence where a difference begins.
void blockInput(const Session& s, const h3::H3Transformer::Trace& trace) {
  const auto reference = s.blocks.find("block0_in");
  if (s.options.blocks.empty() || reference == s.blocks.end() || !trace.blockIn) return;
  report("block0 in", *trace.blockIn, reference->second);
  for (const auto& seg : s.layout->segments)
    report(std::string("  ") + h3::H3Layout::rawValue(seg.kind), trace.blockIn->slice(0, seg.start, seg.stop),
           reference->second.slice(0, seg.start, seg.stop));
}

}  // namespace

// Reads and checks the recorded scalars first, so that a bad dump fails before the model is
// loaded. Then come the layout, the model, the conditioning and the checks that need no forward,
// followed by one traced forward and the comparisons drawn from its trace and outputs.
void run(const std::vector<std::string>& arguments) {
  Session s(parseOptions(arguments));
  // The shifts fall back to 12 and 3 only when the run does not record them; a recorded value that
  // is not a number is still refused.
  const float shiftVideo = static_cast<float>(s.args.number("shift_video", 12));
  const float shiftAudio = static_cast<float>(s.args.number("shift_audio", 3));
  // The dump's times and seed before anything is built from it.
  const float sigma = callSigma(s);
  const auto sigmas = runningSigmas(s);
  // Called for its check alone: a negative seed stops the command here, even if no keyframe rows
  // will use it.
  seed(s);
  layoutLines(s);
  loadDiT(s);
  h3::H3Transformer::Conditioning c = conditioning(s);
  keyframeRows(s);
  const std::set<int64_t> captured = capturedBlocks(s.blocks);
  poseControl(s);

  // The trace is told beforehand which blocks to keep, so the captured set must be known before
  // the forward.
  h3::H3Transformer::Trace trace(captured);
  const float scale = audioScale(s);
  // Has to be set before the call below, since it reaches the model as a field and not as an
  // argument.
  s.dit->runningSigmas = sigmas;

  const ImageRender::Timer clock;
  const auto [video, audio] = (*s.dit)(array(s.call, "x_video", s.callName), array(s.call, "x_audio", s.callName), sigma,
                                       scale, c, *s.layout, shiftVideo, shiftAudio, false, &trace);
  // Evaluated before the clock and the peak memory are read, so that both figures include
  // producing the outputs.
  core::eval({video, audio});
  say(format("forward %.2fs (sigma %.4f, audio scale %.4f), peak %.1f GB", clock.seconds(), static_cast<double>(sigma),
             static_cast<double>(scale), static_cast<double>(core::memory::peakMemory()) / 1e9));
  blockInput(s, trace);
  timePath(s, trace);
  // These two comparisons are made for the first recorded call only; the block input and time path
  // above are looked at for any call.
  if (s.options.call == 0) {
    controlSkip(s, trace);
    blockLines(s, trace);
  }
  // Saved before the output comparisons, so a call file without the recorded outputs does not cost
  // the intermediates.
  if (!s.options.save.empty()) saveTrace(s, trace, video, audio);
  report("out video", video, array(s.call, "out_video", s.callName));
  report("out audio", audio, array(s.call, "out_audio", s.callName));
}

}  // namespace velmora::H3Forward

namespace velmora {

void runH3Forward(const CommandArgs& args) { H3Forward::run(args); }

}  // namespace velmora

namespace velmora {

const CommandHelp& h3ForwardHelp() {
  static const CommandHelp help{
      "usage: velmora h3-forward --dump <dir> [--call N] [--storage resident|int8|packed|w8a8] [--checkpoint <f>]\n"
      "                          [--blocks <dir>] [--save <file>] [--lora file[:strength]]... [--pdd <file>]\n"
      "One H3 DiT forward against a ComfyUI dump.",
      {
          SharedOptions::dump("comfy_dump"),
          SharedOptions::call(),
          SharedOptions::storage("resident|int8|packed|w8a8", "the DiT", "resident"),
          {"--checkpoint", "<f>", "the DiT checkpoint; default diffusion_models/ + the run's \"unet\" under the "
                                  "models root"},
          {"--blocks", "<dir>", "a folder whose blocks.safetensors replaces the dump's"},
          SharedOptions::save("the command's own intermediates"),
          {"--lora", "file[:strength]", "a LoRA for the DiT, repeatable, in order; strength default 1"},
          {"--pdd", "<file>", "a PDD file (LoRA-format head bank) to attach; default none"},
      }};
  return help;
}
}  // namespace velmora
