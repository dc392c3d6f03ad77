/*
 * Builds an installed copy of the program with tiny Krea 2 model files, then runs the text,
 * transformer, sampling and decoding stages in this process and saves what each produced. Data
 * flows from the prompt to token ids, tap states and context, and from seeded noise through the
 * sampler to a latent and an image. The dump reads the installed files, so InstalledKrea2 must be
 * constructed before writeKrea2Dump is called.
 */
#pragma once
// Krea 2 end-to-end fixtures: a models root with the tiny files at the render's paths, the
// program copied into <prefix>/bin/ beside its tokenizer folder, and a dump folder written from
// our own stages.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Fixtures/Model/TinyKrea2.hpp"
#include "Fixtures/Model/TinyTokenizer.hpp"
#include "Krea2/Krea2Sampler.hpp"
#include "Krea2/Krea2Text.hpp"
#include "Krea2/Krea2Transformer.hpp"
#include "WanVAE/Wan21VAEDecoder.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "VelmoraCore/TorchGenerator.hpp"
#include "velmora/Ideogram4Fixture.hpp"
#include "velmora/ImageFamily/ImageArguments.hpp"
#include "velmora/InstalledProgram.hpp"

namespace velmora::test {

// The base is constructed before the members here, so resources and models already hold their
// paths when the tokenizer path and the constructor body use them.
struct InstalledKrea2 : InstalledProgram {
  fs::path tokenizer = resources / "qwen25_tokenizer";

  InstalledKrea2() {
    fixtures::writeKrea2Models(models);
    fixtures::TinyTokenizer{}.write(tokenizer);
  }
};

// A reference dump of a 256 x 256 run, made by our own stages from the installed files: the text
// stage with its fp8 projection, calls 0 and 1 with the first call's block states, the sampling
// loop and the decode.
inline void writeKrea2Dump(const InstalledKrea2& installed, const fs::path& dump, const std::string& prompt,
                           int64_t seed = 7) {
  using namespace krea2;
  fs::create_directories(dump);
  std::ofstream(dump / "prompt.txt", std::ios::binary) << prompt;
  const fs::path& m = installed.models;
  const std::string encoderPath = (m / "text_encoders/qwen3vl_4b_fp8_scaled.safetensors").string();
  {
    const core::Checkpoint checkpoint(encoderPath);
    const auto q = checkpoint.linear("model.layers.0.self_attn.q_proj", at::kFloat, core::Int8Storage::resident, false);
    // Drawn without a fixed seed, which does no harm because the input is saved beside its output.
    const at::Tensor x = at::randn({3, 16});
    saveArrays(dump / "fp8.safetensors", {{"x", x}, {"out", (*q)(x)}});
  }
  const Krea2Text text(core::Checkpoint(encoderPath), installed.tokenizer.string());
  // prompt.txt keeps the prompt as given, while the ids come from the text without its trailing
  // line breaks.
  const auto ids = text.tokenize(ImageArguments::stripTrailingLineBreaks(prompt));
  const at::Tensor taps = text.tapStates(ids);
  const int64_t cut = Krea2Text::cut(ids), n = taps.size(1);
  // Drops the first cut tokens and puts the token axis first. With n = 40 and cut = 34, six rows
  // remain.
  const at::Tensor context = taps.narrow(1, cut, n - cut).permute({1, 0, 2}).contiguous();
  // Joins the 12 taps of a token into one row, so the first axis of taps must be 12 for the
  // reshape to hold.
  const at::Tensor flat = context.reshape({n - cut, 12 * taps.size(2)});
  saveArrays(dump / "text.safetensors", {{"ids", at::tensor(ids, at::kLong).to(at::kInt)},
                                         {"cut", at::full({1}, static_cast<int32_t>(cut), at::kInt)},
                                         {"taps", taps},
                                         {"context", flat}});

  const Krea2Transformer dit(core::Checkpoint((m / "diffusion_models/krea2/krea2_turbo_int8_convrot.safetensors").string()),
                             Krea2Transformer::Config{}, core::Int8Storage::int8, at::kBFloat16);
  const auto sigmas = Krea2Sampler::sigmas(Krea2Sampler::steps, Krea2Sampler::shift);
  std::vector<float> values = core::TorchGenerator(static_cast<uint64_t>(seed)).randn(16 * 32 * 32);
  // from_blob only borrows the vector's memory, and clone gives the tensor its own. The 16 * 32 *
  // 32 values match 256 / 8 = 32 latent cells per side.
  const at::Tensor noise = at::from_blob(values.data(), {1, 16, 32, 32}, at::kFloat).clone();
  saveArrays(dump / "noise.safetensors", {{"noise", noise}});

  Krea2Transformer::Trace trace;
  for (int call = 0; call < 2; ++call) {
    // Both calls start from the scaled noise, not from the previous call's output, so each can be
    // compared without the sampling loop. Only call 0 fills the trace.
    const at::Tensor x = noise[0] * sigmas[call];
    const at::Tensor out = dit(x, sigmas[call], context, call == 0 ? &trace : nullptr);
    saveArrays(dump / ("call" + twoDigits(call) + ".safetensors"),
               {{"timestep", at::full({1}, sigmas[call])}, {"x", x}, {"context", flat}, {"out", out}});
  }
  saveArrays(dump / "blocks.safetensors", {trace.states.begin(), trace.states.end()});

  std::map<std::string, at::Tensor> steps;
  const Krea2Sampler sampler(dit);
  // The callback runs during sampling and keeps each step's input and denoised result under a
  // two-digit index.
  const at::Tensor latent = sampler.sample(noise[0], sigmas, context, [&](const Krea2Sampler::Step& s) {
    steps["x" + twoDigits(static_cast<int>(s.index))] = s.x;
    steps["denoised" + twoDigits(static_cast<int>(s.index))] = s.denoised;
  });
  saveArrays(dump / "steps.safetensors", steps);
  saveArrays(dump / "final.safetensors", {{"latent", latent}});

  const wanvae::Wan21VAEDecoder vae(core::Checkpoint((m / "vae/qwen_image_vae.safetensors").string()), at::kBFloat16);
  const at::Tensor image = vae.decode(latent);
  saveArrays(dump / "decoded.safetensors", {{"image", image}});
  core::RGBImage::fromFloatArray(image).writePNG((dump / "image.png").string());

  std::vector<double> wide(sigmas.begin(), sigmas.end());
  // Width, height and file names are repeated by hand and must agree with the latent size and the
  // paths loaded above.
  const nlohmann::json run{{"clip", "qwen3vl_4b_fp8_scaled.safetensors"},
                           {"unet", "krea2/krea2_turbo_int8_convrot.safetensors"},
                           {"vae", "qwen_image_vae.safetensors"},
                           {"width", 256}, {"height", 256}, {"seed", seed}, {"sigmas", wide}};
  std::ofstream(dump / "run.json") << run.dump(2);
}

}  // namespace velmora::test
