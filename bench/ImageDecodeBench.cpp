// Decoding 4K (3840 × 2160) JPEG and PNG files through the image loader, and writing a render's
// 1024 × 1024 PNG through the image writer (a temporary file, checked writes, fsync and rename)
// beside the plain stb write it replaced.
#include <benchmark/benchmark.h>
#include <cstb_image.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "VelmoraCore/RGBImage.hpp"

namespace {

constexpr int kWidth = 3840, kHeight = 2160;

// The seed is fixed, so each run encodes the same picture. The slope along x grows with the
// channel, and noise of 0 to 23 keeps it from compressing like a flat gradient: x 160, y 90,
// channel 1 gives 20 + 10 plus noise. Sums above 255 wrap.
std::vector<uint8_t> photoLikePixels() {
  std::mt19937 rng(11);
  std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 3);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      for (int c = 0; c < 3; ++c)
        pixels[(static_cast<size_t>(y) * kWidth + x) * 3 + c] =
            static_cast<uint8_t>((x * (c + 1) / 16 + y / 9 + static_cast<int>(rng() % 24)) & 0xFF);
  return pixels;
}

// Overwrites a file of the same name. The PNG call also needs the row stride, 3,840 * 3 = 11,520
// bytes.
std::string writeOnce(const char* name, bool jpeg) {
  std::string path = (std::filesystem::temp_directory_path() / name).string();
  auto pixels = photoLikePixels();
  if (jpeg)
    stbi_write_jpg(path.c_str(), kWidth, kHeight, 3, pixels.data(), 90);
  else
    stbi_write_png(path.c_str(), kWidth, kHeight, 3, pixels.data(), kWidth * 3);
  return path;
}

// File reading, decoding and freeing the image are all inside the loop. Items are pixels,
// 8,294,400 per image, while MB is the compressed size on disk.
void decode(benchmark::State& state, const std::string& path) {
  for (auto _ : state) benchmark::DoNotOptimize(core::RGBImage::load(path).pixels.data());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kWidth) * kHeight);
  state.counters["MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}

void BM_Decode4KJPEG(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the encode then happens once.
  static const std::string path = writeOnce("velmora-bench-4k.jpg", true);
  decode(state, path);
}
BENCHMARK(BM_Decode4KJPEG)->Unit(benchmark::kMillisecond);

void BM_Decode4KPNG(benchmark::State& state) {
  static const std::string path = writeOnce("velmora-bench-4k.png", false);
  decode(state, path);
}
BENCHMARK(BM_Decode4KPNG)->Unit(benchmark::kMillisecond);

core::RGBImage renderLike() {
  std::mt19937 rng(5);
  std::vector<uint8_t> pixels(1024 * 1024 * 3);
  // The column gives 0 to 204 and the noise 0 to 15, so the sum stays at or below 219 and does not
  // wrap.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(((i / 3) % 1024 / 5 + rng() % 16) & 0xFF);
  return core::RGBImage(1024, 1024, std::move(pixels));
}

void BM_WritePNG1024(benchmark::State& state) {
  const core::RGBImage image = renderLike();
  const std::string path = (std::filesystem::temp_directory_path() / "velmora-bench-write.png").string();
  // From the second iteration on, the write replaces an existing file.
  for (auto _ : state) image.writePNG(path);
  std::filesystem::remove(path);
}
BENCHMARK(BM_WritePNG1024)->Unit(benchmark::kMillisecond);

void BM_WritePNG1024PlainStb(benchmark::State& state) {
  // The same pixels as in BM_WritePNG1024, so the two times differ only by the writer.
  const core::RGBImage image = renderLike();
  const std::string path = (std::filesystem::temp_directory_path() / "velmora-bench-plain.png").string();
  for (auto _ : state) stbi_write_png(path.c_str(), 1024, 1024, 3, image.pixels.data(), 1024 * 3);
  std::filesystem::remove(path);
}
BENCHMARK(BM_WritePNG1024PlainStb)->Unit(benchmark::kMillisecond);

void BM_Lanczos4KTo1024(benchmark::State& state) {
  core::RGBImage image(kWidth, kHeight, photoLikePixels());
  // Both sizes are 16:9, a reduction by 3.75 on each axis.
  for (auto _ : state) benchmark::DoNotOptimize(image.resizedLanczos(1024, 576).pixels.data());
}
BENCHMARK(BM_Lanczos4KTo1024)->Unit(benchmark::kMillisecond);

}  // namespace
