#pragma once
// A decoded 8-bit RGB still image: loading (stb_image formats, still WebP, JPEG EXIF
// orientation), the 0...1 float convention, cropping, fixed-point Lanczos resizing, PNG output.
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace at {
class Tensor;
}

namespace core {

struct RGBImageLoadError : std::runtime_error {
  RGBImageLoadError(const std::string& path, const std::string& reason)
      : std::runtime_error("cannot decode " + path + ": " + reason) {}
};

// "cannot write PNG <path>: <reason>".
struct RGBImageWriteError : std::runtime_error {
  RGBImageWriteError(const std::string& path, const std::string& reason)
      : std::runtime_error("cannot write PNG " + path + ": " + reason) {}
};

struct RGBImage {
  using LoadError = RGBImageLoadError;
  using WriteError = RGBImageWriteError;

  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint8_t> pixels;  // row-major RGB, no row padding

  RGBImage() = default;
  // Throws std::invalid_argument unless pixels holds width × height × 3 bytes.
  RGBImage(int64_t width, int64_t height, std::vector<uint8_t> pixels);
  // [height, width, 3] floats, nominally 0...1: × 255, clipped, truncated toward zero.
  static RGBImage fromFloatArray(const at::Tensor& array);

  static RGBImage load(const std::string& path);
  // RGBA bytes (width × height × 4), no WebP, no orientation.
  static std::vector<uint8_t> loadRGBA(const std::string& path);
  void writePNG(const std::string& path) const;
  static void writeComfyRGBA(const at::Tensor& array, const std::string& path);

  // [height, width, 3] float32, byte ÷ 255.
  at::Tensor floatArray() const;
  RGBImage cropped(int64_t x, int64_t y, int64_t width, int64_t height) const;
  RGBImage comfyRoundTripped() const;
  RGBImage resizedLanczos(int64_t width, int64_t height) const;
  RGBImage rotatedClockwise(int turns) const;

  // EXIF orientation of JPEG bytes (first 1 MiB); nullopt when absent or damaged.
  static std::optional<int> exifOrientation(const uint8_t* data, size_t size);
  static int comfyQuarterTurns(std::optional<int> orientation);
  static bool isWebP(const uint8_t* data, size_t size);

  // Resize coefficients of one axis: per output (xmin, count), the kernel size and
  // ksize weights per output in 2^22 fixed point.
  struct Coefficients {
    std::vector<std::array<int, 2>> bounds;
    int ksize = 0;
    std::vector<int32_t> kk;
  };
  static Coefficients coefficients(int64_t inSize, int64_t outSize);
  // True when the vertical pass runs first.
  static bool verticalFirst(int64_t width, int64_t height, int64_t targetWidth, int64_t targetHeight);
};

}  // namespace core
