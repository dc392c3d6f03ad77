#pragma once
// Qwen-Image end-to-end fixtures: a models root with the tiny files at the render's paths and
// the program copied into <prefix>/bin/ beside <prefix>/share/velmora/qwen25_tokenizer.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyIdeogram4.hpp"
#include "Fixtures/Model/TinyQwenImage.hpp"
#include "Support/Subprocess.hpp"
#include "VelmoraCore/RGBImage.hpp"

namespace velmora::test {

struct InstalledQwenImage {
  fixtures::ScratchDir dir;
  std::filesystem::path models = dir / "models";
  std::filesystem::path program = dir / "prefix/bin/velmora";

  InstalledQwenImage() {
    fixtures::writeQwenImageModels(models);
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(std::getenv("VELMORA_BIN"), program);
    fixtures::writeQwenTokenizer(dir / "prefix/share/velmora/qwen25_tokenizer");
  }
  std::map<std::string, std::string> environment() const {
    return {{"VELMORA_MODELS", models.string()}, {"PATH", "/usr/bin:/bin"}};
  }
};

// A picture with some structure, written as a PNG.
inline std::string writePicture(const std::filesystem::path& file, int64_t width, int64_t height) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width * height * 3));
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i * 13 + i / 211) % 256);
  core::RGBImage(width, height, std::move(pixels)).writePNG(file.string());
  return file.string();
}

}  // namespace velmora::test
