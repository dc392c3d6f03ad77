/*
 * Runs the H3 image stages once on small checkpoints and saves what each gives, so that a parity
 * run can be compared with values of known origin. Pictures pass through the VAE encoder and the
 * text conditioner; their results, the seeded noise and a sigma list feed a sampler whose callback
 * keeps the inputs and outputs of each model call. The recorded inputs of call 0 then go through
 * the transformer again to trace its blocks, and the final latent is decoded to bytes. The model
 * files must already exist, and run.json is written last.
 */
#pragma once
// An h3-image reference dump of a 64 x 64 run, written by our own stages from the installed tiny
// files as the reference tool lays it out: minimax without references, or p-h3 with one picture
// (its ER-SDE drawn without step noise, as the teacher-forced replay runs it).
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "H3/H3Conditioner.hpp"
#include "H3/H3DenoiserModel.hpp"
#include "H3/H3Image.hpp"
#include "H3/H3Noise.hpp"
#include "H3/H3Transformer.hpp"
#include "H3/H3VideoDecoder.hpp"
#include "H3/H3VideoEncoder.hpp"
#include "VelmoraCore/LoRAFile.hpp"
#include "velmora/H3/H3ImageRender.hpp"
#include "velmora/H3ImageFixture.hpp"
#include "velmora/Ideogram4Fixture.hpp"

namespace velmora::test {

// pH3 selects the files, prompt form, sigma list and sampler, and whether audio is carried. With
// no pictures, refs, latents and vision stay empty and cond.safetensors holds only the text
// arrays.
inline void writeH3ImageDump(const InstalledH3Image& installed, const std::filesystem::path& dump, bool pH3,
                             const std::vector<std::string>& pictures = {}) {
  namespace fs = std::filesystem;
  using Arrays = std::map<std::string, at::Tensor>;
  fs::create_directories(dump);
  const std::string m = installed.models.string();
  // One seed drives both the initial noise and refVideoRows, and run.json records it so the noise
  // can be drawn again.
  const uint64_t seed = 5;
  // run.json keeps bare file names for these two; the folder is put back when the files are
  // opened. unet and lora keep their subfolder.
  const std::string clip = fs::path(pH3 ? h3image::kPH3TextEncoder : h3image::kMiniMaxTextEncoder).filename();
  const std::string vae = fs::path(pH3 ? h3image::kPH3VAE : h3image::kMiniMaxVAE).filename();
  const std::string unet = pH3 ? "h3/TrevikH3-V1.safetensors" : "h3-image/minimax_h3_image_pruned_int8_convrot.safetensors";
  nlohmann::json args{{"seed", seed}, {"model", pH3 ? "p-h3" : "minimax"}, {"clip", clip}, {"prompt", "a red fox"},
                      {"width", 64}, {"height", 64}, {"vae", vae}, {"unet", unet}};
  if (pH3) args["lora"] = "h3/p-h3-image_lora_bf16.safetensors";

  H3ImageRender::Options options;
  options.model = pH3 ? H3ImageRender::Model::pH3 : H3ImageRender::Model::minimax;
  options.images = pictures;
  options.width = options.height = 64;
  const auto refs = H3ImageRender::references(options);
  Arrays cond;
  std::vector<at::Tensor> latents;
  const h3::H3VideoEncoder encoder(m + "/vae/" + vae, at::kHalf);
  for (size_t i = 0; i < refs.size(); ++i) {
    const std::string r = "ref" + std::to_string(i);
    cond[r + "_vision"] = refs[i].vision.unsqueeze(0);
    cond[r + "_pixels"] = refs[i].pixels.unsqueeze(0);
    latents.push_back(encoder.encodeImage(refs[i].pixels.unsqueeze(0)));
    cond[r + "_latent"] = latents.back();
  }
  const h3::H3Conditioner conditioner(m + "/text_encoders/" + clip, (installed.resources / "qwen25_tokenizer").string(),
                                      false);
  std::vector<at::Tensor> vision;
  for (const auto& ref : refs) vision.push_back(ref.vision);
  const std::vector<h3::H3Prompt::Reference> kinds(refs.size(), h3::H3Prompt::Reference::image);
  // run.json stores the plain prompt, while p-h3 encodes the text pH3Prompt makes of it, which is
  // told whether there are pictures.
  const auto text = conditioner.encode(pH3 ? h3::H3Image::pH3Prompt("a red fox", !refs.empty()) : "a red fox", kinds,
                                       vision, std::nullopt, pH3 ? "<Picture %d>: " : "Picture %d: ");
  cond["context"] = text.context.unsqueeze(0);
  cond["token_tags"] = at::tensor(text.tags, at::kInt);
  saveArrays(dump / "cond.safetensors", cond);

  h3::H3Transformer dit(m + "/diffusion_models/" + unet, core::Int8Storage::int8);
  // Applied before refineText and the sampler, so the refined text and every recorded call include
  // the LoRA.
  if (pH3) dit.applyLoRAs({core::LoRAFile(m + "/loras/" + args["lora"].get<std::string>(), 1.0f, dit.loraTargets())},
                          "p-h3-image");
  std::vector<h3::H3Layout::Reference> layoutRefs;
  for (const auto& latent : latents) layoutRefs.push_back(h3::H3Layout::ImageReference{latent.size(3), latent.size(4)});
  // 1, 4, 4 repeat the last three sizes of the video noise drawn below; minimax has no audio,
  // hence 0.
  const h3::H3Layout layout(text.context.size(0), 1, 4, 4, pH3 ? 2 : 0, layoutRefs);
  h3::H3Transformer::Conditioning conditioning{dit.refineText(text.context), text.tags,
                                               h3::H3Noise::refVideoRows(latents, seed, 0.999), std::nullopt};
  // The tower's grid must be set for minimax. Its size less one is the step count: 1.0, 0.55, 0.0
  // gives two steps, so two recorded calls.
  const std::vector<float> sigmas = pH3 ? h3::H3Image::pH3Sigmas()
                                        : h3::H3Image::simpleSigmas(*dit.imagePDDSigmas,
                                                                    static_cast<int>(dit.imagePDDSigmas->size()) - 1);
  const auto [video, audio] = h3::H3Noise::initial(seed, {1, 24, 1, 4, 4}, pH3 ? std::vector<int64_t>{1, 32, 2, 2}
                                                                                : std::vector<int64_t>{0});
  saveArrays(dump / "noise.safetensors", pH3 ? Arrays{{"video", video}, {"audio", audio}} : Arrays{{"video", video}});

  std::vector<Arrays> calls;
  // Sigma is stored as a timestep a thousand times larger, so 0.55 becomes 550; sigma0 below
  // divides it back.
  const auto record = [&](float sigma, Arrays arrays) {
    arrays["timestep"] = at::full({1}, sigma * 1000.0f);
    calls.push_back(std::move(arrays));
  };
  h3::H3TransformerModel model(dit);
  at::Tensor latent;
  if (pH3) {
    const auto zeros = [&](int) { return std::make_pair(at::zeros_like(video), at::zeros_like(audio)); };
    latent = h3::H3Image::sampleERSDE(model, video, audio, sigmas, conditioning, layout, zeros, {},
                                      [&](int, float sigma, const at::Tensor& xv, const at::Tensor& xa,
                                          const at::Tensor& ov, const at::Tensor& oa) {
                                        record(sigma, {{"x_video", xv}, {"x_audio", xa}, {"out_video", ov},
                                                       {"out_audio", oa}});
                                      })
                 .first;
  } else {
    latent = h3::H3Image::sampleEuler(model, video, sigmas, conditioning, layout, {},
                                      [&](int, float sigma, const at::Tensor& x, const at::Tensor& v) {
                                        record(sigma, {{"x_video", x}, {"out_video", v}});
                                      });
  }
  for (size_t c = 0; c < calls.size(); ++c) saveArrays(dump / ("call" + twoDigits(static_cast<int>(c)) + ".safetensors"), calls[c]);

  // The block states of call 0, on its recorded inputs.
  h3::H3Transformer::Trace trace({0, 1, 24, 49});
  const Arrays& call0 = calls.at(0);
  const float sigma0 = call0.at("timestep")[0].item<float>() / 1000.0f;
  if (pH3) {
    dit(call0.at("x_video"), call0.at("x_audio"), sigma0, 1.0f, conditioning, layout, 1.0f, 1.0f, false, &trace);
  } else {
    dit.forwardImage(call0.at("x_video"), sigma0, conditioning, layout, &trace);
  }
  Arrays blocks{{"block0_in", *trace.blockIn}};
  for (const auto& [k, out] : trace.blockOuts) blocks["block" + std::to_string(k) + "_out"] = out;
  saveArrays(dump / "blocks.safetensors", blocks);
  saveArrays(dump / "final.safetensors", {{"video", latent}});

  const h3::H3VideoDecoder decoder(m + "/vae/" + vae, at::kHalf, core::Int8Storage::int8);
  // Taking index 0 of the batch and then of the frame axis leaves [3, 64, 64]; the permute makes
  // it [64, 64, 3], the shape run.json gives.
  const at::Tensor image = decoder.decodeImage(latent).select(0, 0).select(1, 0).permute({1, 2, 0});
  // contiguous puts the permuted values in that order in memory, which the raw write below relies
  // on: 64 * 64 * 3 = 12288 bytes.
  const at::Tensor bytes = (image.to(at::kFloat).clamp(0, 1) * 255).round().to(at::kByte).contiguous();
  std::ofstream(dump / "image.u8", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data_ptr<uint8_t>()), bytes.numel());

  // Widening is exact, so narrowing the stored numbers to float gives back the sigmas the sampler
  // used.
  const std::vector<double> wide(sigmas.begin(), sigmas.end());
  nlohmann::json run{{"args", args}, {"sigmas", wide}, {"refs", nlohmann::json::array()}, {"images", pictures},
                     {"layout", {{"seq_len", layout.seqLen}}}, {"image_u8_shape", {64, 64, 3}}};
  for (size_t i = 0; i < refs.size(); ++i) run["refs"].push_back({{"kind", "image"}});
  std::ofstream(dump / "run.json") << run.dump(2);
}

}  // namespace velmora::test
