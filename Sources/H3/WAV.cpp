/*
 * Turns a [channels, frames] tensor into a WAV file held in memory and, if asked, puts it on disk.
 * Every size limit is checked before a byte is produced, so the later narrowing casts into header
 * fields lose nothing. The header goes out field by field, then the samples as one block.
 */
#include "H3/WAV.hpp"

#include <stdexcept>

#include "Support/AtomicFile.hpp"
#include "VelmoraCore/Cancellation.hpp"

namespace h3::WAV {
namespace {

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

std::string bytes(const at::Tensor& samples, int64_t sampleRate) {
  if (samples.dim() != 2) throw std::invalid_argument("WAV: samples must be [channels, frames]");
  const int64_t channels = samples.size(0), frames = samples.size(1);
  const int64_t dataSize = frames * channels * 2;
  // The 16-bit block size below is channels * 2, at most 65534 for 32767 channels.
  if (channels < 1 || channels >= 32768)
    throw std::invalid_argument("WAV: channel count must be 1 to 32767, got " + std::to_string(channels));
  // The product limit keeps the byte rate, sampleRate * channels * 2, inside its 32-bit field.
  if (sampleRate < 1 || sampleRate >= (int64_t(1) << 32) || sampleRate * channels >= (int64_t(1) << 31))
    throw std::invalid_argument("WAV: sample rate " + std::to_string(sampleRate) + " with " +
                                std::to_string(channels) + " channels is past the format's limits");
  if (dataSize + 36 > int64_t(0xFFFFFFFF))
    throw std::invalid_argument("WAV: " + std::to_string(dataSize) + " data bytes do not fit a WAV file");
  // Clamping first keeps the cast within int16: 0.5 gives 16383.5, which rounds to 16384.
  // Transposing to [frames, channels] and making that contiguous interleaves the channels.
  auto pcm = (samples.to(at::kFloat).clamp(-1, 1) * 32767).round().to(at::kShort).t().contiguous();
  std::string out;
  out.reserve(44 + dataSize);
  out += "RIFF";
  put32(out, uint32_t(36 + dataSize));
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, uint16_t(channels));
  put32(out, uint32_t(sampleRate));
  put32(out, uint32_t(sampleRate * channels * 2));
  put16(out, uint16_t(channels * 2));
  put16(out, 16);
  out += "data";
  put32(out, uint32_t(dataSize));
  const auto* p = reinterpret_cast<const char*>(pcm.data_ptr<int16_t>());
  out.append(p, p + dataSize);  // little-endian host
  return out;
}

void write(const at::Tensor& samples, int64_t sampleRate, const std::filesystem::path& file) {
  support::writeFileAtomically(file, bytes(samples, sampleRate), 0644, core::Cancellation::check);
}

}  // namespace h3::WAV
