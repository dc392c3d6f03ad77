// "h3-sample": the base pass of an H3 video render (schedule, optional prompt encode, the
// sampling loop) replayed on a reference dump, each step's state and the final latents held
// against it. Prints only; never decides.
#include <cmath>
#include <iostream>
#include <limits>

#include "H3/H3Conditioner.hpp"
#include "H3/H3DenoiserModel.hpp"
#include "H3/H3PDD.hpp"
#include "H3/H3References.hpp"
#include "H3/H3Sampler.hpp"
#include "H3/H3Sigmas.hpp"
#include "H3/H3Transformer.hpp"
#include "H3/H3VSAAvailability.hpp"
#include "Support/NumberText.hpp"
#include "Support/SameFile.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LoRAFile.hpp"
#include "VelmoraCore/Memory.hpp"
#include "velmora/H3/H3DumpArgs.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/H3/H3RenderLoRAs.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/Paths.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Program/Resources.hpp"
#include "velmora/Program/SharedOptions.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora {
namespace {

using Ideogram4Parity::Arrays;
using Ideogram4Parity::array;
using Ideogram4Parity::shapeText;
using nlohmann::json;

double gb(int64_t bytes) { return static_cast<double>(bytes) / 1e9; }

// An empty string means the option was not given: no saved output, no PDD file, or the checkpoint
// that the dump's run names.
struct SampleOptions {
  std::string dump, out, pdd, unet;
  std::vector<H3Render::WeightedFile> loras;
  core::Int8Storage storage = core::Int8Storage::resident;
  bool encode = false;
};

// Repeating a flag keeps its last value, except --lora, which adds to the list in order. Unknown
// flags, missing values and a missing dump end in a SmokeError.
SampleOptions parseSampleOptions(const std::vector<std::string>& args) {
  SampleOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--encode") {
      o.encode = true;
      continue;
    }
    static const std::set<std::string> valued{"--dump", "--storage", "--out", "--lora", "--pdd", "--unet"};
    // Tested before the missing value, so that an unknown flag at the end is reported as unknown.
    if (!valued.count(flag)) throw SmokeError("unknown flag " + flag);
    if (i + 1 == args.size()) throw SmokeError(flag + " needs a value");
    const std::string& value = args[++i];
    if (flag == "--dump") o.dump = value;
    else if (flag == "--out") o.out = value;
    else if (flag == "--pdd") o.pdd = value;
    else if (flag == "--unet") o.unet = value;
    else if (flag == "--lora") o.loras.push_back(H3Render::loraFile(value));
    else {
      // --storage is the one name in valued that the branches above leave over; a name added there
      // without its own branch would be parsed as a storage.
      const auto storage = core::parseStorage(value);
      if (!storage) throw SmokeError("unknown storage " + value);
      o.storage = *storage;
    }
  }
  if (o.dump.empty()) throw SmokeError("--dump <dir> is required");
  // Compares the output path with the input paths, so that an --out naming one of them is refused
  // before anything loads.
  support::FileUse files;
  files.readsFolder(o.dump).reads({o.pdd, o.unet});
  for (const auto& lora : o.loras) files.reads(lora.path);
  files.writes("--out " + o.out, o.out);
  if (auto shared = files.overlap()) throw SmokeError(*shared);
  return o;
}

std::vector<float> floats(const at::Tensor& t) {
  // Made contiguous because the copy below walks numel values straight from the data pointer. flat
  // stays in scope until the vector has its own copy.
  const at::Tensor flat = t.to(at::kFloat).reshape({-1}).contiguous();
  return {flat.data_ptr<float>(), flat.data_ptr<float>() + flat.numel()};
}

float shift(const H3DumpArgs& args, const std::string& key, float fallback) {
  return static_cast<float>(args.optionalNumber(key).value_or(fallback));
}

// Our schedule when the run used bong_tangent (with the line comparing it), else the recorded one.
std::vector<float> schedule(const H3DumpArgs& args, const std::vector<float>& recorded) {
  const auto scheduler = args.json().find("scheduler");
  if (scheduler != args.json().end() && scheduler->is_string() && scheduler->get<std::string>() == "bong_tangent") {
    // A missing step count becomes 0 and is refused by the same range check, which also keeps the
    // cast to int below in range.
    const int64_t steps = args.optionalInteger("steps").value_or(0);
    if (steps < 1 || steps > h3::H3Sigmas::kMaxSteps)
      throw SmokeError("run.json args \"steps\" is " + std::to_string(steps) + ": bong_tangent takes 1 to " +
                       std::to_string(h3::H3Sigmas::kMaxSteps) + " steps");
    const std::vector<float> ours = h3::H3Sigmas::bongTangent(static_cast<int>(steps), 1, 0.5, 0, 0.6, 0.6, 0.2, 0.2);
    const double largest = H3Forward::largestDifference(ours, recorded);
    char line[96];
    std::snprintf(line, sizeof line, "sigmas: bong_tangent(%d) max abs err vs ComfyUI %.2e", static_cast<int>(steps), largest);
    say(line);
    return ours;
  }
  // A missing scheduler prints as ?, and a value that is no string prints as its JSON text.
  const std::string name = scheduler == args.json().end() ? "?"
                           : scheduler->is_string()       ? scheduler->get<std::string>()
                                                          : scheduler->dump();
  say("sigmas: using the recorded schedule (" + name + ")");
  return recorded;
}

// The prompt encoded by our text encoder, held against the dump's; ours is used from here on.
void encodePrompt(const H3DumpArgs& args, at::Tensor& context, std::vector<int>& tags) {
  const ImageRender::Timer clock;
  std::vector<h3::H3Prompt::Reference> kinds;
  std::vector<at::Tensor> images;
  // A missing or non-string setting falls back to match, while an unknown string is refused below.
  const auto sizingValue = args.json().find("ref_image_size");
  std::string sizingName = "match";
  if (sizingValue != args.json().end() && sizingValue->is_string()) sizingName = sizingValue->get<std::string>();
  const auto sizing = h3::H3References::sizing(sizingName);
  if (!sizing) throw SmokeError("run.json args \"ref_image_size\" is neither match nor max: " + sizingName);
  for (const auto& path : args.list("ref")) {
    if (!path.is_string()) throw SmokeError("run.json args \"ref\" is not a list of paths");
    kinds.push_back(h3::H3Prompt::Reference::image);
    images.push_back(h3::H3References::load(path.get<std::string>(), args.integer("width"), args.integer("height"), *sizing));
  }
  // Audio references follow the images in kinds and add no entry to images: two images and one
  // audio clip give three kinds and two images.
  if (args.json().contains("ref_audio")) kinds.insert(kinds.end(), args.list("ref_audio").size(), h3::H3Prompt::Reference::audio);
  {
    // The encoder lives in this block alone, so it is destroyed before clearCache runs and before
    // the DiT is loaded.
    const h3::H3Conditioner encoder(Paths::models() + "/text_encoders/" + args.text("clip"),
                                    Resources::path("qwen25_tokenizer"), false);
    auto out = encoder.encode(args.text("prompt"), kinds, images, std::nullopt, "<Picture %d>: ");
    core::eval(out.context);
    // context and tags still hold the dump's values here; the comparison has to come before they
    // are overwritten.
    H3Forward::report("our context vs ComfyUI", out.context, context);
    say(std::string("  tags ") + (out.tags == tags ? "identical" : "DIFFER"));
    context = out.context;
    tags = out.tags;
  }
  core::memory::clearCache();
  say("encoded in " + fixed(clock.seconds(), 1) + "s, encoder released (active " + fixed(gb(core::memory::activeMemory()), 1) +
      " GB)");
}

// The order matters: the PDD file is read with the loaded DiT's loraTargets, and user LoRAs go on
// before the PDD is attached. Without --pdd both pdd and file stay empty, and attachPDD is called
// all the same.
std::unique_ptr<h3::H3Transformer> loadDiT(const SampleOptions& o, const H3DumpArgs& args) {
  const ImageRender::Timer clock;
  const std::string path = o.unet.empty() ? Paths::models() + "/diffusion_models/" + args.text("unet") : o.unet;
  auto dit = std::make_unique<h3::H3Transformer>(path, o.storage);
  say("loaded DiT in " + fixed(clock.seconds(), 1) + "s (" + std::string(core::storageName(o.storage)) + ")");
  H3Render::applyUserLoRAs(o.loras, *dit, say);
  std::shared_ptr<h3::H3PDD> pdd;
  std::optional<core::LoRAFile> file;
  if (!o.pdd.empty()) {
    file.emplace(o.pdd, 1.0f, dit->loraTargets());
    pdd = std::make_shared<h3::H3PDD>(*file, std::nullopt, 1.0f);
  }
  H3Render::attachPDD(pdd, file, *dit, "warn", say);
  return dit;
}

// Rounds an odd size up: 45 becomes 46 and 44 stays.
int64_t even(int64_t n) { return n + (n % 2); }

}  // namespace

// Reads the dump and checks its shapes before the DiT is loaded, so that a mismatch fails early,
// then samples from the dump's own noise and prints how the result compares. The order is fixed:
// encoding may replace the context, whose length enters the layout, and the DiT then refines that
// same context.
void runH3Sample(const CommandArgs& arguments) {
  const SampleOptions o = parseSampleOptions(arguments);
  const Ideogram4Parity::Dump dump(o.dump);
  const json& run = dump.run();
  const H3DumpArgs args(run);
  const float shiftVideo = shift(args, "shift_video", 12), shiftAudio = shift(args, "shift_audio", 3);
  const Arrays cond = dump.file("cond.safetensors"), noise = dump.file("noise.safetensors"),
               condRows = dump.file("cond_rows.safetensors"), final = dump.file("final.safetensors");
  const std::vector<float> sigmas = schedule(
      args, H3Forward::finiteTimes(floats(array(noise, "sigmas", "noise.safetensors")), "noise.safetensors \"sigmas\""));
  const H3AttentionMode attention = attentionMode(args);
  // Drops the batch dimension, which leaves the token dimension first for context.size(0).
  at::Tensor context = array(cond, "context", "cond.safetensors")[0];
  std::vector<int> tags = tokenTags(cond, "cond.safetensors");
  if (o.encode) encodePrompt(args, context, tags);

  const at::Tensor video = array(noise, "video", "noise.safetensors"), audio = array(noise, "audio", "noise.safetensors");
  // Sizes up to index 4 for video and 3 for audio are read below; checking here lets the error
  // name the file and array.
  if (video.dim() < 5) throw std::runtime_error("noise.safetensors \"video\" " + shapeText(video.sizes()) + " has fewer than five dimensions");
  if (audio.dim() < 4) throw std::runtime_error("noise.safetensors \"audio\" " + shapeText(audio.sizes()) + " has fewer than four dimensions");
  const auto refs = referenceBlocks(run);
  const auto keyframes = H3Forward::keyframes(run);
  const auto rows = [&](const char* key) {
    const auto found = condRows.find(key);
    return found == condRows.end() ? std::nullopt : std::optional<at::Tensor>(found->second);
  };
  H3Forward::checkReferenceRows(refs, keyframes, "keyframe", even(video.size(3)), even(video.size(4)),
                                {rows("video"), rows("audio"), "cond_rows.safetensors \"video\"",
                                 "cond_rows.safetensors \"audio\""});
  // Height and width are rounded up to even as in the row check above, so the two must change
  // together. A 45 x 80 latent is laid out as 46 x 80.
  const h3::H3Layout layout(context.size(0), video.size(2), even(video.size(3)), even(video.size(4)), audio.size(3),
                            refs, keyframes);

  const auto dit = loadDiT(o, args);
  applyH3Attention(*dit, attention, h3::H3VSAAvailability::attentionKernelsAvailable, std::cout);
  h3::H3Transformer::Conditioning conditioning;
  // Text and tags must come from the same encoding, since the tags go with its tokens; with
  // --encode both were replaced together.
  conditioning.text = dit->refineText(context);
  conditioning.textTags = tags;
  if (const auto rows = condRows.find("video"); rows != condRows.end()) conditioning.refVideoRows = rows->second;
  if (const auto rows = condRows.find("audio"); rows != condRows.end()) conditioning.refAudioRows = rows->second;

  // Started after the load, whose time loadDiT prints itself.
  const ImageRender::Timer clock;
  h3::H3TransformerModel model(*dit);
  // Step i is held against call i + 1, whose x arrays are compared with the state that step
  // leaves: after step 0 the file numbered 1 is read. A step without a file prints nothing.
  const auto onStep = [&](int i, const at::Tensor& v, const at::Tensor& a) {
    const std::string name = Ideogram4Parity::numbered("call", i + 1) + ".safetensors";
    const auto call = optionalFile(dump, name);
    if (!call) return;
    say("  after step " + std::to_string(i) + ": video cos " + fixed(H3Forward::cosine(v, array(*call, "x_video", name)), 6) +
        ", audio cos " + fixed(H3Forward::cosine(a, array(*call, "x_audio", name)), 6));
  };
  const auto [ourVideo, ourAudio] = h3::H3Sampler(shiftVideo, shiftAudio)
                                        .sample(model, video, audio, sigmas, conditioning, layout, {}, {}, {}, onStep);
  // Evaluated before the clock is read, so that this work counts in the sampling time.
  core::eval({ourVideo, ourAudio});
  const double seconds = clock.seconds();
  // A schedule lists both ends of its steps: 9 sigmas make 8 steps, and an empty one makes 0
  // instead of -1.
  const int64_t steps = sigmas.empty() ? 0 : static_cast<int64_t>(sigmas.size()) - 1;
  // No steps, no time per step.
  say("sampled " + std::to_string(steps) + " steps in " + fixed(seconds, 1) + "s (" +
      fixed(steps > 0 ? seconds / static_cast<double>(steps) : 0.0, 2) + " s/step), peak " + Ideogram4Parity::peakText());
  H3Forward::report("final video", ourVideo, array(final, "video", "final.safetensors"));
  H3Forward::report("final audio", ourAudio, array(final, "audio", "final.safetensors"));
  if (!o.out.empty()) {
    // The array names video and audio are the ones the render's --base-latents looks up.
    Ideogram4Parity::saveArrays(o.out, {{"video", ourVideo}, {"audio", ourAudio}});
    say("saved final latents to " + o.out);
  }
}

}  // namespace velmora

namespace velmora {

const CommandHelp& h3SampleHelp() {
  // Built on the first call and kept for the program's life, so the returned reference stays
  // valid. The defaults in the texts repeat those of SampleOptions and must be kept in step with
  // them.
  static const CommandHelp help{
      "usage: velmora h3-sample --dump <dir> [--encode] [--storage resident|int8|packed|w8a8] [--out latents.safetensors]\n"
      "                         [--lora file[:strength]]... [--pdd <file>] [--unet <f>]\n"
      "The full H3 sampling loop against a ComfyUI dump.",
      {
          SharedOptions::dump("comfy_dump"),
          {"--encode", "", "encode the prompt with this program's own text encoder and sample with that context; "
                           "default off (the dump's context)"},
          SharedOptions::storage("resident|int8|packed|w8a8", "the DiT", "resident"),
          {"--out", "<file>", "also write the sampled latents there; default none"},
          {"--lora", "file[:strength]", "a user LoRA for the DiT, repeatable, in order; strength default 1"},
          {"--pdd", "<file>", "a PDD file to attach to the DiT; default none"},
          {"--unet", "<f>", "the DiT checkpoint, in place of the run description's"},
      }};
  return help;
}
}  // namespace velmora
