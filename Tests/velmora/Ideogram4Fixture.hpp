/*
 * Prepares what the Ideogram 4 stage commands are run against. The installation is laid down
 * first; the dump writer then opens those same model files and runs text encoder, transformers,
 * sampler and decoder in that order, each feeding the next, and saves the tensors in between.
 * run.json ties them together with file names, seed, sigmas, guidance per step and the tag of each
 * recorded call. As the references come from the same code and files, a stage run on an unedited
 * dump can be held to exact agreement.
 */
#pragma once
// Ideogram 4 end-to-end fixtures: the installed program with the tiny files at the render's
// paths and <prefix>/share/velmora/qwen25_tokenizer, and dump folders written from our own stages.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyIdeogram4.hpp"
#include "Fixtures/Model/TinyTokenizer.hpp"
#include "Flux2VAE/Flux2VAEDecoder.hpp"
#include "Ideogram4/Ideogram4Preset.hpp"
#include "Ideogram4/Ideogram4Sampler.hpp"
#include "Ideogram4/Ideogram4Schedule.hpp"
#include "Ideogram4/Ideogram4Text.hpp"
#include "Ideogram4/Ideogram4Transformer.hpp"
#include "Support/Subprocess.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "VelmoraCore/TorchGenerator.hpp"
#include "velmora/Ideogram4/Ideogram4Render.hpp"
#include "velmora/InstalledProgram.hpp"

namespace velmora::test {

namespace fs = std::filesystem;

// The base class is constructed first, so its models and resources paths are ready when the body
// writes into them.
struct InstalledIdeogram4 : InstalledProgram {
  InstalledIdeogram4() {
    fixtures::writeIdeogram4Models(models);
    // The dump writer reaches this folder as prefix/share/velmora/qwen25_tokenizer below dir, so
    // both spellings must name the same place.
    fixtures::TinyTokenizer{}.write(resources / "qwen25_tokenizer");
  }
};

// Tensors may be views with strides, such as a slice, so each is made contiguous before it is
// stored; one that already is contiguous is not copied.
inline void saveArrays(const fs::path& path, const std::map<std::string, at::Tensor>& arrays) {
  std::map<std::string, core::StoredTensor> stored;
  for (const auto& [name, tensor] : arrays) stored.emplace(name, tensor.contiguous());
  core::saveSafeTensors(path, stored);
}

// Pads an index from zero to at least two digits: 3 gives "03" and 11 gives "11". The names
// call00, x00 and denoised11 are built with it.
inline std::string twoDigits(int k) { return (k < 10 ? "0" : "") + std::to_string(k); }

// A reference dump of a turbo 256 x 256 run, made by our own stages from the installed files.
inline void writeIdeogram4Dump(const InstalledIdeogram4& installed, const fs::path& dump,
                               const std::string& prompt, int64_t seed = 7) {
  using namespace ideogram4;
  fs::create_directories(dump);
  // Binary mode keeps every byte of the prompt, including a final line feed, which changes the
  // token ids.
  std::ofstream(dump / "prompt.txt", std::ios::binary) << prompt;
  const fs::path& m = installed.models;
  const Ideogram4Text text(core::Checkpoint((m / "text_encoders/qwen3vl_8b_int8_convrot.safetensors").string()),
                           (installed.dir / "prefix/share/velmora/qwen25_tokenizer").string(), core::Int8Storage::int8);
  const auto ids = text.tokenize(prompt);
  const auto [taps, context] = text.encode(ids);
  const at::Tensor idTensor = at::tensor(ids, at::kLong).to(at::kInt);
  saveArrays(dump / "text.safetensors",
             {{"ids", idTensor}, {"embeds", text.model().embed(ids)}, {"taps", taps}, {"context", context}});

  // Both networks get the same configuration, storage and dtype and differ just in their file.
  auto dit = [&](const std::string& file) {
    return std::make_unique<Ideogram4Transformer>(core::Checkpoint((m / "diffusion_models" / file).string()),
                                                  Ideogram4Transformer::Config{}, core::Int8Storage::int8, at::kBFloat16);
  };
  const auto cond = dit("ideogram/ideogram4_int8_convrot.safetensors");
  const auto uncond = dit("ideogram/ideogram4_unconditional_int8_convrot.safetensors");
  const auto preset = *Ideogram4Preset::named("turbo");
  // The preset's 12 steps give 13 sigmas, because each step runs from one sigma to the next.
  const auto sigmas = Ideogram4Schedule::sigmas(preset.steps, 256, 256, preset.mu, preset.std);
  // A 256 pixel side is 16 latent cells, so this draws 128 * 16 * 16 = 32768 values from the seed.
  std::vector<float> values = core::TorchGenerator(static_cast<uint64_t>(seed)).randn(128 * 16 * 16);
  // from_blob borrows the vector's memory; the clone gives noise storage of its own.
  const at::Tensor noise = at::from_blob(values.data(), {1, 128, 16, 16}, at::kFloat).clone();
  saveArrays(dump / "noise.safetensors", {{"noise", noise}});

  // Three recorded calls at the first sigma: cond, uncond, cond; the first cond call's blocks.
  const at::Tensor x = noise[0] * sigmas[0];
  // Records layer 0 alone, and just for the first call, which is the one passed a pointer to it.
  Ideogram4Transformer::Trace trace({0});
  const at::Tensor zero = at::zeros_like(context);
  // The conditional call appears twice so that call 2 is one that is not the first of its tag, a
  // case the forward stage treats differently.
  const std::vector<std::pair<std::string, at::Tensor>> calls{{"cond", context}, {"uncond", zero}, {"cond", context}};
  nlohmann::json callList = nlohmann::json::array();
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& [tag, ctx] = calls[i];
    const at::Tensor out = (tag == "cond" ? *cond : *uncond)(x, sigmas[0], ctx, i == 0 ? &trace : nullptr);
    saveArrays(dump / ("call" + twoDigits(static_cast<int>(i)) + ".safetensors"),
               {{"timestep", at::full({1}, sigmas[0])}, {"x", x}, {"context", ctx}, {"out", out}});
    callList.push_back({{"tag", tag}});
  }
  saveArrays(dump / "blocks_cond.safetensors", {{"layer00_in", *trace.input}, {"layer00_out", trace.layers.at(0)}});

  std::map<std::string, at::Tensor> steps;
  nlohmann::json stepsRun = nlohmann::json::array();
  const Ideogram4Sampler sampler(*cond, *uncond);
  // The callback runs once per step and collects tensors and guidance under the step's index, so
  // the files can be written only after sampling has finished.
  const at::Tensor latent = sampler.sample(noise[0], sigmas, context, [&](const Ideogram4Sampler::Step& s) {
    steps["x" + twoDigits(static_cast<int>(s.index))] = s.x;
    steps["denoised" + twoDigits(static_cast<int>(s.index))] = s.denoised;
    stepsRun.push_back({{"cfg", s.cfg}});
  });
  saveArrays(dump / "steps.safetensors", steps);
  // noise[0] dropped the batch axis before sampling; it is put back here.
  saveArrays(dump / "final.safetensors", {{"latent", latent.unsqueeze(0)}});

  const flux2vae::Flux2VAEDecoder vae(core::Checkpoint((m / "vae/flux2-vae.safetensors").string()), at::kHalf);
  const at::Tensor image = vae.decode(latent);
  saveArrays(dump / "decoded.safetensors", {{"image", image}});
  core::RGBImage::fromFloatArray(image).writePNG((dump / "image.png").string());

  // Widening float to double is exact, so the JSON numbers stand for the very sigmas that were
  // used.
  std::vector<double> wide(sigmas.begin(), sigmas.end());
  // Entry i of calls describes the file callNN with the same index, and steps_run has one entry
  // per step; the stages depend on both.
  const nlohmann::json run{{"clip", "qwen3vl_8b_int8_convrot.safetensors"},
                           {"unet", "ideogram/ideogram4_int8_convrot.safetensors"},
                           {"unet_uncond", "ideogram/ideogram4_unconditional_int8_convrot.safetensors"},
                           {"vae", "flux2-vae.safetensors"},
                           {"width", 256}, {"height", 256}, {"seed", seed}, {"mode", "turbo"},
                           {"sigmas", wide}, {"steps_run", stepsRun}, {"calls", callList}};
  std::ofstream(dump / "run.json") << run.dump(2);
}

}  // namespace velmora::test
