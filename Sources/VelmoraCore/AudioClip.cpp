/*
 * Loads audio files into one float vector per channel and copies clips into tensors. The loader
 * picks a decoder by file extension; the MP3 path splits interleaved samples itself, while the WAV
 * path reads the whole file and hands the bytes to parseWAV.
 */
#include "VelmoraCore/AudioClip.hpp"
#include "VelmoraCore/AudioResample.hpp"

#include <ATen/ATen.h>
#include <minimp3.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>

#include "Support/AtomicFile.hpp"

namespace core {

at::Tensor AudioClip::array() const {
  int64_t frames = frameCount();
  at::Tensor out = at::empty({static_cast<int64_t>(channels.size()), frames}, at::kFloat);
  for (size_t c = 0; c < channels.size(); ++c) {
    // The first channel sets the row length. A longer channel would write past its row, and a
    // shorter one would leave part of the uninitialised tensor unset.
    if (static_cast<int64_t>(channels[c].size()) != frames)
      throw std::invalid_argument("audio channels differ in length");
    std::copy(channels[c].begin(), channels[c].end(), out[static_cast<int64_t>(c)].data_ptr<float>());
  }
  return out;
}

AudioClip AudioClip::load(const std::string& path) {
  // Only the last path component is searched, so the dot in "a.b/clip" is not taken for an
  // extension.
  std::string name = std::filesystem::path(path).filename().string();
  size_t dot = name.rfind('.');
  std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == "mp3") return loadMP3(path);
  if (extension == "wav" || extension == "wave") return loadWAV(path);
  throw AudioError("unsupported audio format ." + extension + " (mp3 or wav)");
}

AudioClip AudioClip::loadMP3(const std::string& path) {
  float* samples = nullptr;
  size_t count = 0;
  int channels = 0, rate = 0;
  int rc = cminimp3_load(path.c_str(), &samples, &count, &channels, &rate);
  // Takes ownership before the checks below, so the decoder's buffer is also freed when one of
  // them throws.
  std::unique_ptr<float, void (*)(float*)> owner(samples, cminimp3_free);
  if (rc != 0 || samples == nullptr || channels <= 0)
    throw AudioError("could not decode " + path + " (mpg123 error " + std::to_string(rc) + ")");
  AudioResample::requireSampleRate(path, rate);
  // The count covers all channels together: 2304 samples in stereo are 1152 frames. Frame f of
  // channel c lies at f * channels + c.
  size_t frames = count / static_cast<size_t>(channels);
  AudioClip clip;
  clip.sampleRate = rate;
  clip.channels.assign(static_cast<size_t>(channels), std::vector<float>(frames));
  for (size_t f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c) clip.channels[c][f] = samples[f * channels + c];
  return clip;
}

AudioClip AudioClip::loadWAV(const std::string& path) {
  std::string bytes = support::readFile(path);
  return parseWAV(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), path);
}

}  // namespace core
