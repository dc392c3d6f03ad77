/*
 * Converts between 8-bit RGB images and float arrays, writes PNGs, and crops or rotates by copying
 * pixels. Images built from dimensions and bytes go through the constructor that checks the byte
 * count, so the copying code can index pixels without further checks. Both PNG writers share one
 * path, which encodes into a string before the file is touched.
 */
#include "VelmoraCore/RGBImage.hpp"

#include <ATen/ATen.h>
#include <cstb_image.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

#include "Support/AtomicFile.hpp"
#include "VelmoraCore/Cancellation.hpp"

namespace core {

namespace {

// Negative sides are refused before multiplying, because two of them would give a plausible
// positive count. Zero is allowed and needs no bytes.
int64_t checkedBytes(int64_t width, int64_t height, int64_t channels) {
  int64_t pixels = 0, bytes = 0;
  if (width < 0 || height < 0 || __builtin_mul_overflow(width, height, &pixels) ||
      __builtin_mul_overflow(pixels, channels, &bytes))
    throw std::invalid_argument("image size " + std::to_string(width) + "x" + std::to_string(height) +
                                " is invalid");
  return bytes;
}

std::vector<uint8_t> quantize(const at::Tensor& array, int64_t channels) {
  if (array.dim() != 3 || array.size(2) != channels)
    throw std::invalid_argument("image array must be [height, width, " + std::to_string(channels) + "]");
  // Clamping comes before the byte conversion, which is undefined for floats out of range, and the
  // conversion truncates: 0.5 becomes 127.5 and then 127. The result must be contiguous because it
  // is copied as one flat run.
  at::Tensor bytes = (array.to(at::kFloat) * 255.0f).clamp(0.0f, 255.0f).to(at::kByte).contiguous();
  const uint8_t* p = bytes.data_ptr<uint8_t>();
  return {p, p + bytes.numel()};
}

// The encoder may deliver its output in several pieces, so each one is appended to the string
// passed as context.
void appendBytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// The PNG is made in memory and written atomically: a full disk, a dropped mount or a cancel
// before the rename leaves the earlier image (or no file), never a truncated one.
void writePNGBytes(const std::string& path, int64_t width, int64_t height, int channels,
                   const uint8_t* pixels) {
  // The writer's sizes and row stride are C ints.
  if (width <= 0 || height <= 0 || height > INT_MAX || width > INT_MAX / channels)
    throw RGBImageWriteError(path, std::to_string(width) + "x" + std::to_string(height) + " is no size PNG can hold");
  // This can't overflow, since the width was just checked against INT_MAX / channels.
  int stride = static_cast<int>(width) * channels;
  std::string png;
  if (stbi_write_png_to_func(appendBytes, &png, static_cast<int>(width), static_cast<int>(height), channels, pixels,
                             stride) == 0)
    throw RGBImageWriteError(path, "the PNG encoder failed");
  // Only WriteError is turned into an image error; anything else thrown here reaches the caller
  // unchanged.
  try {
    support::writeFileAtomically(path, png, 0644, Cancellation::check);
  } catch (const support::WriteError& error) {
    throw RGBImageWriteError(path, std::strerror(error.error));
  }
}

}  // namespace

RGBImage::RGBImage(int64_t w, int64_t h, std::vector<uint8_t> p) : width(w), height(h), pixels(std::move(p)) {
  // The check reads the member because the parameter p has already been moved from.
  if (static_cast<int64_t>(pixels.size()) != checkedBytes(w, h, 3))
    throw std::invalid_argument("image of " + std::to_string(w) + "x" + std::to_string(h) + " needs " +
                                std::to_string(w * h * 3) + " bytes, got " + std::to_string(pixels.size()));
}

RGBImage RGBImage::fromFloatArray(const at::Tensor& array) {
  std::vector<uint8_t> bytes = quantize(array, 3);
  return RGBImage(array.size(1), array.size(0), std::move(bytes));
}

at::Tensor RGBImage::floatArray() const {
  // The tensor only borrows the pixel buffer. Converting it to float makes a new tensor, so the
  // result doesn't depend on this image staying alive.
  at::Tensor bytes = at::from_blob(const_cast<uint8_t*>(pixels.data()), {height, width, 3}, at::kByte);
  return bytes.to(at::kFloat) / 255.0f;
}

void RGBImage::writePNG(const std::string& path) const {
  writePNGBytes(path, width, height, 3, pixels.data());
}

void RGBImage::writeComfyRGBA(const at::Tensor& array, const std::string& path) {
  std::vector<uint8_t> bytes = quantize(array, 4);
  writePNGBytes(path, array.size(1), array.size(0), 4, bytes.data());
}

RGBImage RGBImage::cropped(int64_t x, int64_t y, int64_t w, int64_t h) const {
  if (x < 0 || y < 0 || w < 0 || h < 0 || x + w > width || y + h > height)
    throw std::invalid_argument("crop rectangle lies outside the image");
  if (x == 0 && y == 0 && w == width && h == height) return *this;
  std::vector<uint8_t> out(static_cast<size_t>(w * h * 3));
  // Rows are copied one at a time because the source stride is the full width: with width 10, x 2
  // and y 1, the first row starts at byte (10 + 2) * 3 = 36.
  for (int64_t r = 0; r < h; ++r)
    std::memcpy(out.data() + r * w * 3, pixels.data() + ((y + r) * width + x) * 3, static_cast<size_t>(w * 3));
  return RGBImage(w, h, std::move(out));
}

// Divides each byte by 255, multiplies it back and truncates. Where float rounding leaves the
// product just under the original integer, the stored byte is one lower, so this isn't a plain
// copy.
RGBImage RGBImage::comfyRoundTripped() const {
  std::vector<uint8_t> out(pixels.size());
  for (size_t i = 0; i < pixels.size(); ++i) {
    float scaled = static_cast<float>(pixels[i]) / 255.0f;
    float t = std::min(scaled * 255.0f, 255.0f);
    out[i] = static_cast<uint8_t>(t);
  }
  return RGBImage(width, height, std::move(out));
}

RGBImage RGBImage::rotatedClockwise(int turns) const {
  // Keeps the count modulo 4 for negative turns too: 5 becomes 1 and -1 becomes 3.
  turns &= 3;
  if (turns == 0) return *this;
  int64_t outW = turns == 2 ? width : height;
  int64_t outH = turns == 2 ? height : width;
  std::vector<uint8_t> out(pixels.size());
  // The loops walk the output and look up the source of each pixel. For one turn of a 3 x 2 image
  // the output is 2 x 3, and its top-left pixel comes from source column 0, row 1, the old
  // bottom-left corner.
  for (int64_t yd = 0; yd < outH; ++yd) {
    for (int64_t xd = 0; xd < outW; ++xd) {
      int64_t xs, ys;
      if (turns == 1) {
        xs = yd;
        ys = height - 1 - xd;
      } else if (turns == 2) {
        xs = width - 1 - xd;
        ys = height - 1 - yd;
      } else {
        xs = width - 1 - yd;
        ys = xd;
      }
      std::memcpy(&out[(yd * outW + xd) * 3], &pixels[(ys * width + xs) * 3], 3);
    }
  }
  return RGBImage(outW, outH, std::move(out));
}

}  // namespace core
