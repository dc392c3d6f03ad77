// moss-sample and moss-decode against a reference dump.
#include <algorithm>
#include <cmath>

#include "Flux2VAE/Flux2VAEDecoder.hpp"
#include "MOSSImage/MOSSMode.hpp"
#include "MOSSImage/MOSSSampler.hpp"
#include "MOSSImage/MOSSSchedule.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Memory.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "VelmoraCore/TorchGenerator.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/MOSSImage/MOSSParity.hpp"
#include "velmora/MOSSImage/MOSSParityCalls.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::MOSSParity {
namespace {

using Ideogram4Parity::array;
using Ideogram4Parity::Arrays;
using Ideogram4Parity::Dump;
using Ideogram4Parity::numbered;
using mossimage::MOSSMode;
using mossimage::MOSSSampler;

// Entry 0 of the first axis.
at::Tensor first(const Arrays& arrays, const std::string& key, const std::string& file) {
  return array(arrays, key, file)[0];
}

// A context with or without its batch axis, as [tokens, width].
at::Tensor rows(const at::Tensor& context) { return context.dim() == 3 ? context[0] : context; }

// The largest absolute difference divided by the reference's largest absolute value: 0.002 off
// against a peak of 4 gives 0.0005. Both sides become float first, so half-precision dumps can be
// compared.
float relativeMax(const at::Tensor& ours, const at::Tensor& reference) {
  const float difference = (ours.to(at::kFloat) - reference.to(at::kFloat)).abs().max().item<float>();
  return difference / reference.to(at::kFloat).abs().max().item<float>();
}

// Compares, step by step, where skip-layer guidance applies here and where the dump replaced layer
// 22. For the ER-SDE sampler the window is tested on the sigmas from its coefficients, not on the
// plain schedule.
void skipStepsCheck(const std::vector<float>& sigmas, const MOSSMode& mode, const std::vector<Call>& calls) {
  const std::vector<float> tested =
      mode.sampler == MOSSMode::Sampler::erSDE ? MOSSSampler::ERSDECoefficients(sigmas).sigmas : sigmas;
  std::vector<bool> ours, reference;
  // The last sigma only ends the final step, so nine sigmas give eight flags.
  for (size_t i = 0; i + 1 < tested.size(); ++i) ours.push_back(MOSSSampler::inSLGWindow(tested[i]));
  for (const auto& call : calls) {
    // Only a call with a negative row can show a skip, so calls that ran the prompt alone are left
    // out. A batched [1, 0] call adds one entry, which keeps the list at one flag per step when
    // each step ran its negative once.
    if (std::find(call.condOrUncond.begin(), call.condOrUncond.end(), 1) != call.condOrUncond.end()) {
      reference.push_back(call.skipped22);
    }
  }
  say(skipStepsLine(ours, reference));
}

// Draws as many normal values as the reference holds, in its shape. Our own noise is returned even
// after a mismatch, so the loops in sample start from it and not from the dump's.
at::Tensor noiseCheck(int64_t seed, const at::Tensor& reference) {
  std::vector<float> values = core::TorchGenerator(static_cast<uint64_t>(seed)).randn(reference.numel());
  // from_blob only borrows the vector's memory, so the clone is needed for the tensor to outlive
  // this function.
  const at::Tensor ours = at::from_blob(values.data(), reference.sizes(), at::kFloat).clone();
  const float largest = (ours - reference.to(at::kFloat)).abs().max().item<float>();
  // Written as "not equal to zero" so that a NaN reports a mismatch.
  say(largest != 0.0f ? "noise: MISMATCH, max difference " + support::formatFloat(largest)
                      : "noise: " + Ideogram4Parity::shapeText(reference.sizes()) + ", identical");
  return ours;
}

void save(const std::string& path, const at::Tensor& latent) {
  core::saveSafeTensors(path, {{"latent", core::StoredTensor(latent.contiguous())}});
}

}  // namespace

// Goes from cheap checks to costly ones: schedule, guidance window, skipped steps and noise, then
// a replay without the DiT, then the real sampling. An error in an early line explains those after
// it, so read the output from the top.
void sample(const Flags& flags) {
  const Dump dump(flags.dump);
  auto mode = MOSSMode::named(dump.text("mode"));
  if (!mode) throw SmokeError("unknown mode");
  // The dump's step count replaces the mode's own, since every recorded array is indexed by the
  // dump's steps.
  mode->steps = dump.integer("steps");
  const int64_t seed = dump.integer("seed");
  // Must come before noiseCheck, which casts the seed to unsigned.
  if (seed < 0) throw std::runtime_error("run.json \"seed\" is negative: " + std::to_string(seed));
  const std::vector<float> sigmas = mossimage::MOSSSchedule::sigmas(mode->scheduler, mode->steps);
  say(scheduleLine(sigmas, dump.numbers("sigmas")));
  const std::vector<double> window = dump.numbers("slg_sigma_window");
  if (window.size() < 2) throw std::runtime_error("run.json \"slg_sigma_window\" has fewer than two numbers");
  say(windowLine(window[0], window[1]));
  const std::vector<Call> calls = recordedCalls(dump);
  skipStepsCheck(sigmas, *mode, calls);
  const at::Tensor noise = noiseCheck(seed, array(dump.file("noise.safetensors"), "noise", "noise.safetensors"))[0];

  const Arrays steps = dump.file("steps.safetensors");
  const bool stochastic = mode->sampler == MOSSMode::Sampler::erSDE;
  // The step noise file is read for the stochastic sampler alone; other modes leave the map empty.
  const Arrays stepNoise = stochastic ? dump.file("stepnoise.safetensors") : Arrays{};
  const MOSSSampler::StepNoise refNoise = [&](int64_t k) {
    return first(stepNoise, numbered("noise", k), "stepnoise.safetensors");
  };
  const at::Tensor finalLatent = first(dump.file("final.safetensors"), "latent", "final.safetensors");
  const auto x = [&](int64_t k) { return first(steps, numbered("x", k), "steps.safetensors"); };
  const auto denoised = [&](int64_t k) { return first(steps, numbered("denoised", k), "steps.safetensors"); };

  say("replay on ComfyUI's denoised values:");
  float worst = 0;
  // The recorded predictions stand in for the model, so a deviation here comes from the noise, the
  // schedule or the update rule and not from the DiT. The false says that no layer was skipped.
  const at::Tensor replay = MOSSSampler::loop(
      noise, sigmas, *mode, refNoise,
      [&](const MOSSSampler::Step& step) {
        const float e = relativeMax(step.x, x(step.index));
        if (e >= worst) worst = e;
      },
      [&](const at::Tensor&, int64_t k, float) { return std::make_pair(denoised(k).to(at::kFloat), false); });
  core::eval(replay);
  say("  x per step: worst rel max err " + support::formatExponent(worst, 3));
  H3Forward::report("  final", replay, finalLatent);
  // Leaves before the text contexts and the DiT are loaded, which also means that "--save" has no
  // effect with it.
  if (flags.option("replay-only")) return;

  const Arrays text = dump.file("text.safetensors");
  const at::Tensor positive = rows(array(text, "pos_context", "text.safetensors"));
  const at::Tensor negative = rows(array(text, "neg_context", "text.safetensors"));
  const ImageRender::Timer loading;
  const auto model = loadDiT(dump, flags.storage);
  say("loaded the DiT (" + std::string(core::storageName(flags.storage)) + ") in " + fixed(loading.seconds(), 1) + "s");
  const MOSSSampler sampler(*model);
  const bool teacher = flags.option("teacher").has_value();
  core::memory::resetPeakMemory();
  const ImageRender::Timer sampling;
  // The same loop as the replay, now with the DiT's predictions, so new deviations point to the
  // model or its guidance.
  const at::Tensor latent = MOSSSampler::loop(
      noise, sigmas, *mode, refNoise,
      [&](const MOSSSampler::Step& step) {
        say("step " + std::to_string(step.index + 1) + "/" + std::to_string(sigmas.size() - 1) + " sigma " +
            fixed(step.sigma, 6) + (step.skipped ? " (layer 22 skipped)" : ""));
        H3Forward::report("x", step.x, x(step.index));
        H3Forward::report("denoised", step.denoised, denoised(step.index));
      },
      [&](const at::Tensor& state, int64_t k, float sigma) {
        // With teacher forcing the model sees the dump's state at step k, so its error at one step
        // is not fed into its next input. Without it the loop's own state is used and errors can
        // add up.
        return sampler.denoise(teacher ? x(k).to(at::kFloat) : state, sigma, positive, negative, mode->cfg);
      });
  core::eval(latent);
  say(Ideogram4Parity::sampledLine(sampling.seconds()));
  H3Forward::report("final", latent, finalLatent);
  // Stored under the name "latent", which is the one decode looks up in a "--latent" file.
  if (auto path = flags.option("save")) save(*path, latent);
}

// Decodes the dump's final latent or a given one, and compares the image with the dump where that
// makes sense.
void decode(const Flags& flags) {
  const Dump dump(flags.dump);
  // An absent option compares unequal too, so anything but the exact text "f32" means float16.
  const bool wide = flags.option("vae-dtype") == std::optional<std::string>("f32");
  const at::ScalarType dtype = wide ? at::kFloat : at::kHalf;
  const flux2vae::Flux2VAEDecoder vae(core::Checkpoint(Ideogram4Parity::modelPath("vae", dump.text("vae"))), dtype);
  const auto latentFile = flags.option("latent");
  const at::Tensor latent =
      latentFile ? Ideogram4Parity::latentArray(Ideogram4Parity::readArrays(*latentFile), "latent", *latentFile)
                 : Ideogram4Parity::latentArray(dump.file("final.safetensors"), "latent", "final.safetensors")[0];
  // The rank is tested first because size(0) needs at least one axis.
  if (latent.dim() != 3 || latent.size(0) != vae.latentChannels()) {
    throw std::runtime_error("latent " + Ideogram4Parity::shapeText(latent.sizes()) + ": the VAE decodes [" +
                             std::to_string(vae.latentChannels()) + ", h, w]");
  }
  at::Tensor image;
  // Each run resets the peak and has its own timer, so the two lines can be compared; the image of
  // the second run is the one used below.
  for (int run = 0; run < 2; ++run) {
    core::memory::resetPeakMemory();
    const ImageRender::Timer decoding;
    image = vae.decode(latent);
    core::eval(image);
    say("decoded " + Ideogram4Parity::shapeText(image.sizes()) + " in " + fixed(decoding.seconds(), 2) + "s (" +
        (wide ? "float32" : "float16") + "), peak " + Ideogram4Parity::peakText());
  }
  const core::RGBImage rgb = core::RGBImage::fromFloatArray(image);
  // The recorded image and PNG belong to the dump's latent, so with "--latent" there is nothing to
  // compare against.
  if (!latentFile) {
    H3Forward::report("image", image, first(dump.file("decoded.safetensors"), "image", "decoded.safetensors"));
    say(pngLine(rgb.pixels, core::RGBImage::load(dump.path("image_1.png")).pixels));
  }
  // Written after the comparisons and for either source of the latent, so "--out" also serves to
  // look at a latent saved by moss-sample.
  if (auto out = flags.option("out")) {
    rgb.writePNG(*out);
    say("wrote " + *out);
  }
}

}  // namespace velmora::MOSSParity
