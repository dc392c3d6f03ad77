#pragma once
// H3 video render end-to-end fixtures: the tiny models at the render's default paths under a
// models root (the transformer with the real 24 video and 32 audio latent channels, reading the
// conditioner's width; the text encoder under its int8 name), the tokenizer as the program's
// installed resource, and the program copied into <prefix>/bin/ beside them.
#include <filesystem>
#include <string>
#include <vector>

#include "Fixtures/Model/TinyH3AudioVAE.hpp"
#include "Fixtures/Model/TinyH3Conditioner.hpp"
#include "Fixtures/Model/TinyH3Preview.hpp"
#include "Fixtures/Model/TinyH3Transformer.hpp"
#include "Fixtures/Model/TinyH3Upscaler.hpp"
#include "Fixtures/Model/TinyH3VideoVAE.hpp"
#include "velmora/H3/H3RenderOptions.hpp"
#include "velmora/InstalledProgram.hpp"

namespace velmora::test {

inline const char* kH3TextEncoderFile = "/text_encoders/qwen3vl_32b_minimax_h3_int8_convrot.safetensors";

inline fixtures::TinyH3Transformer tinyH3RenderTower() {
  fixtures::TinyH3Transformer tower;
  tower.latents = 24;
  tower.audioLatents = 32;
  tower.textWidth = fixtures::TinyH3Conditioner{}.hidden;
  return tower;
}

// The models of `velmora h3` at its default paths (the video VAE with its encoder), and the tokenizer folder in `resources`.
inline void writeH3RenderModels(const std::filesystem::path& models, const std::filesystem::path& resources) {
  namespace fs = std::filesystem;
  const std::string root = models.string();
  for (const char* file : {H3Render::kUnetFile, kH3TextEncoderFile, H3Render::kVAEFile, H3Render::kAudioVAEFile,
                           H3Render::kPreviewWeightsFile, H3Render::kUpscalerFile}) {
    fs::create_directories(fs::path(root + file).parent_path());
  }
  tinyH3RenderTower().write(root + H3Render::kUnetFile);
  fixtures::TinyH3Conditioner{}.write(root + kH3TextEncoderFile);
  fixtures::TinyH3VideoVAE vae;
  vae.encoder = true;  // guides and the DWD refine's re-encoding
  vae.write(root + H3Render::kVAEFile);
  fixtures::TinyH3Upscaler{}.write(root + H3Render::kUpscalerFile);
  fixtures::TinyH3AudioVAE{}.write(root + H3Render::kAudioVAEFile);
  fixtures::TinyH3Preview{}.write(root + H3Render::kPreviewWeightsFile);
  fixtures::writeH3Tokenizer(resources / "qwen25_tokenizer");
}

struct InstalledH3 : InstalledProgram {
  InstalledH3() {
    writeH3RenderModels(models, resources);
    variables["OMP_WAIT_POLICY"] = "PASSIVE";
    variables["HOME"] = (dir / "home").string();
  }
};

}  // namespace velmora::test
