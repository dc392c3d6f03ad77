/*
 * Compares the stages of an image run with recorded reference data: token ids, sigmas, noise, the
 * sampler's steps and the final pixels. A mismatch is put into the report and the run goes on, so
 * later stages can still be compared; exceptions are for input that can't be used, such as a
 * negative seed. The remaining helpers read two options and word the timing and memory lines.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "Support/NumberText.hpp"
#include "VelmoraCore/Memory.hpp"
#include "VelmoraCore/TorchGenerator.hpp"
#include "velmora/Program/OptionNumbers.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::Ideogram4Parity {
std::string floatList(const std::vector<float>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + support::formatFloat(values[i]);
  return out + "]";
}

void idsCheck(const std::vector<int64_t>& ours, const std::vector<int64_t>& reference) {
  if (ours == reference) {
    say("  ids: " + std::to_string(ours.size()) + " tokens, identical");
    return;
  }
  // Both ends are given, so the search stops at the shorter list. When one list is the start of
  // the other, the position is the shorter length: 2 for {1, 2} against {1, 2, 3}.
  const auto differ = std::mismatch(ours.begin(), ours.end(), reference.begin(), reference.end());
  say("  ids: MISMATCH, ours " + std::to_string(ours.size()) + " vs " + std::to_string(reference.size()) +
      ", first difference at " + std::to_string(differ.first - ours.begin()));
}

void scheduleCheck(const std::vector<float>& ours, const std::vector<double>& reference, bool listBoth,
                   bool listOurs) {
  // The reference is narrowed to float because ours was computed in float: 0.1 as a double differs
  // from 0.1f and would be a false mismatch.
  std::vector<float> narrow(reference.begin(), reference.end());
  const auto largest = static_cast<float>(H3Forward::largestDifference(ours, narrow));  // NaN never reads as 0
  if (ours.size() == narrow.size() && largest == 0.0f) {
    say("  sigmas: " + std::to_string(ours.size()) + ", identical");
    return;
  }
  std::string line = "  sigmas: MISMATCH, max difference " + support::formatFloat(largest) + " (" +
                     std::to_string(ours.size()) + " vs " + std::to_string(narrow.size());
  // Listing both takes precedence over listing only ours; with neither, just the sizes and the
  // difference are shown.
  if (listBoth) {
    say(line + "): " + floatList(ours) + " vs " + floatList(narrow));
  } else {
    say(listOurs ? line + "): " + floatList(ours) : line + ")");
  }
}

at::Tensor noiseCheck(int64_t seed, const at::Tensor& reference) {
  // A cast to unsigned would silently turn -1 into 18446744073709551615, a different seed.
  if (seed < 0) throw std::runtime_error("run.json \"seed\" is negative: " + std::to_string(seed));
  std::vector<float> values = core::TorchGenerator(static_cast<uint64_t>(seed)).randn(reference.numel());
  // The tensor only borrows the vector's memory; the clone gives it its own, so it can be returned
  // after the vector is gone.
  const at::Tensor ours = at::from_blob(values.data(), reference.sizes(), at::kFloat).clone();
  const float largest = (ours - reference.to(at::kFloat)).abs().max().item<float>();
  if (largest != 0.0f) {
    say("  noise: MISMATCH, max difference " + support::formatFloat(largest));
  } else {
    say("  noise: " + shapeText(reference.sizes()) + ", identical");
  }
  // Our own noise is returned even after a mismatch, so the caller carries on with what this
  // program generated.
  return ours;
}

void stepCheck(int64_t k, const at::Tensor& x, const at::Tensor& denoised, const Arrays& steps) {
  H3Forward::report("x", x, array(steps, numbered("x", k), "steps.safetensors"));
  H3Forward::report("denoised", denoised, array(steps, numbered("denoised", k), "steps.safetensors"));
}

std::string pngBytesLine(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& reference) {
  const size_t n = std::min(ours.size(), reference.size());
  // Guards the divisions by n below. When the sizes differ, only the common leading bytes are
  // compared.
  if (n == 0) throw std::runtime_error("PNG bytes: an image has no pixels");
  double squares = 0;
  size_t same = 0;
  int largest = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = static_cast<int>(ours[i]) - static_cast<int>(reference[i]);
    squares += static_cast<double>(d) * d;
    same += d == 0;
    largest = std::max(largest, std::abs(d));
  }
  const double mse = squares / static_cast<double>(n);
  // 65025 is 255 squared. The floor on the error keeps identical images from dividing by zero;
  // they show as 168.13 dB, while an error of 1 in each byte gives 48.13 dB.
  const double psnr = 10 * std::log10(65025.0 / std::max(mse, 1e-12));
  const double identical = 100.0 * static_cast<double>(same) / static_cast<double>(n);
  return "  PNG bytes: PSNR " + fixed(psnr, 2) + " dB, " + fixed(identical, 2) + "% identical, max difference " +
         fixed(largest, 0);
}

void pngBytesCheck(const core::RGBImage& ours, const std::string& referencePath) {
  say(pngBytesLine(ours.pixels, core::RGBImage::load(referencePath).pixels));
}

// Lenient: a missing option, text that isn't a number and anything below 2 all mean a single run.
int64_t repeatCount(const Flags& flags) {
  auto value = flags.option("repeat");
  if (!value) return 1;
  auto parsed = support::parseInt(*value);
  return parsed && *parsed >= 2 ? *parsed : 1;
}

// Strict, unlike the repeat count: an index outside the recording throws. Without the option it is
// 0, which is refused too when there are no calls. The sign is tested before the cast, which would
// make a negative number huge.
int64_t callIndex(const Flags& flags, size_t calls) {
  const auto text = flags.option("call");
  const int64_t parsed = text ? OptionNumbers::integer("--call", *text) : 0;
  if (parsed < 0 || static_cast<size_t>(parsed) >= calls) {
    throw SmokeError("--call " + std::to_string(parsed) + " is not one of the " + std::to_string(calls) +
                     " recorded calls");
  }
  return parsed;
}

// Decimal gigabytes, 1e9 bytes each. It reads the peak at the time of the call, so the lines using
// it should be made right after the stage they describe.
std::string peakText() { return fixed(static_cast<double>(core::memory::peakMemory()) / 1e9, 1) + " GB"; }

std::string encodedLine(double seconds) { return "encoded in " + fixed(seconds, 2) + "s, peak " + peakText(); }

std::string sampledLine(double seconds) { return "sampled in " + fixed(seconds, 1) + "s, peak " + peakText(); }

std::string loadedLine(const std::string& file, core::Int8Storage storage, double seconds) {
  return "loaded " + file + " (" + std::string(core::storageName(storage)) + ") in " + fixed(seconds, 1) + "s";
}

}  // namespace velmora::Ideogram4Parity
