/*
 * Builds encoded images as byte strings in memory, and writeBytes puts such a string on disk.
 * testPicture supplies pixels for the encoders, and the stb ones deliver their output in pieces
 * that appendTo gathers into one string. exifSegment and spliceAfterSOI work on the finished
 * bytes, adding an orientation to a JPEG without encoding it again. A failed encode or write
 * throws.
 */
#include "Fixtures/Model/ImageFixtures.hpp"

#include <cstb_image.h>
#include <webp/encode.h>

#include <fstream>
#include <stdexcept>

namespace fixtures {

namespace {
void appendTo(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}
// 0x0112 becomes the bytes 01 12 when big, 12 01 otherwise.
void put16(std::string& s, uint32_t v, bool big) {
  if (big) {
    s.push_back(char(v >> 8));
    s.push_back(char(v));
  } else {
    s.push_back(char(v));
    s.push_back(char(v >> 8));
  }
}
void put32(std::string& s, uint32_t v, bool big) {
  // The halves must follow the same order as the bytes within them: 8 becomes 00 00 00 08 when
  // big, 08 00 00 00 otherwise.
  put16(s, big ? v >> 16 : v & 0xFFFF, big);
  put16(s, big ? v & 0xFFFF : v >> 16, big);
}
}  // namespace

core::RGBImage testPicture(int width, int height) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
      // Red runs from 0 at the left edge to 255 at the right, green likewise downwards; max keeps
      // a picture one pixel wide or high from dividing by zero.
      p[0] = static_cast<uint8_t>(x * 255 / std::max(1, width - 1));
      p[1] = static_cast<uint8_t>(y * 255 / std::max(1, height - 1));
      // Blue alternates between 40 and 200 in a checkerboard of 4 x 4 pixel blocks.
      p[2] = static_cast<uint8_t>((x / 4 + y / 4) % 2 ? 200 : 40);
    }
  return core::RGBImage(width, height, std::move(pixels));
}

std::string encodeJPEG(const core::RGBImage& image, int quality) {
  std::string out;
  if (!stbi_write_jpg_to_func(appendTo, &out, int(image.width), int(image.height), 3, image.pixels.data(), quality))
    throw std::runtime_error("JPEG encoding failed");
  return out;
}

std::string encodePNG(const core::RGBImage& image) {
  std::string out;
  if (!stbi_write_png_to_func(appendTo, &out, int(image.width), int(image.height), 3, image.pixels.data(),
                              int(image.width) * 3))
    throw std::runtime_error("PNG encoding failed");
  return out;
}

std::string encodeBMP(const core::RGBImage& image) {
  std::string out;
  if (!stbi_write_bmp_to_func(appendTo, &out, int(image.width), int(image.height), 3, image.pixels.data()))
    throw std::runtime_error("BMP encoding failed");
  return out;
}

std::string encodeTGA(const core::RGBImage& image) {
  std::string out;
  if (!stbi_write_tga_to_func(appendTo, &out, int(image.width), int(image.height), 3, image.pixels.data()))
    throw std::runtime_error("TGA encoding failed");
  return out;
}

std::string encodeWebPLossless(const core::RGBImage& image) {
  uint8_t* data = nullptr;
  size_t size = WebPEncodeLosslessRGB(image.pixels.data(), int(image.width), int(image.height),
                                      int(image.width) * 3, &data);
  if (size == 0) throw std::runtime_error("WebP encoding failed");
  // The encoder allocated the buffer, so the bytes are copied out before WebPFree releases it.
  std::string out(reinterpret_cast<char*>(data), size);
  WebPFree(data);
  return out;
}

std::string exifSegment(int orientation, bool big) {
  std::string tiff = big ? "MM" : "II";
  put16(tiff, 42, big);
  // The offset counts from the byte order mark, not from the start of the segment.
  put32(tiff, 8, big);          // first IFD right after the header
  put16(tiff, 1, big);          // one entry
  put16(tiff, 0x0112, big);     // orientation
  put16(tiff, 3, big);          // SHORT
  put32(tiff, 1, big);
  put16(tiff, static_cast<uint32_t>(orientation), big);
  // A SHORT fills two of the entry's four value bytes; these two pad the rest.
  put16(tiff, 0, big);
  put32(tiff, 0, big);          // no next IFD
  // The explicit length of 6 keeps the two zero bytes, at which a plain C string would end.
  std::string payload = std::string("Exif\0\0", 6) + tiff;
  std::string segment = "\xFF\xE1";
  // JPEG lengths are big-endian whatever the TIFF order, and count their own two bytes but not the
  // marker: a 32-byte payload gives 34.
  put16(segment, static_cast<uint32_t>(payload.size() + 2), true);
  return segment + payload;
}

std::string spliceAfterSOI(const std::string& jpeg, const std::string& segment) {
  return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace fixtures
