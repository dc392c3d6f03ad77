/*
 * Runs the image-edit pipeline once in this process and saves what goes in and out of each stage:
 * text and vision encoding, VAE encoding, one transformer pass, sampling and decoding, with the
 * settings in run.json at the end. Each stage feeds the next, so the order is fixed: the text
 * context, the image slots and the encoded picture form the prefix, which the single pass and the
 * sampler share. Parity commands that run these stages on the same installed files can therefore
 * be expected to reproduce the saved arrays exactly.
 */
#pragma once
// A Qwen-Image reference dump of a turbo 256 x 256 edit of one picture, written by our own stages
// from the installed tiny files, as the reference tool lays it out.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "QwenImage/QwenImageSampler.hpp"
#include "QwenImage/QwenImageText.hpp"
#include "QwenImage/QwenImageTransformer.hpp"
#include "QwenImage/QwenImageVAEDecoder.hpp"
#include "QwenImage/QwenImageVAEEncoder.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "VelmoraCore/TorchGenerator.hpp"
#include "velmora/Ideogram4Fixture.hpp"
#include "velmora/ImageFamily/ImageArguments.hpp"
#include "velmora/QwenImage/QwenImageEditInputs.hpp"
#include "velmora/QwenImageFixture.hpp"

namespace velmora::test {

inline void writeQwenImageDump(const InstalledQwenImage& installed, const std::filesystem::path& dump,
                               const std::string& prompt, const std::string& picture) {
  using namespace qwenimage;
  namespace fs = std::filesystem;
  fs::create_directories(dump);
  // Binary mode and no trimming keep the prompt's final line break in the file. The ids below are
  // made from the stripped prompt, so a reader of prompt.txt has to strip it too to get the same
  // ids.
  std::ofstream(dump / "prompt.txt", std::ios::binary) << prompt;
  const fs::path& m = installed.models;
  const QwenImageText text(core::Checkpoint((m / "text_encoders/qwen3vl_8b_int8_convrot.safetensors").string()),
                           (installed.resources / "qwen25_tokenizer").string(), core::Int8Storage::int8);
  // The picture is cropped to the requested shape before scaling: 300 x 200 becomes its middle 200
  // x 200, then 256 x 256.
  const auto sized = QwenImageEditInputs::resize({core::RGBImage::load(picture)}, 256, 256);
  const at::Tensor image = sized[0].floatArray();
  saveArrays(dump / "images.safetensors", {{"image1", image}});
  const auto ids = text.tokenize(ImageArguments::stripTrailingLineBreaks(prompt), 1);
  const auto encoded = text.encode(ids, {image});
  saveArrays(dump / "text.safetensors",
                 {{"ids", at::tensor(ids, at::kLong).to(at::kInt)}, {"context", encoded.context}});
  std::map<std::string, at::Tensor> vision{{"merged1", encoded.merged[0]}, {"positions", encoded.positions}};
  // Pictures are numbered from 1 and levels from 0, so deepstack1_2 is the third level of the
  // first picture.
  for (size_t j = 0; j < encoded.deepstack[0].size(); ++j) vision["deepstack1_" + std::to_string(j)] = encoded.deepstack[0][j];
  saveArrays(dump / "vision.safetensors", vision);

  const core::Checkpoint vaeFile((m / "vae/qwen_image_2.1_vae_bf16.safetensors").string());
  const QwenImageVAEEncoder encoder(vaeFile, at::kFloat);
  QwenImageVAEEncoder::Trace levels;
  const at::Tensor raw = encoder.encode(image, &levels);
  std::map<std::string, at::Tensor> refs{{"latent1", raw}};
  // Takes the first entry of the batch and moves its last axis to the front, turning height,
  // width, channels into channels, height, width.
  for (const auto& [name, state] : levels.states) refs[name] = state[0].permute({2, 0, 1});
  saveArrays(dump / "refs.safetensors", refs);
  // refs.safetensors keeps the encoder's raw latent, whereas the transformer is given this
  // converted one.
  const at::Tensor reference = QwenImageSampler::latentIn(raw);

  const QwenImageTransformer dit(core::Checkpoint((m / "diffusion_models/qwen21/qwen_image_2.1_turbo_int8_convrot.safetensors").string()),
                                 {}, core::Int8Storage::int8, at::kBFloat16);
  const auto sigmas = QwenImageSampler::sigmas(QwenImageSampler::Mode::turbo);
  // Seed 3 must agree with the seed in run.json, from which the noise can be drawn again. 64 * 16
  // * 16 is 16384 values.
  std::vector<float> values = core::TorchGenerator(3).randn(64 * 16 * 16);
  // from_blob only borrows the vector's memory; clone gives the tensor its own.
  const at::Tensor noise = at::from_blob(values.data(), {1, 64, 16, 16}, at::kFloat).clone();
  saveArrays(dump / "noise.safetensors", {{"noise", noise}});
  // Both the prefix and the forward pass record into this one trace, so blocks.safetensors holds
  // states from the two.
  QwenImageTransformer::Trace trace;
  const auto prefix = dit.prefix(encoded.context, {reference}, encoded.slots, {16, 16}, &trace);
  // The single pass gets noise already scaled by the first sigma; the sampler further down is
  // handed the unscaled noise.
  const at::Tensor x = noise[0] * sigmas[0];
  const at::Tensor out = dit(x, sigmas[0], prefix, &trace);
  // Both files hold the same pass at the first sigma, so call 2 can be compared without sampling
  // up to it.
  for (const char* call : {"call00.safetensors", "call02.safetensors"}) {
    saveArrays(dump / call, {{"timestep", at::full({1}, sigmas[0])}, {"x", x}, {"context", encoded.context},
                                 {"out", out}, {"ref1", reference.to(at::kBFloat16)}});
  }
  // The reference carries prefix rows in the last block too: 300 of them before the image rows.
  std::map<std::string, at::Tensor> blocks(trace.states.begin(), trace.states.end());
  // Numbers start at 0: with two layers the last one is block01_out.
  const std::string last = "block" + twoDigits(static_cast<int>(dit.config().layers - 1)) + "_out";
  // The added rows are random, so a comparison that fails to cut them off cannot match by
  // accident. They take the block's own width and type, as cat needs.
  blocks[last] = at::cat({at::randn({300, blocks[last].size(1)}).to(blocks[last].scalar_type()), blocks[last]}, 0);
  saveArrays(dump / "blocks.safetensors", blocks);

  std::map<std::string, at::Tensor> steps;
  const QwenImageSampler sampler(dit);
  // The callback stores each step under its two-digit index, x00 with denoised00 and so on; nine
  // sigmas give eight steps.
  const at::Tensor latent = sampler.sample(noise[0], sigmas, prefix, [&](const QwenImageSampler::Step& s) {
    steps["x" + twoDigits(static_cast<int>(s.index))] = s.x;
    steps["denoised" + twoDigits(static_cast<int>(s.index))] = s.denoised;
  });
  saveArrays(dump / "steps.safetensors", steps);
  // Saved with a leading batch axis, which the latent passed to the decoder does not have.
  saveArrays(dump / "final.safetensors", {{"latent", latent.unsqueeze(0)}});
  const at::Tensor decoded = QwenImageVAEDecoder(vaeFile, at::kFloat).decode(latent);
  saveArrays(dump / "decoded.safetensors", {{"image", decoded}});
  core::RGBImage::writeComfyRGBA(decoded, (dump / "image.png").string());

  std::vector<double> wide(sigmas.begin(), sigmas.end());
  // The seed, mode, size and file names repeat by hand what was used above, so a change in one
  // place needs the same change here.
  const nlohmann::json run{{"clip", "qwen3vl_8b_int8_convrot.safetensors"},
                           {"unet", "qwen21/qwen_image_2.1_turbo_int8_convrot.safetensors"},
                           {"vae", "qwen_image_2.1_vae_bf16.safetensors"},
                           {"edit", true}, {"images", nlohmann::json::array({picture})}, {"width", 256}, {"height", 256},
                           {"image_slots", encoded.slots}, {"dit_image_slots", encoded.slots},
                           {"seed", 3}, {"mode", "turbo"}, {"sigmas", wide}};
  std::ofstream(dump / "run.json") << run.dump(2);
}

}  // namespace velmora::test
