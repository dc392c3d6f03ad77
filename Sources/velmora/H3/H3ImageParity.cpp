/*
 * Replays an image render stage by stage on a dump's recorded inputs and reports how close each
 * result comes to the recorded one. The dump, its conditioning arrays and its schedule are
 * gathered first, and the chosen stages then run from them in a fixed order: text, references,
 * transformer, decode. A stage doesn't take its input from the one before it, so a difference in
 * one is not passed on to the next. The decode needs just the flags and the run record, which lets
 * it be called by itself.
 */
#include "velmora/H3/H3ImageParity.hpp"

#include "H3/H3Conditioner.hpp"
#include "H3/H3Image.hpp"
#include "H3/H3VideoDecoder.hpp"
#include "H3/H3VideoEncoder.hpp"
#include "Support/AtomicFile.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Eval.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/H3/H3ImageParityStages.hpp"
#include "velmora/H3/H3ImageRender.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Program/Resources.hpp"
#include "velmora/Program/SharedOptions.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::H3ImageParity {
namespace {

using Ideogram4Parity::array;
using Ideogram4Parity::modelPath;
using nlohmann::json;

// refName(0, "_latent") is "ref0_latent", a key of cond.safetensors.
std::string refName(size_t i, const char* what) { return "ref" + std::to_string(i) + what; }

// The length of the run's "refs" list of objects; 0 for anything else.
size_t referenceCount(const json& run) {
  const auto refs = run.find("refs");
  if (refs == run.end() || !refs->is_array()) return 0;
  for (const auto& entry : *refs) {
    // One entry of another kind voids the whole list, so a malformed list counts as no references
    // and not as a shorter list.
    if (!entry.is_object()) return 0;
  }
  return refs->size();
}

// The run's "image_u8_shape" when it is a list of whole numbers; a side below 0 (or past 64
// bits) is refused rather than taken for no shape.
std::optional<std::vector<int64_t>> imageShape(const json& run) {
  const auto shape = run.find("image_u8_shape");
  if (shape == run.end() || !shape->is_array()) return std::nullopt;
  std::vector<int64_t> out;
  for (const auto& side : *shape) {
    if (!side.is_number_integer()) return std::nullopt;
    // The parser stores whole numbers as unsigned or signed. An unsigned one is held against the
    // 64-bit limit before it is read as signed, a signed one just has to be 0 or more. [512, 512,
    // 3] passes, while -1 throws.
    if (side.is_number_unsigned() ? side.get<uint64_t>() > uint64_t{INT64_MAX} : side.get<int64_t>() < 0)
      throw std::runtime_error("run.json \"image_u8_shape\" holds " + side.dump() + ", not a size of 0 or more");
    out.push_back(side.get<int64_t>());
  }
  return out;
}

at::Tensor referenceImage(const Ideogram4Parity::Dump& dump, const std::vector<int64_t>& shape) {
  int64_t count = 1;
  for (int64_t side : shape) {
    // The product is the byte count the file must have: [512, 512, 3] needs 786432. A wrapped
    // product could agree with a file that doesn't fit the shape, so overflow is refused.
    if (__builtin_mul_overflow(count, side, &count)) throw std::runtime_error("run.json \"image_u8_shape\" is too large");
  }
  std::string bytes = support::readFile(dump.path("image.u8"));
  if (static_cast<int64_t>(bytes.size()) != count) {
    throw std::runtime_error("image.u8 holds " + std::to_string(bytes.size()) + " bytes, \"image_u8_shape\" " +
                             Ideogram4Parity::shapeText(shape) + " needs " + std::to_string(count));
  }
  // from_blob borrows the memory of the local string; the conversion to float makes the copy that
  // outlives it. The size check above has to come first, as from_blob reads as far as the shape
  // says.
  return at::from_blob(bytes.data(), shape, at::kByte).to(at::kFloat);
}

}  // namespace

// The flags give the dump's directory, and args reads that dump's run record, so each of these
// needs the one before it.
Prepared::Prepared(const std::vector<std::string>& arguments)
    : flags(arguments), dump(flags.dump), stage(flags.option("stage").value_or("all")), args(dump.run()) {
  cond = dump.file("cond.safetensors");
  sigmas = dump.numbers("sigmas");
  H3Forward::finiteTimes(std::vector<float>(sigmas.begin(), sigmas.end()), "run.json \"sigmas\"");
  // The list in run.json says how many references there are; the latents come from the
  // conditioning arrays. The later stages count references by refLatents.
  for (size_t i = 0, n = referenceCount(dump.run()); i < n; ++i) {
    refLatents.push_back(array(cond, refName(i, "_latent"), "cond.safetensors"));
  }
  seed = args.seed();
  // Switches the prompt text, picture label, reference fitting, schedule, LoRA and sampler in the
  // stages that follow.
  pH3 = args.text("model") == "p-h3";
}

// Encodes the prompt with the recorded vision pictures instead of refitted ones, so the context
// line tests the tokens and the encoder alone. How the pictures are fitted is left to refsStage.
void textStage(const Prepared& p) {
  const h3::H3Conditioner encoder(modelPath("text_encoders", p.args.text("clip")), Resources::path("qwen25_tokenizer"),
                                  false);
  const ImageRender::Timer clock;
  std::vector<at::Tensor> images;
  for (size_t i = 0; i < p.refLatents.size(); ++i) images.push_back(array(p.cond, refName(i, "_vision"), "cond.safetensors")[0].to(at::kFloat));
  const std::string given = p.args.text("prompt");
  // The p-h3 prompt is rewritten before encoding, and the rewrite depends on whether there are
  // pictures, so the images have to be gathered first.
  const std::string prompt = p.pH3 ? h3::H3Image::pH3Prompt(given, !images.empty()) : given;
  const std::vector<h3::H3Prompt::Reference> kinds(images.size(), h3::H3Prompt::Reference::image);
  const auto out = encoder.encode(prompt, kinds, images, std::nullopt, p.pH3 ? "<Picture %d>: " : "Picture %d: ");
  core::eval(out.context);
  say("text: " + std::to_string(out.context.size(0)) + " tokens in " + fixed(clock.seconds(), 1) + "s");
  H3Forward::report("context", out.context, array(p.cond, "context", "cond.safetensors"));
  // The tags are optional in a dump; without them no line is printed.
  if (const auto tags = p.cond.find("token_tags"); tags != p.cond.end()) {
    // Converted to int and made contiguous so that the pointer range below reads the values in
    // order, whatever type or layout they were saved in.
    const at::Tensor flat = tags->second.to(at::kInt).reshape({-1}).contiguous();
    const std::vector<int> theirs(flat.data_ptr<int>(), flat.data_ptr<int>() + flat.numel());
    say(std::string("  token tags: ") + (theirs == out.tags ? "identical" : "MISMATCH"));
  }
}

void refsStage(const Prepared& p) {
  if (p.refLatents.empty()) return;
  H3ImageRender::Options options;
  options.model = p.pH3 ? H3ImageRender::Model::pH3 : H3ImageRender::Model::minimax;
  for (const auto& image : p.dump.list("images")) {
    if (!image.is_string()) throw std::runtime_error("run.json \"images\" is not a list of strings");
    options.images.push_back(image.get<std::string>());
  }
  options.width = p.args.integer("width");
  options.height = p.args.integer("height");
  const auto refs = H3ImageRender::references(options);
  // Extra pictures are tolerated and ignored. Fewer would make the loop below index past the end
  // of refs.
  if (refs.size() < p.refLatents.size()) {
    throw std::runtime_error("run.json \"images\" gives " + std::to_string(refs.size()) + " reference(s), \"refs\" " +
                             std::to_string(p.refLatents.size()));
  }
  const h3::H3VideoEncoder encoder(modelPath("vae", p.args.text("vae")), at::kHalf);
  for (size_t i = 0; i < p.refLatents.size(); ++i) {
    const std::string n = "ref " + std::to_string(i);
    const at::Tensor pixels = array(p.cond, refName(i, "_pixels"), "cond.safetensors");
    H3Forward::report(n + " vision pixels", refs[i].vision, array(p.cond, refName(i, "_vision"), "cond.safetensors")[0]);
    H3Forward::report(n + " vae pixels", refs[i].pixels, pixels[0]);
    // Encoded from the recorded pixels and not from refs[i].pixels, so a fitting difference in the
    // two lines above doesn't show up in this one.
    H3Forward::report(n + " latent (from ComfyUI's pixels)", encoder.encodeImage(pixels), p.refLatents[i]);
  }
}

// Builds its own view of the dump from the flags, so it works without a Prepared.
void decode(const Ideogram4Parity::Flags& flags, const json& run, const std::string& stage) {
  if (stage != "decode" && stage != "all") return;
  const auto shape = imageShape(run);
  if (!shape) return;
  const H3DumpArgs args(run);
  const Ideogram4Parity::Dump dump(flags.dump);
  // A file written by the sample stage's --save fits here, since it stores its latent under the
  // same "video" key.
  const std::string file = flags.option("latent").value_or(dump.path("final.safetensors"));
  const at::Tensor latent = array(Ideogram4Parity::readArrays(file), "video", file);
  const ImageRender::Timer clock;
  const h3::H3VideoDecoder decoder(modelPath("vae", args.text("vae")), at::kHalf, core::Int8Storage::int8);
  // Takes the first batch element and its first frame, then moves the channels last: [1, 3, 1, H,
  // W] becomes [H, W, 3], the order of the reference bytes.
  const at::Tensor image = decoder.decodeImage(latent).select(0, 0).select(1, 0).permute({1, 2, 0}).contiguous();
  core::eval(image);
  say("decoded " + Ideogram4Parity::shapeText(image.sizes()) + " in " + fixed(clock.seconds(), 1) + "s");
  const at::Tensor reference = referenceImage(dump, *shape);
  // Puts our image on the reference's scale of whole numbers from 0 to 255, so differences count
  // byte steps: 0.5 becomes 127.5 and rounds to 128.
  const at::Tensor ours = (image.to(at::kFloat).clamp(0, 1) * 255).round();
  // The number of values is what has to match; ours then takes the reference's shape, so an extra
  // axis of length 1 there does no harm.
  if (reference.numel() != ours.numel()) {
    say("  image: shape mismatch " + Ideogram4Parity::shapeText(image.sizes()) + " vs " +
        Ideogram4Parity::shapeText(*shape));
  } else {
    const at::Tensor d = (ours.reshape(reference.sizes()) - reference).abs();
    // The comparison gives ones and zeros, whose mean is a share: 30 values out of 1000 print as
    // 3.00%.
    say("  image: mean abs diff " + fixed(d.mean().item<double>(), 3) + " / 255, max " +
        fixed(d.max().item<double>(), 0) + ", " + fixed(100 * (d > 2).to(at::kFloat).mean().item<double>(), 2) +
        "% of bytes differ by more than 2");
  }
  // Also reached after a shape mismatch, so the picture can still be looked at.
  if (const auto out = flags.option("out")) core::RGBImage::fromFloatArray(image).writePNG(*out);
}

void run(const std::vector<std::string>& arguments) {
  const Prepared p(arguments);
  if (p.runs("text")) textStage(p);
  if (p.runs("refs")) refsStage(p);
  // One call serves both stages, so the transformer is loaded once even when both run.
  if (p.runs("forward") || p.runs("sample")) ditStages(p);
  decode(p.flags, p.dump.run(), p.stage);
}

}  // namespace velmora::H3ImageParity

namespace velmora {

void runH3ImageParity(const CommandArgs& args) { H3ImageParity::run(args); }

}  // namespace velmora

namespace velmora {

const CommandHelp& h3ImageParityHelp() {
  static const CommandHelp help{
      "usage: velmora h3-image-parity --dump <dir> [--stage text|refs|forward|sample|decode|all] [--call N]\n"
      "                               [--storage resident|int8|packed|w8a8] [--save <file>] [--latent <file>]\n"
      "                               [--out <file>]\n"
      "Each H3 image stage against tools/h3_image_dump.",
      {
          SharedOptions::dump("tools/h3_image_dump"),
          {"--stage", "text|refs|forward|sample|decode|all", "which stage to compare; default all"},
          {"--call", "N", "forward stage: replay only the recorded call N; default every call"},
          SharedOptions::storage("resident|int8|packed|w8a8", "the DiT", "int8"),
          SharedOptions::save("the sampled latent (sample stage)"),
          {"--latent", "<file>", "decode stage: decode this file's \"video\" instead of the dump's final latent"},
          {"--out", "<file>", "decode stage: also write the decoded image as a PNG"},
      }};
  return help;
}
}  // namespace velmora
