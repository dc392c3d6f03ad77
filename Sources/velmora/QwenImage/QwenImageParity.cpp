// qwen-image-text and qwen-image-forward: the encoder and one DiT call against the dump.
#include "velmora/QwenImage/QwenImageParity.hpp"

#include "QwenImage/QwenImageText.hpp"
#include "QwenImage/QwenImageTransformer.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Memory.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Program/OptionNumbers.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/ImageFamily/ImageArguments.hpp"
#include "velmora/ImageFamily/ImageParity.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/SharedOptions.hpp"
#include "velmora/QwenImage/QwenImageEditInputs.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::QwenImageParity {
namespace {

using namespace Ideogram4Parity;
using qwenimage::QwenImageText;
using qwenimage::QwenImageTransformer;

// The edit pictures sized as the render sizes them, each compared with the reference's; returns
// the reference arrays, which the encoder then receives.
std::vector<at::Tensor> editImages(const Dump& dump) {
  // The order of the run description's "images" list matters: the picture at index 0 is compared
  // with "image1", and in crop mode it is also the one that gets cropped.
  const Arrays reference = dump.file("images.safetensors");
  std::vector<core::RGBImage> loaded;
  for (const auto& path : dump.list("images")) {
    if (!path.is_string()) throw std::runtime_error("run.json \"images\" holds a non-text entry");
    loaded.push_back(core::RGBImage::load(path.get<std::string>()));
  }
  // A dump width below 1 selects the keep-shape mode here, just as it does in resize.
  const auto sized = QwenImageEditInputs::resize(loaded, dump.integer("width"), dump.integer("height"));
  std::vector<at::Tensor> out;
  for (size_t i = 0; i < sized.size(); ++i) {
    const std::string key = "image" + std::to_string(i + 1);
    const at::Tensor theirs = array(reference, key, "images.safetensors");
    H3Forward::report("image " + std::to_string(i + 1) + " " + std::to_string(sized[i].width) + "×" +
                          std::to_string(sized[i].height) + " resized",
                      sized[i].floatArray(), theirs);
    // Passing on the reference pixels keeps a difference in resizing out of the encoder's
    // comparison; it shows only in the line reported above.
    out.push_back(theirs.to(at::kFloat));
  }
  return out;
}

// Differing ids are left to idsCheck. For equal ids the line also gives how many remain after the
// leading cut: 100 tokens with a cut of 34 print 66 kept.
void idsLine(const std::vector<int64_t>& ours, const std::vector<int64_t>& reference) {
  if (ours != reference) return idsCheck(ours, reference);
  const int64_t n = static_cast<int64_t>(ours.size());
  say("  ids: " + std::to_string(n) + " tokens, identical; " + std::to_string(n - QwenImageText::cut(ours)) +
      " kept");
}

// Builds the key under which a block's output is looked up in both the trace and the block file.
// The number is padded to two digits, so block 7 gives "block07_out"; a wider number is written
// whole.
std::string blockName(int64_t b) {
  char text[32];
  std::snprintf(text, sizeof text, "block%02lld_out", static_cast<long long>(b));
  return text;
}

// The block file's state against ours: a reference carrying prefix rows is cut to our T target
// rows; a state with prefix rows also compares its last T rows.
void compareBlock(const std::string& name, const at::Tensor& ours, at::Tensor ref, int64_t target) {
  // With 4096 target rows and a reference of 4200, the first 104 rows are skipped and the last
  // 4096 compared.
  if (ours.size(0) == target && ref.size(0) > target) ref = ref.narrow(0, ref.size(0) - target, target);
  H3Forward::report(name, ours, ref);
  if (ours.size(0) > target) {
    // A reference under T rows is compared in full rather than cut past its start.
    const int64_t rows = std::min(target, ref.size(0));
    // Both sides are counted from their end, because the prefix rows come first and the two
    // prefixes may differ in length.
    H3Forward::report("  target rows", ours.narrow(0, ours.size(0) - rows, rows), ref.narrow(0, ref.size(0) - rows, rows));
  }
}

}  // namespace

// Entries that are not whole numbers are skipped, so the result can be shorter than the list in
// the run description.
std::vector<int64_t> slotsOf(const Dump& dump, const std::string& key) {
  std::vector<int64_t> out;
  const auto& run = dump.run();
  // The key has to be checked before it is indexed: run is const, and indexing a const JSON object
  // with a missing key is undefined behaviour.
  if (!run.contains(key) || !run[key].is_array()) return out;
  for (const auto& v : run[key]) {
    if (v.is_number_integer()) out.push_back(v.get<int64_t>());
  }
  return out;
}

// A gap does not end the search: a file with "ref1" and "ref3" gives two tensors, the second being
// "ref3". Callers therefore see positions in the result, not the numbers in the names.
std::vector<at::Tensor> references(const Arrays& call) {
  std::vector<at::Tensor> out;
  for (int i = 1; i <= 3; ++i) {
    auto it = call.find("ref" + std::to_string(i));
    if (it != call.end()) out.push_back(it->second);
  }
  return out;
}

std::string intList(const std::vector<int64_t>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

std::unique_ptr<QwenImageTransformer> dit(const Flags& flags, const Dump& dump) {
  return ImageParity::timedDiT<QwenImageTransformer>(dump, flags.storage, std::nullopt);
}

// Compares the text encoder with the dump from its input onward: token ids first, then for an edit
// the vision outputs, positions and slots, and the context last. A plain prompt takes the shorter
// path and returns early.
void text(const std::vector<std::string>& args) {
  const Flags flags(args);
  const ImageParity::TextStage stage(flags, ImageArguments::readPrompt);
  const ImageParity::TimedEncoder<QwenImageText> loaded(stage.encoderPath, std::nullopt, flags.storage);
  const QwenImageText& encoder = loaded.encoder;
  const Dump& dump = stage.dump;
  const Arrays& reference = stage.reference;
  const auto& run = dump.run();
  // A missing "edit" entry, or one that is not a boolean, counts as a plain prompt.
  const bool edit = run.contains("edit") && run["edit"].is_boolean() && run["edit"].get<bool>();
  const std::vector<at::Tensor> images = edit ? editImages(dump) : std::vector<at::Tensor>{};
  const std::vector<int64_t> ids = tokenIds(array(reference, "ids", "text.safetensors"));
  // Our tokenizer's ids are only compared. The encoder below runs on the reference ids, so a
  // tokenizer difference does not carry over into the context comparison. The picture count is
  // passed because the tokens depend on it.
  idsLine(encoder.tokenize(stage.prompt, static_cast<int64_t>(images.size())), ids);
  core::memory::resetPeakMemory();
  const ImageRender::Timer encoding;
  if (!edit) {
    const at::Tensor context = encoder.encode(ids);
    core::eval(context);
    say(encodedLine(encoding.seconds()));
    H3Forward::report("context", context, array(reference, "context", "text.safetensors"));
    return;
  }
  const auto encoded = encoder.encode(ids, images);
  // Evaluated before the timer is read, so that work still pending is counted in the printed time.
  core::eval(encoded.context);
  say(encodedLine(encoding.seconds()));
  const Arrays vision = dump.file("vision.safetensors");
  for (size_t m = 0; m < encoded.merged.size(); ++m) {
    const std::string k = std::to_string(m + 1);
    H3Forward::report("merged " + k, encoded.merged[m], array(vision, "merged" + k, "vision.safetensors"));
    for (size_t j = 0; j < encoded.deepstack[m].size(); ++j) {
      // Pictures count from 1 and taps from 0, so the first tap of the first picture is
      // "deepstack1_0" in the file and "deepstack 1.0" in the report.
      const std::string tap = k + "_" + std::to_string(j);
      H3Forward::report("deepstack " + k + "." + std::to_string(j), encoded.deepstack[m][j],
                        array(vision, "deepstack" + tap, "vision.safetensors"));
    }
  }
  H3Forward::report("positions", encoded.positions, array(vision, "positions", "vision.safetensors"));
  const std::vector<int64_t> theirs = slotsOf(dump, "image_slots");
  // A mismatch is only printed; the context is still compared afterwards.
  say("  slots: ours " + intList(encoded.slots) + ", ComfyUI " + intList(theirs) +
      (encoded.slots == theirs ? ", identical" : ", MISMATCH"));
  H3Forward::report("context", encoded.context, array(reference, "context", "text.safetensors"));
}

// Replays one recorded DiT call: the inputs come from the call file, the prefix is built from
// context and references, and the output is compared with the recorded one. Call 0 can also be
// compared block by block, which helps to find the first block that drifts.
void forward(const std::vector<std::string>& args) {
  const Flags flags(args);
  const Dump dump(flags.dump);
  const auto callText = flags.option("call").value_or("0");
  const int64_t n = OptionNumbers::integer("--call", callText);
  // Only the sign is checked here; the number then selects the file that dump.file reads.
  if (n < 0) throw SmokeError("--call " + callText + " is not a recorded call");
  const std::string callFile = numbered("call", n) + ".safetensors";
  const Arrays call = dump.file(callFile);
  const auto model = dit(flags, dump);
  // Block states are looked for with call 0 alone. For other calls the map stays empty, which
  // leaves traced null and skips the block comparison.
  const Arrays blocks = n == 0 && dump.has("blocks.safetensors") ? dump.file("blocks.safetensors") : Arrays{};
  QwenImageTransformer::Trace trace;
  QwenImageTransformer::Trace* traced = blocks.empty() ? nullptr : &trace;
  // Flattening first lets the recorded timestep have any shape, as long as it holds at least one
  // element; the first one is used.
  const float sigma = array(call, "timestep", callFile).to(at::kFloat).reshape({-1})[0].item<float>();
  const std::vector<at::Tensor> refs = references(call);
  const at::Tensor x = array(call, "x", callFile);
  const at::Tensor context = array(call, "context", callFile);
  // Reset after the model is loaded, so that the peak printed below belongs to this call rather
  // than to the loading.
  core::memory::resetPeakMemory();
  const ImageRender::Timer running;
  // x has no batch dimension: height and width are dimensions 1 and 2. Their product is the number
  // of target rows, so a 64x64 input has 4096.
  const int64_t h = x.size(1), w = x.size(2);
  // The prefix is built inside the timed span and given the same trace as the call, so the printed
  // seconds cover both.
  const auto prefix = model->prefix(context, refs, slotsOf(dump, "dit_image_slots"), {h, w}, traced);
  const at::Tensor out = (*model)(x, sigma, prefix, traced);
  core::eval(out);
  say("call " + std::to_string(n) + " (sigma " + fixed(sigma, 6) + "): " + std::to_string(prefix.length) +
      " prefix rows (" + std::to_string(refs.size()) + " references), " + fixed(running.seconds(), 2) + "s, peak " +
      peakText());
  if (traced) {
    // The input of the first block comes first, then the output of each layer in order, so the
    // report reads from the start of the network to its end.
    std::vector<std::string> names{"block00_in"};
    for (int64_t b = 0; b < model->config().layers; ++b) names.push_back(blockName(b));
    for (const auto& name : names) {
      auto ours = trace.states.find(name);
      auto ref = blocks.find(name);
      // A state found on one side only is passed over without a line, so a dump may hold just some
      // of the blocks.
      if (ours == trace.states.end() || ref == blocks.end()) continue;
      compareBlock(name, ours->second, ref->second, h * w);
    }
  }
  H3Forward::report("output", out, array(call, "out", callFile));
}

}  // namespace velmora::QwenImageParity

namespace velmora {

// These entries take the command's arguments to the stage functions. text and forward are defined
// above; sample, decode and vaeEncode are in QwenImageParityStages.cpp.
void runQwenImageParityText(const CommandArgs& args) { QwenImageParity::text(args); }
void runQwenImageParityForward(const CommandArgs& args) { QwenImageParity::forward(args); }
void runQwenImageParitySample(const CommandArgs& args) { QwenImageParity::sample(args); }
void runQwenImageParityDecode(const CommandArgs& args) { QwenImageParity::decode(args); }
void runQwenImageParityVAEEncode(const CommandArgs& args) { QwenImageParity::vaeEncode(args); }

}  // namespace velmora

namespace velmora {

namespace {

const char* const kQwenImageDump = "tools/qwen_image_dump";

}  // namespace

const CommandHelp& qwenImageTextHelp() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for callers. The other help functions here work the same way.
  static const CommandHelp help{
      "usage: velmora qwen-image-text --dump <dir> --prompt-file <f> [--storage int8|w8a8]\n"
      "The Qwen-Image text encoder against tools/qwen_image_dump.",
      {SharedOptions::dump(kQwenImageDump), SharedOptions::promptFile(),
       SharedOptions::storage("resident|int8|packed|w8a8", "the text encoder", "int8")}};
  return help;
}

const CommandHelp& qwenImageForwardHelp() {
  static const CommandHelp help{
      "usage: velmora qwen-image-forward --dump <dir> [--call N] [--storage int8|w8a8]\n"
      "One Qwen-Image DiT call against the dump.",
      {SharedOptions::dump(kQwenImageDump), SharedOptions::call(),
       SharedOptions::storage("resident|int8|packed|w8a8", "the DiT", "int8")}};
  return help;
}

const CommandHelp& qwenImageSampleHelp() {
  static const CommandHelp help{
      "usage: velmora qwen-image-sample --dump <dir> [--storage int8|w8a8] [--save f]\n"
      "The Qwen-Image schedule, noise and sampling loop against the dump.",
      {SharedOptions::dump(kQwenImageDump), SharedOptions::storage("resident|int8|packed|w8a8", "the DiT", "int8"),
       SharedOptions::save("the sampled latent (\"latent\")")}};
  return help;
}

// The default path named in this help is repeated in decode, and the two have to be changed
// together.
const CommandHelp& qwenImageDecodeHelp() {
  static const CommandHelp help{
      "usage: velmora qwen-image-decode --dump <dir> [--latent f] [--out f.png] [--vae-dtype f32|bf16|f16]\n"
      "The Qwen-Image 2.1 VAE decode against the dump.",
      {SharedOptions::dump(kQwenImageDump), SharedOptions::latent(),
       {"--out", "<f.png>", "write the decoded image as an RGBA PNG to this path; default "
                            "/tmp/qwen-image-decode.png"},
       SharedOptions::vaeDtype("f32|bf16|f16", "f32")}};
  return help;
}

// f16 is not offered because vaeEncode calls vaeDtype with f16 false, which rejects it; decode
// accepts it.
const CommandHelp& qwenImageVAEEncodeHelp() {
  static const CommandHelp help{
      "usage: velmora qwen-image-vae-encode --dump <dir> [--vae-dtype f32|bf16]\n"
      "The Qwen-Image 2.1 VAE encode of an edit's pictures against the dump.",
      {SharedOptions::dump(kQwenImageDump), SharedOptions::vaeDtype("f32|bf16", "f32")}};
  return help;
}
}  // namespace velmora
