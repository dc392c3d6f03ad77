#include "VelmoraCore/AudioClip.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace core {

namespace {

struct FilterBank {
  int64_t orig, next, width, taps;
  std::vector<float> weights;  // next rows × taps
};

FilterBank filterBank(int64_t source, int64_t target) {
  int64_t g = std::gcd(source, target);
  FilterBank bank{source / g, target / g, 0, 0, {}};
  double base = static_cast<double>(std::min(bank.orig, bank.next)) * 0.99;
  bank.width = static_cast<int64_t>(std::ceil(6.0 * static_cast<double>(bank.orig) / base));
  bank.taps = bank.orig + 2 * bank.width;
  float scale = static_cast<float>(base / static_cast<double>(bank.orig));
  float baseF = static_cast<float>(base);
  bank.weights.resize(static_cast<size_t>(bank.next * bank.taps));
  for (int64_t i = 0; i < bank.next; ++i) {
    for (int64_t j = 0; j < bank.taps; ++j) {
      float x = (static_cast<float>(-i) / static_cast<float>(bank.next) +
                 static_cast<float>(j - bank.width) / static_cast<float>(bank.orig)) * baseF;
      float a = std::clamp(x, -6.0f, 6.0f) * 3.1415925f;
      float window = std::cos(a / 6.0f * 0.5f);
      float sinc = a == 0.0f ? 1.0f : std::sin(a) / a;
      bank.weights[i * bank.taps + j] = ((window * window) * scale) * sinc;
    }
  }
  return bank;
}

}  // namespace

AudioClip AudioClip::resampled(int64_t targetRate) const {
  if (targetRate < 1 || sampleRate < 1) throw std::invalid_argument("sample rates must be positive");
  if (targetRate == sampleRate) return *this;
  AudioClip out;
  out.sampleRate = targetRate;
  if (channels.empty()) return out;
  FilterBank bank = filterBank(sampleRate, targetRate);
  int64_t frames = frameCount();
  auto length = static_cast<int64_t>(std::ceil(
      static_cast<float>(static_cast<double>(bank.next) * static_cast<double>(frames) / static_cast<double>(bank.orig))));
  std::vector<float> padded(static_cast<size_t>(frames + 2 * bank.width + bank.orig), 0.0f);
  for (const auto& channel : channels) {
    std::fill(padded.begin(), padded.end(), 0.0f);
    std::copy(channel.begin(), channel.end(), padded.begin() + bank.width);
    std::vector<float> result(static_cast<size_t>(length));
    for (int64_t b = 0; b <= frames / bank.orig; ++b) {
      const float* window = padded.data() + b * bank.orig;
      for (int64_t i = 0; i < bank.next; ++i) {
        int64_t index = b * bank.next + i;
        if (index >= length) break;
        const float* w = bank.weights.data() + i * bank.taps;
        float sum = 0.0f;
        for (int64_t j = 0; j < bank.taps; ++j) sum += window[j] * w[j];
        result[static_cast<size_t>(index)] = sum;
      }
    }
    out.channels.push_back(std::move(result));
  }
  return out;
}

}  // namespace core
