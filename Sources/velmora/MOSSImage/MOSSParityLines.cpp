/*
 * Builds the report lines of the parity stages as plain strings, without printing them or touching
 * a model. Each takes our values and the reference, gives a short "identical" form when they agree
 * and details when they do not; the SLG window and PNG lines just state their numbers.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "MOSSImage/MOSSSampler.hpp"
#include "Support/NumberText.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/MOSSImage/MOSSParity.hpp"

namespace velmora::MOSSParity {
namespace {

// Joins at most count values, so a count past the end is harmless and callers need not clamp it.
template <typename T, typename Format>
std::string bracketed(const std::vector<T>& values, size_t count, Format format) {
  std::string out = "[";
  for (size_t i = 0; i < std::min(count, values.size()); ++i) out += (i ? ", " : "") + format(values[i]);
  return out + "]";
}

std::string idList(const std::vector<int64_t>& ids, size_t count) {
  return bracketed(ids, count, [](int64_t id) { return std::to_string(id); });
}

std::string flagList(const std::vector<bool>& flags) {
  return bracketed(flags, flags.size(), [](bool b) { return std::string(b ? "true" : "false"); });
}

}  // namespace

// For ours [5, 7, 9] and reference [5, 8] the first difference is at 1, and up to four ids of each
// side are shown: the common start, the differing id and two more.
std::vector<std::string> idsLines(const std::string& name, const std::vector<int64_t>& ours,
                                  const std::vector<int64_t>& reference) {
  if (ours == reference) return {name + " ids: " + std::to_string(ours.size()) + " tokens, identical"};
  // The four-iterator form stops at the shorter list. If one list is the start of the other, the
  // difference is reported at the shorter one's length.
  const auto differ = std::mismatch(ours.begin(), ours.end(), reference.begin(), reference.end());
  const size_t k = static_cast<size_t>(differ.first - ours.begin());
  return {name + " ids: MISMATCH, ours " + std::to_string(ours.size()) + " vs " + std::to_string(reference.size()) +
              ", first difference at " + std::to_string(k),
          "  ours " + idList(ours, k + 3) + " ref " + idList(reference, k + 3)};
}

std::string scheduleLine(const std::vector<float>& ours, const std::vector<double>& reference) {
  // The reference is narrowed to float first, as doubles would differ from our floats by rounding
  // alone.
  const std::vector<float> narrow(reference.begin(), reference.end());
  const auto largest = static_cast<float>(H3Forward::largestDifference(ours, narrow));  // NaN never reads as 0
  if (ours.size() == narrow.size() && largest == 0.0f) return "sigmas: " + std::to_string(ours.size()) + ", identical";
  return "sigmas: MISMATCH, max difference " + support::formatFloat(largest) + " (" + std::to_string(ours.size()) +
         " vs " + std::to_string(narrow.size()) + ")";
}

std::string windowLine(double lower, double upper) {
  return "SLG window: ours " + support::formatDouble(mossimage::MOSSSampler::slgLower) + "..." +
         support::formatDouble(mossimage::MOSSSampler::slgUpper) + ", ComfyUI " + support::formatDouble(lower) +
         "..." + support::formatDouble(upper);
}

// Lists of different length also count as a mismatch, and then both are printed in full.
std::string skipStepsLine(const std::vector<bool>& ours, const std::vector<bool>& reference) {
  if (ours == reference) {
    return "SLG steps: " + std::to_string(std::count(ours.begin(), ours.end(), true)) + " of " +
           std::to_string(ours.size()) + ", identical";
  }
  return "SLG steps: MISMATCH, ours " + flagList(ours) + " vs " + flagList(reference);
}

// Compares byte by byte over the shorter length, each colour channel on its own. For ours 10, 20,
// 30, 40 and reference 10, 21, 33, 40 it prints 50.00% identical, 75.00% within 1, max difference
// 3.
std::string pngLine(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& reference) {
  const size_t n = std::min(ours.size(), reference.size());
  // With no pixel pairs there are no shares to print.
  if (n == 0) return "PNG bytes: no pixels to compare (ours " + std::to_string(ours.size()) + ", reference " +
                     std::to_string(reference.size()) + " bytes)";
  size_t same = 0, close = 0;
  int largest = 0;
  for (size_t i = 0; i < n; ++i) {
    // Taken as signed ints, so 3 against 5 gives 2 and does not wrap.
    const int d = std::abs(static_cast<int>(ours[i]) - static_cast<int>(reference[i]));
    same += d == 0;
    close += d <= 1;
    largest = std::max(largest, d);
  }
  const double total = static_cast<double>(n);
  return "PNG bytes: " + support::formatFixed(100.0 * static_cast<double>(same) / total, 2) + "% identical, " +
         support::formatFixed(100.0 * static_cast<double>(close) / total, 2) + "% within 1, max difference " +
         std::to_string(largest);
}

}  // namespace velmora::MOSSParity
