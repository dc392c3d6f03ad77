#pragma once
// The resampler behind AudioClip::resampled. Its polyphase bank holds (target / gcd) phases of
// (source / gcd + 2 × width) taps, which for two rates with a small common divisor runs to
// gigabytes (44101 → 32000 Hz: 5.6 GB); such pairs take a bounded form of the same low-pass.
#include <cstdint>
#include <string>
#include <vector>

namespace core::AudioResample {

// The rates a clip may have: 1 Hz to 384 kHz.
constexpr int64_t kMaxSampleRate = 384'000;
// Throws AudioError "<file>: sample rate <rate> Hz is outside 1 Hz to 384 kHz" unless the rate is.
void requireSampleRate(const std::string& file, int64_t rate);

// The floats of the bank from `source` to `target`; pairs above kMaxBankFloats take the bounded form.
int64_t bankFloats(int64_t source, int64_t target);
constexpr int64_t kMaxBankFloats = int64_t{1} << 20;

// The length the resampled channel has (the bank's: ceil of new × frames ÷ orig, in float32).
int64_t resampledLength(int64_t frames, int64_t source, int64_t target);
using Channels = std::vector<std::vector<float>>;
// Every channel through the one bank, in the bank's float32 sums.
Channels throughBank(const Channels& channels, int64_t source, int64_t target);
// Every channel through the same Hann-windowed sinc without a bank: each output's taps from one
// table of the kernel, 4096 points a zero crossing, linearly interpolated, summed in double.
// Within 1e-6 of the exact kernel for samples in -1 … 1; memory is the input and the output.
Channels bounded(const Channels& channels, int64_t source, int64_t target);

}  // namespace core::AudioResample
