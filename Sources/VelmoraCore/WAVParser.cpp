/*
 * Decodes a RIFF/WAVE byte buffer into one float vector per channel. The chunk walk only records
 * the fmt fields and where the data bytes lie, so the two chunks may come in either order and a
 * repeated one replaces the earlier. Decoding starts after the walk, once both are known, and
 * every sample goes through one function that picks its conversion from the format tag and bit
 * depth.
 */
#include "VelmoraCore/AudioClip.hpp"
#include "VelmoraCore/AudioResample.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace core {

namespace {

uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

struct Format {
  uint32_t tag = 0;
  uint32_t channels = 0;
  uint32_t rate = 0;
  uint32_t bits = 0;
};

// The fmt fields, or nullopt when the chunk (as far as the file holds it) is too short.
std::optional<Format> readFormat(const uint8_t* body, size_t available, uint32_t declared) {
  if (available < 16) return std::nullopt;
  Format f{le16(body), le16(body + 2), le32(body + 4), le16(body + 14)};
  // Tag 0xFFFE means the extensible layout, whose real format tag is the first two bytes of the
  // sub-format field at offset 24. A chunk declared too short for that field keeps 0xFFFE, which
  // no branch of the sample decoder accepts.
  if (f.tag == 0xFFFE && declared > 25) {
    if (available < 26) return std::nullopt;
    f.tag = le16(body + 24);
  }
  return f;
}

float sample(const uint8_t* p, uint32_t tag, uint32_t bits) {
  if (tag == 1 && bits == 16) return static_cast<float>(static_cast<int16_t>(le16(p))) * 0x1p-15f;
  if (tag == 1 && bits == 24) {
    // The three bytes go into the top of the word so that the sign bit lands in bit 31: bytes 00
    // 00 80 give 0x80000000, which scales to -1.0.
    int32_t v = static_cast<int32_t>(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24);
    return static_cast<float>(v) * 0x1p-31f;
  }
  if (tag == 1 && bits == 32) return static_cast<float>(static_cast<int32_t>(le32(p))) * 0x1p-31f;
  if (tag == 3 && bits == 32) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
  }
  if (tag == 3 && bits == 64) {
    double v;
    std::memcpy(&v, p, 8);
    return static_cast<float>(v);
  }
  // NaN marks a tag and depth with no conversion; parseWAV probes the first sample for it.
  return std::numeric_limits<float>::quiet_NaN();
}

}  // namespace

AudioClip AudioClip::parseWAV(const uint8_t* data, size_t size, const std::string& path) {
  if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0)
    throw AudioError(path + " is not a RIFF/WAVE file");
  std::optional<Format> format;
  bool formatSeen = false;
  const uint8_t* samples = nullptr;
  size_t sampleBytes = 0;
  size_t offset = 12;
  while (size - offset >= 8) {
    uint32_t chunkSize = le32(data + offset + 4);
    size_t body = offset + 8;
    // A chunk that declares more than the file holds is cut to the bytes present.
    size_t available = std::min<size_t>(chunkSize, size - body);
    if (std::memcmp(data + offset, "fmt ", 4) == 0) {
      formatSeen = true;
      format = readFormat(data + body, available, chunkSize);
    } else if (std::memcmp(data + offset, "data", 4) == 0) {
      samples = data + body;
      sampleBytes = available;
    }
    // Chunks are padded to even length: a body at 20 with size 5 puts the next header at 26.
    size_t next = body + size_t(chunkSize) + (chunkSize & 1u);
    // Keeps offset <= size, without which the unsigned subtraction in the loop condition would
    // wrap.
    if (next > size) break;
    offset = next;
  }
  if (!formatSeen || !format || samples == nullptr || format->channels < 1 || format->rate < 1)
    throw AudioError(path + ": missing fmt or data chunk");
  const Format& f = *format;
  AudioResample::requireSampleRate(path, f.rate);
  auto unsupported = [&] {
    return AudioError(path + ": unsupported WAV format " + std::to_string(f.tag) + "/" +
                      std::to_string(f.bits) + "-bit");
  };
  // Fewer than 8 bits would make bytesPerSample zero and the next division invalid.
  if (f.bits < 8) throw unsupported();
  size_t bytesPerSample = f.bits / 8;
  // A trailing partial frame is dropped: 10 bytes of 16-bit stereo make 2 frames.
  size_t frames = sampleBytes / (bytesPerSample * f.channels);
  AudioClip clip;
  clip.sampleRate = f.rate;
  if (frames > 0 && std::isnan(sample(samples, f.tag, f.bits))) throw unsupported();
  clip.channels.assign(f.channels, std::vector<float>(frames));
  for (size_t fr = 0; fr < frames; ++fr)
    for (uint32_t c = 0; c < f.channels; ++c)
      clip.channels[c][fr] = sample(samples + bytesPerSample * (fr * f.channels + c), f.tag, f.bits);
  return clip;
}

}  // namespace core
