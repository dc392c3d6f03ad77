// qwen-image-sample, qwen-image-decode, qwen-image-vae-encode and the RGBA PNG comparison.
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "QwenImage/QwenImageSampler.hpp"
#include "QwenImage/QwenImageTransformer.hpp"
#include "QwenImage/QwenImageVAEDecoder.hpp"
#include "QwenImage/QwenImageVAEEncoder.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Memory.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "VelmoraCore/StoredTensor.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/QwenImage/QwenImageParity.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::QwenImageParity {
namespace {

using namespace Ideogram4Parity;
using qwenimage::QwenImageSampler;

// The f16 argument decides both whether "f16" is accepted and which choices the error lists, so
// the message agrees with what the command takes. Without the option the dtype is f32.
at::ScalarType vaeDtype(const Flags& flags, bool f16) {
  const std::string name = flags.option("vae-dtype").value_or("f32");
  if (name == "f32") return at::kFloat;
  if (name == "bf16") return at::kBFloat16;
  if (name == "f16" && f16) return at::kHalf;
  throw SmokeError(std::string("--vae-dtype ") + (f16 ? "f32|bf16|f16" : "f32|bf16") + ", got " + name);
}

}  // namespace

// Checks the schedule and the noise before loading the DiT, so their results appear without
// waiting for the weights. The loop then runs from that noise, each step is compared as it
// happens, and the final latent last.
void sample(const std::vector<std::string>& args) {
  const Flags flags(args);
  const Dump dump(flags.dump);
  const int64_t seed = dump.integer("seed");
  const auto mode = QwenImageSampler::mode(dump.text("mode"));
  if (!mode) throw SmokeError("unknown mode");
  const std::vector<float> sigmas = QwenImageSampler::sigmas(*mode);
  scheduleCheck(sigmas, dump.numbers("sigmas"), false, true);
  const at::Tensor noise = noiseCheck(seed, array(dump.file("noise.safetensors"), "noise", "noise.safetensors"));
  const auto model = dit(flags, dump);
  const QwenImageSampler sampler(*model);
  const Arrays call = dump.file("call00.safetensors");
  // The references and slots are fixed inputs of the run, so the prefix is built once, from the
  // first call's file, and serves every step.
  const std::vector<at::Tensor> refs = references(call);
  const at::Tensor context = array(dump.file("text.safetensors"), "context", "text.safetensors");
  const auto prefix = model->prefix(context, refs, slotsOf(dump, "dit_image_slots"), {noise.size(2), noise.size(3)});
  const Arrays steps = dump.file("steps.safetensors");
  core::memory::resetPeakMemory();
  const ImageRender::Timer sampling;
  const at::Tensor latent = sampler.sample(noise[0], sigmas, prefix, [&](const QwenImageSampler::Step& step) {
    // The schedule holds both ends of each step, so it has one more value than there are steps: 5
    // sigmas print "step 1/4" to "step 4/4".
    say("step " + std::to_string(step.index + 1) + "/" + std::to_string(sigmas.size() - 1) + " sigma " +
        fixed(step.sigma, 6));
    stepCheck(step.index, step.x, step.denoised, steps);
  });
  core::eval(latent);
  say(sampledLine(sampling.seconds()));
  // The loop runs on noise[0], without a batch dimension, so the dump's latent is indexed the same
  // way before the comparison.
  H3Forward::report("final", latent, array(dump.file("final.safetensors"), "latent", "final.safetensors")[0]);
  if (auto path = flags.option("save")) {
    saveArrays(*path, {{"latent", latent}});
  }
}

void decode(const std::vector<std::string>& args) {
  const Flags flags(args);
  const Dump dump(flags.dump);
  const at::ScalarType dtype = vaeDtype(flags, true);
  const auto file = flags.option("latent");
  // A latent given by option replaces only the input. The decoded image and the PNG are still
  // compared with the dump's, so a latent from another run shows its own differences there too.
  at::Tensor latent = file ? latentArray(readArrays(*file), "latent", *file)
                           : latentArray(dump.file("final.safetensors"), "latent", "final.safetensors");
  // Accepts a latent with or without a leading batch dimension; of a batch, only the first entry
  // is decoded.
  if (latent.dim() == 4) latent = latent[0];
  const ImageRender::Timer loading;
  const qwenimage::QwenImageVAEDecoder vae(core::Checkpoint(modelPath("vae", dump.text("vae"))), dtype);
  say("loaded VAE (" + std::string(core::dtypeName(dtype)) + ") in " + fixed(loading.seconds(), 1) + "s");
  core::memory::resetPeakMemory();
  const ImageRender::Timer decoding;
  const at::Tensor image = vae.decode(latent);
  core::eval(image);
  say("decoded " + shapeText(image.sizes()) + " in " + fixed(decoding.seconds(), 2) + "s, peak " + peakText());
  H3Forward::report("decoded", image, array(dump.file("decoded.safetensors"), "image", "decoded.safetensors"));
  const std::string out = flags.option("out").value_or("/tmp/qwen-image-decode.png");
  // Written beside the target and renamed: a link planted at the default path is replaced, not followed.
  core::RGBImage::writeComfyRGBA(image, out);
  comparePNG(out, dump.path("image.png"));
}

void vaeEncode(const std::vector<std::string>& args) {
  const Flags flags(args);
  const Dump dump(flags.dump);
  const at::ScalarType dtype = vaeDtype(flags, false);
  const Arrays images = dump.file("images.safetensors");
  const Arrays refs = dump.file("refs.safetensors");
  const Arrays call = dump.file("call00.safetensors");
  const qwenimage::QwenImageVAEEncoder encoder(core::Checkpoint(modelPath("vae", dump.text("vae"))), dtype);
  for (int l = 1; l <= 3; ++l) {
    const std::string k = std::to_string(l);
    auto image = images.find("image" + k);
    // Stops at the first missing number, unlike references(), which skips gaps: with "image1" and
    // "image3" only the first is encoded.
    if (image == images.end()) break;
    qwenimage::QwenImageVAEEncoder::Trace trace;
    const ImageRender::Timer encoding;
    // Only the first picture is traced. For the others the trace stays empty, so the loop over the
    // levels prints nothing.
    const at::Tensor latent = encoder.encode(image->second, l == 1 ? &trace : nullptr);
    core::eval(latent);
    say("image " + k + " " + shapeText(image->second.sizes()) + ": encoded in " + fixed(encoding.seconds(), 2) + "s");
    for (const char* name : {"level0", "level1", "level2", "level3", "level4", "head"}) {
      auto ours = trace.states.find(name);
      auto theirs = refs.find(name);
      if (ours == trace.states.end() || theirs == refs.end()) continue;
      // Drops the batch dimension and moves the last dimension to the front, so a state of
      // 1x64x48x96 is compared as 96x64x48.
      H3Forward::report(name, ours->second[0].permute({2, 0, 1}), theirs->second);
    }
    H3Forward::report("latent " + k, latent, array(refs, "latent" + k, "refs.safetensors"));
    auto input = call.find("ref" + k);
    if (input != call.end()) {
      // Compares the latent in the form the DiT receives, after latentIn and in bfloat16, with the
      // recorded reference of the first call.
      H3Forward::report("latent " + k + " in", QwenImageSampler::latentIn(latent).to(at::kBFloat16), input->second);
    }
  }
}

std::string comparePNGLine(const std::string& ours, const std::string& reference) {
  std::vector<uint8_t> a, b;
  try {
    a = core::RGBImage::loadRGBA(ours);
    b = core::RGBImage::loadRGBA(reference);
  } catch (const std::exception&) {
    // Sizes 0 and 1 can never be equal, so a failed load of either file ends in the cannot-compare
    // line, even when the first had loaded.
    a.clear();
    b = {0};
  }
  // Two empty images compare nothing: the cannot-compare line rather than a division by zero.
  if (a.size() != b.size() || a.empty()) return "  png: cannot compare " + ours + " with " + reference;
  size_t same = 0;
  int largest = 0;
  double squares = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const int d = static_cast<int>(a[i]) - static_cast<int>(b[i]);
    same += d == 0;
    largest = std::max(largest, std::abs(d));
    squares += static_cast<double>(d) * d;
  }
  const double n = static_cast<double>(a.size());
  const double mse = squares / n;
  // 65025 is 255 squared, the largest squared byte difference. A mean square of 1 gives 48.1 dB;
  // identical bytes print "inf" rather than dividing by zero.
  const std::string psnr = mse == 0 ? "inf" : fixed(10 * std::log10(65025.0 / mse), 1);
  return "  png: " + fixed(static_cast<double>(same) * 100 / n, 2) + "% of bytes identical, max difference " +
         std::to_string(largest) + ", PSNR " + psnr + " dB (" + ours + ")";
}

void comparePNG(const std::string& ours, const std::string& reference) { say(comparePNGLine(ours, reference)); }

}  // namespace velmora::QwenImageParity
