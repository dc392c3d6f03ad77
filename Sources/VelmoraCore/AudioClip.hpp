#pragma once
// Decoded audio: float samples per channel with their rate. Reads WAV (own RIFF parser) and
// MP3 (libmpg123), resamples with a Hann-windowed sinc polyphase filter.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace at {
class Tensor;
}

namespace core {

struct AudioError : std::runtime_error {
  explicit AudioError(const std::string& description) : std::runtime_error(description) {}
};

struct AudioClip {
  std::vector<std::vector<float>> channels;
  int64_t sampleRate = 0;

  int64_t frameCount() const { return channels.empty() ? 0 : static_cast<int64_t>(channels[0].size()); }
  // [channels, frames] float32.
  at::Tensor array() const;
  // Throws std::invalid_argument for a rate below 1.
  AudioClip resampled(int64_t targetRate) const;

  // By extension: .mp3, or .wav/.wave (any letter case). AudioError, or the file system's error.
  static AudioClip load(const std::string& path);
  static AudioClip loadWAV(const std::string& path);
  static AudioClip loadMP3(const std::string& path);
  // The WAV parser over bytes already read; `path` names the file in messages.
  static AudioClip parseWAV(const uint8_t* data, size_t size, const std::string& path);
};

}  // namespace core
