#pragma once
// MOSS Image end-to-end fixtures: the installed program with the tiny MOSS files at the render's
// paths and <prefix>/share/velmora/qwen35_tokenizer, run with a fake nvidia-smi on PATH so that
// memory counts as a GPU's and the text encoder's room never depends on the machine's load, and
// on one thread (tiny tensors gain nothing from threads, and waiting workers stall on a loaded
// machine); and dump folders written from our own stages.
#include <ATen/Parallel.h>
#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "Fixtures/FakePrograms.hpp"
#include "Fixtures/Model/TinyMOSS.hpp"
#include "Flux2VAE/Flux2VAEDecoder.hpp"
#include "MOSSImage/MOSSSampler.hpp"
#include "MOSSImage/MOSSSchedule.hpp"
#include "MOSSImage/MOSSText.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "VelmoraCore/TorchGenerator.hpp"
#include "velmora/Ideogram4Fixture.hpp"
#include "velmora/MOSSImage/MOSSRender.hpp"

namespace velmora::test {

// One thread for the renders of this process: tiny tensors gain nothing from threads, and
// waiting workers stall on a loaded machine. OpenBLAS's pthreads build keeps threads of its own,
// which at::set_num_threads does not reach (its OpenMP build, which the programs link, follows it).
inline void singleThreaded() {
  at::set_num_threads(1);
  using SetThreads = void (*)(int);
  if (auto set = reinterpret_cast<SetThreads>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) set(1);
}

struct InstalledMOSS : InstalledProgram {
  InstalledMOSS() {
    fixtures::writeMOSSModels(models);
    fixtures::writeQwen35Tokenizer(resources / "qwen35_tokenizer");
    fixtures::writeScript(dir / "fakebin/nvidia-smi", "echo 81559");
    path = (dir / "fakebin").string() + ":/usr/bin:/bin";
    variables["OMP_NUM_THREADS"] = "1";
  }
};

// A reference dump of a 256 x 256 run in `mode` with `steps` steps, made by our own stages from
// the installed files: the text encoder in int8, the DiT in w8a8 (the stages' defaults). The
// first step's calls are recorded one row at a time ([0] then [1]), later ones as [0, 1].
inline void writeMOSSDump(const InstalledMOSS& installed, const std::filesystem::path& dump, const std::string& prompt,
                          const std::string& negative, const std::string& modeName, int64_t steps, int64_t seed = 7) {
  using namespace mossimage;
  std::filesystem::create_directories(dump);
  std::ofstream(dump / "prompt.txt", std::ios::binary) << prompt;
  const auto& m = installed.models;
  const MOSSText text((m / "text_encoders/qwen3.5_9b_int8_convrot.safetensors").string(),
                      (installed.resources / "qwen35_tokenizer").string(), core::Int8Storage::int8);
  std::map<std::string, at::Tensor> textArrays;
  std::map<std::string, at::Tensor> contexts;
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"pos", prompt}, {"neg", negative}}) {
    const auto ids = text.tokenize(value);
    qwen35::Qwen35Text::Trace trace;
    const at::Tensor context = text.encode(ids, &trace);
    textArrays[name + "_ids"] = at::tensor(ids, at::kLong).to(at::kInt);
    textArrays[name + "_embeds"] = text.model().embed(ids);
    textArrays[name + "_context"] = context;
    if (name == "pos") {
      for (const auto& [j, state] : trace.layers) textArrays["pos_layer" + twoDigits(static_cast<int>(j))] = state;
    }
    contexts[name] = context;
  }
  saveArrays(dump / "text.safetensors", textArrays);

  const std::string unet = "moss_image_base_int8_convrot.safetensors";
  const MOSSTransformer model(core::Checkpoint((m / "diffusion_models/moss" / unet).string()), {},
                              core::Int8Storage::w8a8);
  MOSSMode mode = *MOSSMode::named(modeName);
  mode.steps = steps;
  const auto sigmas = MOSSSchedule::sigmas(mode.scheduler, steps);
  std::vector<float> values = core::TorchGenerator(static_cast<uint64_t>(seed)).randn(128 * 16 * 16);
  const at::Tensor noise = at::from_blob(values.data(), {1, 128, 16, 16}, at::kFloat).clone();
  saveArrays(dump / "noise.safetensors", {{"noise", noise}});

  nlohmann::json calls = nlohmann::json::array();
  int64_t callIndex = 0;
  auto record = [&](std::vector<int64_t> rows, bool skipped, const at::Tensor& x, float sigma,
                    const std::vector<at::Tensor>& outs) {
    std::vector<at::Tensor> xs, ts, cs;
    for (int64_t kind : rows) {
      xs.push_back(x);
      ts.push_back(at::full({1}, sigma));
      cs.push_back(contexts[kind == 0 ? "pos" : "neg"]);
    }
    saveArrays(dump / ("call" + twoDigits(static_cast<int>(callIndex++)) + ".safetensors"),
                   {{"x", at::stack(xs)}, {"timestep", at::cat(ts)}, {"context", at::stack(cs)}, {"out", at::stack(outs)}});
    calls.push_back({{"cond_or_uncond", rows},
                     {"replaced", skipped ? nlohmann::json::array({"('single_block', 22)"}) : nlohmann::json::array()}});
  };
  std::map<std::string, at::Tensor> blocksPos, blocksNeg;
  auto traced = [](const MOSSTransformer::Trace& trace, std::map<std::string, at::Tensor>& into) {
    into["text_embedder"] = trace.text->unsqueeze(0);
    for (int64_t j : {0, 21, 22}) {
      if (trace.layers.count(j)) into["layer" + twoDigits(static_cast<int>(j))] = trace.layers.at(j).unsqueeze(0);
    }
  };
  MOSSRender::StepNoise stepNoise(static_cast<uint64_t>(seed), 1, {128, 16, 16});
  std::map<std::string, at::Tensor> steps_, drawn;
  const at::Tensor latent = MOSSSampler::loop(
      noise[0], sigmas, mode,
      [&](int64_t k) {
        at::Tensor n = stepNoise(k, 0);
        drawn["noise" + twoDigits(static_cast<int>(k))] = n.unsqueeze(0);
        return n;
      },
      [&](const MOSSSampler::Step& s) {
        steps_["x" + twoDigits(static_cast<int>(s.index))] = s.x.unsqueeze(0);
        steps_["denoised" + twoDigits(static_cast<int>(s.index))] = s.denoised.unsqueeze(0);
      },
      [&](const at::Tensor& x, int64_t k, float sigma) {
        const bool skipped = MOSSSampler::inSLGWindow(sigma);
        const std::set<int64_t> skip = skipped ? std::set<int64_t>{22} : std::set<int64_t>{};
        MOSSTransformer::Trace posTrace, negTrace;
        const at::Tensor vPos = model(x, sigma, contexts["pos"], {}, k == 0 ? &posTrace : nullptr);
        const at::Tensor vNeg = model(x, sigma, contexts["neg"], skip, k == 0 ? &negTrace : nullptr);
        if (k == 0) {
          record({0}, false, x, sigma, {vPos});
          record({1}, skipped, x, sigma, {vNeg});
          traced(posTrace, blocksPos);
          traced(negTrace, blocksNeg);
        } else {
          record({0, 1}, skipped, x, sigma, {vPos, vNeg});
        }
        const at::Tensor dPos = x - vPos * sigma, dNeg = x - vNeg * sigma;
        return std::make_pair(dNeg + (dPos - dNeg) * mode.cfg, skipped);
      });
  saveArrays(dump / "blocks_pos.safetensors", blocksPos);
  saveArrays(dump / "blocks_neg.safetensors", blocksNeg);
  saveArrays(dump / "steps.safetensors", steps_);
  if (!drawn.empty()) saveArrays(dump / "stepnoise.safetensors", drawn);
  saveArrays(dump / "final.safetensors", {{"latent", latent.unsqueeze(0)}});

  const flux2vae::Flux2VAEDecoder vae(core::Checkpoint((m / "vae/flux2-vae_small.safetensors").string()), at::kHalf);
  const at::Tensor image = vae.decode(latent);
  saveArrays(dump / "decoded.safetensors", {{"image", image.unsqueeze(0)}});
  core::RGBImage::fromFloatArray(image).writePNG((dump / "image_1.png").string());

  const std::vector<double> wide(sigmas.begin(), sigmas.end());
  const nlohmann::json run{{"clip", "qwen3.5_9b_int8_convrot.safetensors"},
                           {"negative", negative},
                           {"unet", unet},
                           {"vae", "flux2-vae_small.safetensors"},
                           {"mode", modeName},
                           {"steps", steps},
                           {"seed", seed},
                           {"sigmas", wide},
                           {"slg_sigma_window", {0.8333333333333334, 1.0}},
                           {"calls", calls}};
  std::ofstream(dump / "run.json") << run.dump(2);
}

}  // namespace velmora::test
