#pragma once
// PAN 2's default negative prompt: one compact JSON description of unwanted video qualities
// with the clip's time span written into its three time ranges.
#include <cstdint>
#include <string>

namespace pan2 {

struct PAN2Negative {
  // The template with the three "__SPAN__" placeholders (7,572 characters).
  static const std::string& templateText();
  // The span is "0 to " and the time of the last frame, (frames - 1) / fps seconds.
  static std::string prompt(int64_t frames, double fps);
  // "%.6g" with the trailing zeros of a fraction (and then its point) removed: 3.33333, 4.125, 10.
  static std::string formatG(double value);
};

}  // namespace pan2
