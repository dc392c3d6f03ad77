/*
 * Prepares an installation with small Z-Image models and records a reference run that parity
 * stages can be compared with. The text encoder runs first, because its context feeds both the
 * transformer calls and the sampler. The same noise and sigmas are then used for the recorded
 * calls and for the full run. Inputs and results go into safetensors files, and run.json keeps the
 * settings needed to repeat the run.
 */
#pragma once
// Z-Image end-to-end fixtures: the installed program (beside its tokenizer folder) with the tiny
// Z-Image files added to its models root, and a reference dump written from our own stages.
#include "Fixtures/Model/TinyZImage.hpp"
#include "ZImage/ZImageSampler.hpp"
#include "ZImage/ZImageText.hpp"
#include "ZImage/ZImageTransformer.hpp"
#include "velmora/Ideogram4Fixture.hpp"
#include "velmora/ZImage/ZImageRender.hpp"

namespace velmora::test {

// The base class is built first, so the models folder is known when the files are added.
struct InstalledZImage : InstalledIdeogram4 {
  InstalledZImage() { fixtures::writeZImageModels(models); }
};

// A 256 x 256 run with seed 7: text, two recorded DiT calls (blocks of call 0), noise with its
// batch axis, every step and the final latent.
inline void writeZImageDump(const InstalledZImage& installed, const fs::path& dump, const std::string& prompt,
                            int64_t seed = 7) {
  using namespace zimage;
  fs::create_directories(dump);
  std::ofstream(dump / "prompt.txt", std::ios::binary) << prompt;
  const fs::path& m = installed.models;
  const ZImageText text(core::Checkpoint((m / "text_encoders/qwen_3_4b.safetensors").string()),
                        (installed.dir / "prefix/share/velmora/qwen25_tokenizer").string());
  // The prompt is read back through the render's own reader, so the ids match what a render makes
  // of the same file.
  const auto ids = text.tokenize(ZImageRender::readPrompt((dump / "prompt.txt").string()));
  const at::Tensor context = text.encode(ids);
  saveArrays(dump / "text.safetensors", {{"ids", at::tensor(ids, at::kLong).to(at::kInt)}, {"context", context}});

  const ZImageTransformer dit(core::Checkpoint((m / "diffusion_models/zit/z_image_turbo_bf16.safetensors").string()),
                              ZImageTransformer::Config{}, core::Int8Storage::int8, at::kBFloat16);
  const auto sigmas = ZImageSampler::sigmas(8, 3.0f);
  // 16 channels of 32 x 32 values, the side being 256 / 8.
  std::vector<float> values = core::TorchGenerator(static_cast<uint64_t>(seed)).randn(16 * 32 * 32);
  // from_blob only borrows the vector's memory; clone gives the tensor its own.
  const at::Tensor noise = at::from_blob(values.data(), {1, 16, 32, 32}, at::kFloat).clone();
  saveArrays(dump / "noise.safetensors", {{"noise", noise}});

  ZImageTransformer::Trace trace;
  for (int call = 0; call < 2; ++call) {
    // Both calls scale the same noise, so call 1 is not the sampler's second step. Index 0 removes
    // the batch axis.
    const at::Tensor x = noise[0] * sigmas[call];
    const at::Tensor out = dit(x, sigmas[call], context, call == 0 ? &trace : nullptr);
    saveArrays(dump / ("call" + twoDigits(call) + ".safetensors"),
               {{"timestep", at::full({1}, sigmas[call])}, {"x", x}, {"context", context}, {"out", out}});
  }
  std::map<std::string, at::Tensor> blocks(trace.states.begin(), trace.states.end());
  blocks["layer30_out"] = trace.states.at("layer01_out");  // a name the stage never compares
  saveArrays(dump / "blocks.safetensors", blocks);

  std::map<std::string, at::Tensor> steps;
  const ZImageSampler sampler(dit);
  const at::Tensor latent = sampler.sample(noise, sigmas, context, [&](const ZImageSampler::Step& s) {
    steps["x" + twoDigits(static_cast<int>(s.index))] = s.x;
    steps["denoised" + twoDigits(static_cast<int>(s.index))] = s.denoised;
  });
  saveArrays(dump / "steps.safetensors", steps);
  saveArrays(dump / "final.safetensors", {{"latent", latent}});

  // Widening float to double is exact, so the sigmas can be read back as the same floats.
  std::vector<double> wide(sigmas.begin(), sigmas.end());
  const nlohmann::json run{{"clip", "qwen_3_4b.safetensors"},
                           {"unet", "zit/z_image_turbo_bf16.safetensors"},
                           {"vae", "ae.safetensors"},
                           {"width", 256}, {"height", 256}, {"seed", seed}, {"sigmas", wide}};
  std::ofstream(dump / "run.json") << run.dump(2);
}

}  // namespace velmora::test
