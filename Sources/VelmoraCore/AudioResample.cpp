/*
 * Changes the sample rate of a clip with a windowed sinc low-pass, in one of two forms. One
 * computes a bank with a row of weights for each output phase and slides it over the zero-padded
 * input; the other needs no bank and reads the kernel from a shared table for each tap.
 * AudioClip::resampled checks the rates, then picks the form by the size the bank would have. Both
 * take their geometry from RatePair and their output length from resampledLength, so they line up
 * sample for sample.
 */
#include "VelmoraCore/AudioResample.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "VelmoraCore/AudioClip.hpp"

namespace core {
namespace AudioResample {
namespace {

// The two rates over their common divisor, and the low-pass both forms share: a cut at 0.99 of
// the lower Nyquist frequency, six zero crossings each side.
struct RatePair {
  int64_t orig, next;
  double base;    // min(orig, next) × 0.99
  int64_t width;  // taps each side of a phase, ceil(6 × orig / base)
  // Both rates must be at least 1, or the divisions below break down. For 48000 to 44100 the
  // divisor is 300, so orig is 160, next is 147, base is 145.53 and width is 7.
  RatePair(int64_t source, int64_t target) {
    const int64_t g = std::gcd(source, target);
    orig = source / g;
    next = target / g;
    base = static_cast<double>(std::min(orig, next)) * 0.99;
    width = static_cast<int64_t>(std::ceil(6.0 * static_cast<double>(orig) / base));
  }
  // Outputs of one block sit anywhere within its orig inputs, so a row shared by the whole block
  // spans them plus width on each side: 160 + 14 = 174.
  int64_t taps() const { return orig + 2 * width; }
};

std::vector<float> bankWeights(const RatePair& r) {
  const int64_t taps = r.taps();
  const float scale = static_cast<float>(r.base / static_cast<double>(r.orig));
  const float baseF = static_cast<float>(r.base);
  std::vector<float> weights(static_cast<size_t>(r.next * taps));
  for (int64_t i = 0; i < r.next; ++i) {
    for (int64_t j = 0; j < taps; ++j) {
      // Distance from output phase i to tap j, counted in zero crossings of the sinc. Phase 0
      // meets its centre at j = width, where x is 0.
      const float x = (static_cast<float>(-i) / static_cast<float>(r.next) +
                       static_cast<float>(j - r.width) / static_cast<float>(r.orig)) *
                      baseF;
      // At 6 crossings the window argument reaches a quarter turn, where the cosine is practically
      // zero, so clamped taps add next to nothing.
      const float a = std::clamp(x, -6.0f, 6.0f) * 3.1415925f;
      const float window = std::cos(a / 6.0f * 0.5f);
      const float sinc = a == 0.0f ? 1.0f : std::sin(a) / a;
      weights[static_cast<size_t>(i * taps + j)] = ((window * window) * scale) * sinc;
    }
  }
  return weights;
}

// cos²(πx/12) · sin(πx)/(πx) on 0 … 6 at kSteps points a unit, one past the end for the last step.
constexpr int64_t kSteps = 4096;

const std::vector<double>& kernelTable() {
  // Built once, on the first call, and shared by later ones.
  static const std::vector<double> table = [] {
    std::vector<double> t(static_cast<size_t>(6 * kSteps + 2), 0.0);
    for (int64_t k = 0; k <= 6 * kSteps; ++k) {
      const double x = static_cast<double>(k) / kSteps, a = std::numbers::pi * x;
      const double window = std::cos(a / 12);
      t[static_cast<size_t>(k)] = window * window * (k == 0 ? 1.0 : std::sin(a) / a);
    }
    return t;
  }();
  return table;
}

// Interpolates linearly between neighbouring steps; the kernel is even, so the sign of x is
// dropped. The magnitude of x must not exceed 6, because entry k + 1 is read as well.
double kernelAt(const std::vector<double>& table, double x) {
  const double at = std::fabs(x) * kSteps;
  const auto k = static_cast<size_t>(at);
  const double frac = at - static_cast<double>(k);
  return table[k] + frac * (table[k + 1] - table[k]);
}

}  // namespace

void requireSampleRate(const std::string& file, int64_t rate) {
  if (rate < 1 || rate > kMaxSampleRate)
    throw AudioError(file + ": sample rate " + std::to_string(rate) + " Hz is outside 1 Hz to 384 kHz");
}

// Tells the bank's size without allocating it. 48000 to 44100 needs 147 × 174 = 25578 floats, but
// 44100 to 48001 shares no divisor and would need 48001 × 44114, over two billion.
int64_t bankFloats(int64_t source, int64_t target) {
  const RatePair r(source, target);
  return r.next * r.taps();
}

int64_t resampledLength(int64_t frames, int64_t source, int64_t target) {
  const RatePair r(source, target);
  // Rounds up, so a partial last step still gets an output: 1000 frames from 48000 to 44100 are
  // 918.75, hence 919.
  return static_cast<int64_t>(std::ceil(static_cast<float>(static_cast<double>(r.next) * static_cast<double>(frames) /
                                                           static_cast<double>(r.orig))));
}

Channels throughBank(const Channels& channels, int64_t source, int64_t target) {
  const RatePair r(source, target);
  const std::vector<float> weights = bankWeights(r);
  Channels out;
  for (const auto& channel : channels) {
    const auto frames = static_cast<int64_t>(channel.size());
    const int64_t length = resampledLength(frames, source, target), taps = r.taps();
    // Width zeros in front let the first window start before the audio. The zeros behind cover the
    // last block, which may start as late as the final frame count and still reads a full row.
    std::vector<float> padded(static_cast<size_t>(frames + 2 * r.width + r.orig), 0.0f);
    std::copy(channel.begin(), channel.end(), padded.begin() + r.width);
    std::vector<float> result(static_cast<size_t>(length));
    // The bound is inclusive so that leftover frames are covered. With 1000 frames and orig 160,
    // block 6 starts at input 960 and yields outputs 882 to 918, where the length check stops it.
    for (int64_t b = 0; b <= frames / r.orig; ++b) {
      const float* window = padded.data() + b * r.orig;
      for (int64_t i = 0; i < r.next; ++i) {
        const int64_t index = b * r.next + i;
        if (index >= length) break;
        const float* w = weights.data() + i * taps;
        float sum = 0.0f;
        for (int64_t j = 0; j < taps; ++j) sum += window[j] * w[j];
        result[static_cast<size_t>(index)] = sum;
      }
    }
    out.push_back(std::move(result));
  }
  return out;
}

namespace {

std::vector<float> boundedChannel(const std::vector<float>& channel, int64_t source, int64_t target) {
  const RatePair r(source, target);
  const std::vector<double>& table = kernelTable();
  const auto frames = static_cast<int64_t>(channel.size());
  const int64_t length = resampledLength(frames, source, target);
  // toX turns a distance in input samples into zero crossings, and reach is the six crossings in
  // input samples, about 6.6 for 48000 to 44100.
  const double toX = r.base / static_cast<double>(r.orig), reach = 6.0 / toX;
  std::vector<float> result(static_cast<size_t>(length));
  for (int64_t n = 0; n < length; ++n) {
    // Output n sits at input position b·orig + i·orig/next; the bank's taps for it run from
    // b·orig − width to b·orig + orig + width − 1, of which those within six crossings count.
    const int64_t b = n / r.next, i = n % r.next, start = b * r.orig;
    const double centre = static_cast<double>(start) + static_cast<double>(i * r.orig) / static_cast<double>(r.next);
    // Limiting the range to 0 and frames - 1 stands in for the bank's zero padding, as taps beyond
    // the channel would add nothing.
    const int64_t first = std::max({start - r.width, static_cast<int64_t>(std::ceil(centre - reach)), int64_t{0}});
    const int64_t last = std::min({start + r.orig + r.width - 1, static_cast<int64_t>(std::floor(centre + reach)),
                                   frames - 1});
    double sum = 0;
    for (int64_t k = first; k <= last; ++k) {
      const int64_t offset = (k - start) * r.next - i * r.orig;  // (k − position) · next, exactly
      const double x = static_cast<double>(offset) / static_cast<double>(r.next) * toX;
      // The range ends come from rounded doubles, so this test is what keeps kernelAt within its
      // table.
      if (std::fabs(x) < 6) sum += static_cast<double>(channel[static_cast<size_t>(k)]) * kernelAt(table, x);
    }
    // The same gain factor that bankWeights puts into each weight as scale, applied once to the
    // sum here.
    result[static_cast<size_t>(n)] = static_cast<float>(sum * toX);
  }
  return result;
}

}  // namespace

Channels bounded(const Channels& channels, int64_t source, int64_t target) {
  Channels out;
  for (const auto& channel : channels) out.push_back(boundedChannel(channel, source, target));
  return out;
}

}  // namespace AudioResample

AudioClip AudioClip::resampled(int64_t targetRate) const {
  if (targetRate < 1 || sampleRate < 1) throw std::invalid_argument("sample rates must be positive");
  if (targetRate > AudioResample::kMaxSampleRate || sampleRate > AudioResample::kMaxSampleRate)
    throw std::invalid_argument("sample rates above 384 kHz are not resampled");
  // An equal rate returns a plain copy; going on would still run the audio through the low-pass.
  if (targetRate == sampleRate) return *this;
  AudioClip out;
  out.sampleRate = targetRate;
  // Rates with a large common divisor give a small bank that is quick to reuse. Nearly coprime
  // rates can exceed the limit and go through the form that stores no weights per phase.
  const bool banked = AudioResample::bankFloats(sampleRate, targetRate) <= AudioResample::kMaxBankFloats;
  out.channels = banked ? AudioResample::throughBank(channels, sampleRate, targetRate)
                        : AudioResample::bounded(channels, sampleRate, targetRate);
  return out;
}

}  // namespace core
