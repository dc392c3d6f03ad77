#pragma once
// Qwen-Image end-to-end fixtures: the installed program with the tiny files at the render's
// paths and <prefix>/share/velmora/qwen25_tokenizer, and a picture to edit.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Fixtures/Model/TinyQwenImage.hpp"
#include "Fixtures/Model/TinyTokenizer.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "velmora/InstalledProgram.hpp"

namespace velmora::test {

struct InstalledQwenImage : InstalledProgram {
  InstalledQwenImage() {
    fixtures::writeQwenImageModels(models);
    fixtures::TinyTokenizer{}.write(resources / "qwen25_tokenizer");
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
