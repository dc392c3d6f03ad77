// "h3-vae-encode": the H3 video VAE encoder on a reference run's images and frames, each latent
// held against the recorded one, or one tile followed through the encoder's stages.
#include <cstdio>

#include "H3/H3References.hpp"
#include "H3/H3VideoEncoder.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Eval.hpp"
#include "velmora/H3/H3DumpArgs.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/Paths.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Program/SharedOptions.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora {
namespace {

using Ideogram4Parity::Arrays;
using Ideogram4Parity::shapeText;

std::string vaeEncodeExponent(double value) { return support::formatExponent(value, 3); }

std::string encoderPath() { return Paths::models() + "/vae/minimax_h3_video_vae_fp16.safetensors"; }

struct VAEEncodeOptions {
  std::optional<std::string> trace, dump, ref;
  at::ScalarType dtype = at::kHalf;
};

// Walks the arguments in pairs, since every flag here takes a value. Whether a needed file was
// named is left to the caller to check.
VAEEncodeOptions parseVAEEncodeOptions(const std::vector<std::string>& args) {
  VAEEncodeOptions o;
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    if (flag != "--trace" && flag != "--dump" && flag != "--ref" && flag != "--dtype") {
      throw SmokeError("unknown flag " + flag);
    }
    if (i + 1 >= args.size()) throw SmokeError(flag + " needs a value");
    const std::string& value = args[i + 1];
    if (flag == "--trace") o.trace = value;
    if (flag == "--dump") o.dump = value;
    if (flag == "--ref") o.ref = value;
    if (flag == "--dtype") o.dtype = value == "f32" ? at::kFloat : at::kHalf;
  }
  return o;
}

const char* dtypeName(at::ScalarType dtype) { return dtype == at::kFloat ? "float32" : "float16"; }

// Converts to float32 before squaring, because half precision ends at 65504 and a value of 256
// would already square past it.
double rms(const at::Tensor& t) { return t.to(at::kFloat).square().mean().sqrt().item<double>(); }

// "%-18s %s  rel rms err %.3e  rel max err %.3e", with no floors.
void stageLine(const std::string& name, const at::Tensor& value, const at::Tensor& reference, bool cast) {
  // Without the cast the subtraction follows ATen's type promotion: half against float32 is
  // computed in float32, but half against half stays in half.
  const at::Tensor d = (cast ? value.to(at::kFloat) : value) - reference;
  char padded[64];
  std::snprintf(padded, sizeof padded, "%-18s", name.c_str());
  // Both errors are relative to the reference: an rms error of 0.01 against a reference rms of 2
  // gives 0.005. A reference of zeros divides by zero and prints as inf or nan.
  const double relRms = rms(d) / rms(reference);
  const double relMax = d.abs().max().item<double>() / reference.abs().max().to(at::kDouble).item<double>();
  say(std::string(padded) + " " + shapeText(value.sizes()) + "  rel rms err " + vaeEncodeExponent(relRms) + "  rel max err " +
      vaeEncodeExponent(relMax));
}

// Follows one input through the encoder and compares each stage inside the callback, while the
// encoder is still running, so the tensors needn't be collected. The final latent comes from a
// separate full encode and is checked when the file holds one.
void traceMode(const std::string& file, at::ScalarType dtype) {
  const Arrays arrays = Ideogram4Parity::readArrays(file);
  const at::Tensor input = Ideogram4Parity::array(arrays, "input", file);
  const h3::H3VideoEncoder encoder(encoderPath(), dtype);
  encoder.traceTile(input, [&](const std::string& stage, const at::Tensor& value) {
    const auto reference = arrays.find("trace." + stage);
    // Stages are matched by name under the "trace." prefix, and one without a recorded tensor
    // prints nothing.
    if (reference == arrays.end()) return;
    core::eval(value);
    stageLine(stage, value, reference->second.to(at::kFloat), true);
  });
  if (const auto latent = arrays.find("latent"); latent != arrays.end()) {
    // Moves the channel axis from second to last place, [N, C, T, H, W] to [N, T, H, W, C], to
    // line up with the recorded latent before subtracting.
    const at::Tensor ours = encoder.encode(input).permute({0, 2, 3, 4, 1});
    stageLine("latent", ours, latent->second, false);
  }
}

// One thing to encode, with the name used in its printed line. An entry without a reference is
// still encoded and timed, just not compared.
struct Entry {
  std::string name;
  at::Tensor input;
  std::optional<at::Tensor> reference;
};

// Rebuilds the encoder inputs from the image paths and sizes recorded in the dump's run arguments.
// The position in the path list gives the latent's name, so the second path is compared with
// "ref1_latent".
std::vector<Entry> dumpEntries(const std::string& directory) {
  const Ideogram4Parity::Dump dump(directory);
  const H3DumpArgs args(dump.run());
  const Arrays cond = dump.file("cond.safetensors");
  const auto* refs = &args.list("ref");
  const int64_t width = args.integer("width"), height = args.integer("height");
  // Applies when the run recorded no sizing. A recorded value that isn't a string, or names no
  // known sizing, throws instead of falling back to this one.
  std::string sizingText = "match";
  if (const auto given = args.json().find("ref_image_size"); given != args.json().end()) {
    if (!given->is_string()) throw std::runtime_error("run.json args \"ref_image_size\" is not a string");
    sizingText = given->get<std::string>();
  }
  const auto sizing = h3::H3References::sizing(sizingText);
  if (!sizing) throw std::runtime_error("run.json args \"ref_image_size\" is neither match nor max: " + sizingText);
  std::vector<Entry> entries;
  for (size_t i = 0; i < refs->size(); ++i) {
    if (!(*refs)[i].is_string()) throw std::runtime_error("run.json args \"ref\" is not a list of paths");
    const at::Tensor image = h3::H3References::load((*refs)[i].get<std::string>(), width, height, *sizing);
    const auto latent = cond.find("ref" + std::to_string(i) + "_latent");
    // The added leading axis makes the picture a clip of one frame, the form in which the encoder
    // is given its input.
    entries.push_back({"image " + std::to_string(i), image.unsqueeze(0),
                       latent == cond.end() ? std::nullopt : std::optional<at::Tensor>(latent->second)});
  }
  return entries;
}

// Takes inputs stored as tensors, so unlike the dump route no picture is loaded or sized here.
std::vector<Entry> referenceEntries(const std::string& file) {
  const Arrays arrays = Ideogram4Parity::readArrays(file);
  const auto optional = [&](const std::string& key) {
    const auto found = arrays.find(key);
    return found == arrays.end() ? std::nullopt : std::optional<at::Tensor>(found->second);
  };
  std::vector<Entry> entries;
  // Counts up until a number is missing, so a file with img0, img1 and img3 yields two images and
  // img3 is not reached.
  for (int64_t i = 0;; ++i) {
    const auto input = optional("img" + std::to_string(i) + "_input");
    if (!input) break;
    entries.push_back({"image " + std::to_string(i), input->unsqueeze(0), optional("ref" + std::to_string(i) + "_latent")});
  }
  // The clip goes in as stored, with or without a batch axis; encodeEntries removes that axis if
  // there is one.
  if (const auto frames = optional("frames")) entries.push_back({"video", *frames, optional("video_latent")});
  return entries;
}

// Loads the encoder once for the whole list and times that apart from the entries, whose clocks
// start anew for each one.
void encodeEntries(const std::vector<Entry>& entries, at::ScalarType dtype) {
  const ImageRender::Timer loading;
  const h3::H3VideoEncoder encoder(encoderPath(), dtype);
  say(std::string("loaded video VAE encoder (") + dtypeName(dtype) + ") in " + fixed(loading.seconds(), 1) + "s");
  for (const Entry& e : entries) {
    const ImageRender::Timer clock;
    // A clip with its batch axis goes in as its frames.
    const at::Tensor frames = e.input.dim() == 5 ? e.input.select(0, 0) : e.input;
    const at::Tensor latent = encoder.encode(frames.to(at::kFloat));
    // Done before the clock is read and before the latent is compared, so the printed seconds
    // cover the evaluation.
    core::eval(latent);
    say(e.name + ": " + shapeText(e.input.sizes()) + " \u2192 " + shapeText(latent.sizes()) + " in " +
        fixed(clock.seconds(), 2) + "s, peak " + Ideogram4Parity::peakText());
    if (!e.reference) continue;
    H3Forward::report("latent vs ComfyUI", latent, *e.reference);
    // The reference is raised to float32 first, so the difference is taken in at least that
    // precision even if the file stores half.
    const at::Tensor d = latent - e.reference->to(at::kFloat);
    say("    max abs diff " + fixed(d.abs().max().item<double>(), 4) + ", rms diff " + fixed(rms(d), 5) + " (ref rms " +
        fixed(rms(*e.reference), 3) + ")");
  }
}

}  // namespace

void runH3VAEEncode(const CommandArgs& args) {
  const VAEEncodeOptions o = parseVAEEncodeOptions(args);
  // A trace file wins and returns here, which is why the check for the other two comes afterwards.
  // Given both a dump and a reference file, the dump is used.
  if (o.trace) return traceMode(*o.trace, o.dtype);
  if (!o.dump && !o.ref) throw SmokeError("--dump <dir> or --ref <file> is required");
  encodeEntries(o.dump ? dumpEntries(*o.dump) : referenceEntries(*o.ref), o.dtype);
}

}  // namespace velmora

namespace velmora {

const CommandHelp& h3VAEEncodeHelp() {
  // Constructed once, on the first call; later calls return the same object.
  static const CommandHelp help{
      "usage: velmora h3-vae-encode (--dump <dir> | --ref <file> | --trace <file>) [--dtype f16|f32]\n"
      "The video VAE encoder against ComfyUI.",
      {
          {"--dump", "<dir>", "an H3 dump whose reference images are encoded and compared"},
          {"--ref", "<file>", "a safetensors file of reference images and frames with their latents"},
          {"--trace", "<file>", "a stage-by-stage trace file to compare with (wins over the other two)"},
          {"--dtype", "f16|f32", "the encoder's element type: f32 for float32, anything else float16; "
                                 "default f16"},
      }};
  return help;
}
}  // namespace velmora
