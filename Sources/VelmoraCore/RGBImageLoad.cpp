/*
 * Decodes image files to RGB or RGBA bytes and turns JPEGs upright by their EXIF orientation. A
 * file is mapped when possible, and the same bytes serve to detect WebP, to decode and to find the
 * orientation. When mapping fails, stb_image opens the path itself and no orientation is applied.
 * The EXIF parser works on untrusted offsets, so its reads go through a bounds-checked reader that
 * returns nullopt past the segment's end.
 */
#include "VelmoraCore/MappedFile.hpp"
#include "VelmoraCore/RGBImage.hpp"

#include <cstb_image.h>
#include <cwebp.h>

#include <cstring>
#include <memory>

namespace core {

namespace {

constexpr size_t kExifScanLimit = 1 << 20;

struct StbFree {
  void operator()(unsigned char* p) const { stbi_image_free(p); }
};

// Refuses a header whose pixel count would need an absurd buffer, before decoding.
void checkPixelCount(const std::string& path, const MappedFile* file) {
  // stb_image takes lengths as int, so a longer file, like one that couldn't be mapped, is left to
  // the decode by path.
  if (file == nullptr || file->size() > static_cast<size_t>(INT32_MAX)) return;
  int w = 0, h = 0, comp = 0;
  if (stbi_info_from_memory(file->data(), static_cast<int>(file->size()), &w, &h, &comp) &&
      static_cast<int64_t>(w) * h > CSTB_MAX_PIXELS)
    throw RGBImageLoadError(path, "image is too large (" + std::to_string(w) + "x" + std::to_string(h) + ")");
}

// Sets w and h to the decoded size and returns a buffer with the requested number of channels,
// whatever number the file has. A null result becomes an exception, so callers needn't test for
// it.
std::unique_ptr<unsigned char, StbFree> decodeStb(const std::string& path, const MappedFile* file, int channels,
                                                  int& w, int& h) {
  checkPixelCount(path, file);
  int comp = 0;
  unsigned char* data = nullptr;
  if (file != nullptr && file->size() <= static_cast<size_t>(INT32_MAX))
    data = stbi_load_from_memory(file->data(), static_cast<int>(file->size()), &w, &h, &comp, channels);
  else
    data = stbi_load(path.c_str(), &w, &h, &comp, channels);
  if (data == nullptr) {
    const char* reason = stbi_failure_reason();
    throw RGBImageLoadError(path, reason ? reason : "unknown error");
  }
  return std::unique_ptr<unsigned char, StbFree>(data);
}

RGBImage decodeWebP(const uint8_t* data, size_t size, const std::string& path) {
  int w = 0, h = 0;
  const char* error = nullptr;
  uint8_t* rgb = cwebp_decode_rgb(data, size, &w, &h, &error);
  if (rgb == nullptr) throw RGBImageLoadError(path, error ? error : "corrupt WebP image");
  // Ownership is taken before the copy below, so the decoder's buffer is freed even if allocating
  // the vector throws.
  std::unique_ptr<uint8_t, void (*)(void*)> owner(rgb, cwebp_free);
  size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
  return RGBImage(w, h, std::vector<uint8_t>(rgb, rgb + bytes));
}

struct Reader {
  const uint8_t* data;
  size_t end;  // reads must finish at or before this offset
  bool little;
  // Comparing n with end - at, once at <= end is known, avoids the wrap-around that at + n could
  // suffer with a huge offset.
  bool fits(size_t at, size_t n) const { return at <= end && n <= end - at; }
  std::optional<uint32_t> u16(size_t at) const {
    if (!fits(at, 2)) return std::nullopt;
    return little ? uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 : uint32_t(data[at]) << 8 | data[at + 1];
  }
  std::optional<uint32_t> u32(size_t at) const {
    auto a = u16(at), b = u16(at + 2);
    if (!a || !b) return std::nullopt;
    // The halves are already in the right byte order, so only their places differ: little-endian
    // 08 00 00 00 gives a = 8 and b = 0, hence 8.
    return little ? (*b << 16 | *a) : (*a << 16 | *b);
  }
};

// Looks up tag 0x0112 in the first directory. The caller guarantees at least 9 bytes from tiff on,
// so the byte-order mark can be read directly; 0x49 means little-endian and anything else is read
// as big-endian.
std::optional<int> orientationInTiff(const uint8_t* data, size_t tiff, size_t segmentEnd) {
  Reader r{data, segmentEnd, data[tiff] == 0x49};
  auto ifdOffset = r.u32(tiff + 4);
  if (!ifdOffset) return std::nullopt;
  size_t directory = tiff + *ifdOffset;
  auto count = r.u16(directory);
  if (!count || *count == 0) return std::nullopt;
  for (uint32_t i = 0; i < *count; ++i) {
    // Entries of 12 bytes follow the 2-byte count. With a directory offset of 8, the first entry
    // starts at tiff + 10 and its value at tiff + 18.
    size_t entry = directory + 2 + 12 * size_t(i);
    auto tag = r.u16(entry);
    if (!tag) continue;
    if (*tag == 0x0112) {
      auto value = r.u16(entry + 8);
      if (!value) return std::nullopt;
      return static_cast<int>(*value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> RGBImage::exifOrientation(const uint8_t* data, size_t size) {
  size = std::min(size, kExifScanLimit);
  if (size < 5 || data[0] != 0xFF || data[1] != 0xD8) return std::nullopt;
  size_t offset = 2;
  // offset never exceeds size, because a segment that ends beyond it is refused below, so the
  // subtraction can't wrap.
  while (size - offset >= 4) {
    if (data[offset] != 0xFF) return std::nullopt;
    uint8_t marker = data[offset + 1];
    // At the end of the image or the start of its compressed data there are no more header
    // segments to search.
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
    size_t length = size_t(data[offset + 2]) << 8 | data[offset + 3];
    // The length counts its own two bytes but not the marker's: a segment at offset 2 with length
    // 34 ends at 38.
    size_t segmentEnd = offset + 2 + length;
    if (length < 2 || segmentEnd > size) return std::nullopt;
    size_t payload = offset + 4;
    // APP1 segments may hold other metadata, so the Exif signature is needed too. The minimum of
    // 15 leaves 9 bytes after the signature.
    if (marker == 0xE1 && length - 2 >= 15 && std::memcmp(data + payload, "Exif\0\0", 6) == 0)
      return orientationInTiff(data, payload + 6, segmentEnd);
    offset = segmentEnd;
  }
  return std::nullopt;
}

// Gives clockwise quarter turns as rotatedClockwise takes them: 6 gives 1, 3 gives 2 and 8 gives
// 3. No value causes mirroring, and a missing or unlisted one gives 0.
int RGBImage::comfyQuarterTurns(std::optional<int> orientation) {
  if (!orientation) return 0;
  switch (*orientation) {
    case 2: case 3: return 2;
    case 5: case 6: return 1;
    case 7: case 8: return 3;
    default: return 0;
  }
}

bool RGBImage::isWebP(const uint8_t* data, size_t size) {
  return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

RGBImage RGBImage::load(const std::string& path) {
  std::optional<MappedFile> file = MappedFile::open(path);
  const MappedFile* bytes = file ? &*file : nullptr;
  if (bytes && isWebP(bytes->data(), bytes->size())) return decodeWebP(bytes->data(), bytes->size(), path);
  int w = 0, h = 0;
  auto data = decodeStb(path, bytes, 3, w, h);
  size_t count = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
  RGBImage image(w, h, std::vector<uint8_t>(data.get(), data.get() + count));
  // Frees the decoder's buffer before a rotation allocates another full image.
  data.reset();
  // Files that don't start with the JPEG marker yield no orientation, so other formats get 0
  // turns.
  int turns = bytes ? comfyQuarterTurns(exifOrientation(bytes->data(), bytes->size())) : 0;
  return turns == 0 ? image : image.rotatedClockwise(turns);
}

std::vector<uint8_t> RGBImage::loadRGBA(const std::string& path) {
  std::optional<MappedFile> file = MappedFile::open(path);
  int w = 0, h = 0;
  auto data = decodeStb(path, file ? &*file : nullptr, 4, w, h);
  return {data.get(), data.get() + static_cast<size_t>(w) * static_cast<size_t>(h) * 4};
}

}  // namespace core
