/*
 * Turns pairs of result and reference tensors into agreement figures, and checks the sizes a
 * dump's JSON claims against the rows it holds. The tensor figures work on flattened float32
 * copies or values, and reportLine answers differing element counts with a mismatch line so that a
 * command can go on. Bad dump input is different: it throws a SmokeError that names the entry or
 * source. The keyframes read from run.json are what checkReferenceRows adds up together with the
 * reference blocks, so they are parsed first. Nothing is kept between calls.
 */
#include "velmora/H3/H3ForwardReport.hpp"
#include "VelmoraCore/ShapeText.hpp"
#include "velmora/Program/SmokeError.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>

#include "Support/NumberText.hpp"

namespace velmora::H3Forward {
namespace {

// Makes comparisons independent of shape: a 2 x 3 tensor and a list of 6 line up element by
// element.
at::Tensor flat(const at::Tensor& t) { return t.to(at::kFloat).reshape({-1}); }

// printf writes a NaN with its sign bit as "-nan"; every NaN figure prints as "nan".
double printable(float v) { return std::isnan(v) ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(v); }

// After an overflow the total no longer means anything, so words take its place in the message.
std::string count(bool fits, int64_t n) { return fits ? std::to_string(n) : "more than 2^63"; }

// A JSON integer that fits 64 signed bits.
std::optional<int64_t> whole(const nlohmann::json& value) {
  // Has to come first: is_number_integer is also true for unsigned values, and 2^63 would turn
  // negative in the conversion below.
  if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t{INT64_MAX}) return std::nullopt;
  if (!value.is_number_integer()) return std::nullopt;
  return value.get<int64_t>();
}

}  // namespace

float cosine(const at::Tensor& a, const at::Tensor& b) {
  const at::Tensor x = flat(a), y = flat(b);
  const at::Tensor dot = (x * y).sum();
  const at::Tensor na = (x * x).sum().sqrt();
  const at::Tensor nb = (y * y).sum().sqrt();
  // The small term makes an all-zero side give 0 and not NaN. For (1, 0) and (1, 1) the result is
  // 1 / 1.4142, about 0.7071.
  return (dot / (na * nb + 1e-30f)).item<float>();
}

std::string reportLine(const std::string& name, const at::Tensor& result,
                       const at::Tensor& reference) {
  if (result.numel() != reference.numel()) {
    return "  " + name + ": shape mismatch " + core::shapeText(result) + " vs " + core::shapeText(reference);
  }
  float rel = 0.0f, cos = 0.0f;
  // max() throws on an empty tensor, so two empty ones keep both figures at 0.
  if (result.numel() > 0) {
    const at::Tensor x = flat(result), y = flat(reference);
    const float maxErr = (x - y).abs().max().item<float>();
    const float peak = y.abs().max().item<float>();
    // The largest error is scaled by the reference's peak: an error of 0.5 against a peak of 4
    // gives 0.125. The floor avoids dividing by zero, and a NaN peak fails the comparison and
    // stays NaN.
    rel = maxErr / (peak <= 1e-30f ? 1e-30f : peak);
    cos = cosine(x, y);
  }
  // Only the two figures pass through the fixed buffer; the name is joined as a string, so its
  // length does not matter.
  char line[64];
  std::snprintf(line, sizeof line, ": rel max err %.3e, cosine %.6f", printable(rel), printable(cos));
  return "  " + name + line;
}

void report(const std::string& name, const at::Tensor& result, const at::Tensor& reference) {
  std::cout << reportLine(name, result, reference) << std::endl;
}

float largestDifference(const at::Tensor& a, const at::Tensor& b) {
  // max() would throw on an empty tensor.
  if (a.numel() == 0) return 0;
  return (a.to(at::kFloat) - b.to(at::kFloat)).abs().max().item<float>();
}

double largestDifference(const std::vector<float>& a, const std::vector<float>& b) {
  // Entries past the end of the shorter list are ignored, so a caller that cares about length has
  // to compare it separately.
  const size_t pairs = std::min(a.size(), b.size());
  if (pairs == 0) return std::numeric_limits<double>::infinity();
  double largest = 0;
  for (size_t i = 0; i < pairs; ++i) {
    const double d = std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i]));
    if (!(d <= largest)) largest = d;  // a NaN difference stays
    // Without the stop the next pair would overwrite the NaN, because no comparison with NaN
    // holds.
    if (std::isnan(largest)) break;
  }
  return largest;
}

double psnr(double mse, double peak) {
  // With peak 1, an mse of 0.01 gives 20 dB; an exact match is answered here before the division
  // by zero.
  if (mse == 0) return std::numeric_limits<double>::infinity();
  return 10 * std::log10(peak * peak / mse);  // NaN for a NaN mse, as it should read
}

std::optional<at::Tensor> difference(const at::Tensor& result, const at::Tensor& reference) {
  if (result.numel() != reference.numel()) return std::nullopt;
  return flat(result) - flat(reference);
}

const std::vector<float>& finiteTimes(const std::vector<float>& values, const std::string& what) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i]))
      throw SmokeError(what + " holds " + support::formatFloat(values[i]) + " at " + std::to_string(i) +
                       ", not a finite time");
  }
  // Hands back the caller's own vector, which therefore has to outlive the returned reference.
  return values;
}

void checkReferenceRows(const std::vector<h3::H3Layout::Reference>& refs,
                        const std::vector<h3::H3Layout::Keyframe>& keyframes, const std::string& keyframeKey,
                        int64_t latentH, int64_t latentW, const ReferenceRows& given) {
  int64_t video = 0, audio = 0;
  bool fits = true;
  const auto add = [&](int64_t& total, int64_t a, int64_t b) {
    int64_t product = 0;
    // Once a product or sum overflows, fits stays false and the short circuit stops further
    // adding.
    fits = fits && !__builtin_mul_overflow(a, b, &product) && !__builtin_add_overflow(total, product, &total);
  };
  // Each row covers 2 x 2 latent cells: 30 x 52 gives 15 * 26 = 390 rows per latent frame.
  const int64_t cells = (latentH / 2) * (latentW / 2);  // the clip's frame grid, from its own array
  for (const auto& key : keyframes) {
    add(video, key.latentT, cells);
    add(audio, 2, key.audioT);
  }
  for (const auto& ref : refs) {
    if (const auto* image = std::get_if<h3::H3Layout::ImageReference>(&ref)) {
      add(video, image->latentH / 2, image->latentW / 2);
    } else {
      add(audio, 2, std::get<h3::H3Layout::AudioReference>(ref).latentT);
    }
  }
  // Absent rows count as 0, so a dump that describes no references passes without them.
  const auto rows = [](const std::optional<at::Tensor>& t) { return t && t->dim() >= 1 ? t->size(0) : 0; };
  const std::string described = "run.json \"ref_blocks\" and \"" + keyframeKey + "\" describe ";
  if (!fits || video != rows(given.video))
    throw SmokeError(described + count(fits, video) + " reference video rows; " + given.videoSource + " holds " +
                     std::to_string(rows(given.video)));
  if (audio != rows(given.audio))
    throw SmokeError(described + count(fits, audio) + " reference audio rows; " + given.audioSource + " holds " +
                     std::to_string(rows(given.audio)));
}

std::vector<h3::H3Layout::Keyframe> keyframes(const nlohmann::json& run) {
  std::vector<h3::H3Layout::Keyframe> out;
  const auto list = run.is_object() ? run.find("keyframe") : run.end();
  if (list == run.end() || !list->is_array()) return out;
  for (const auto& entry : *list) {
    // One entry that is not an object empties the whole result, before any other entry can be
    // refused.
    if (!entry.is_object()) return {};
  }
  for (size_t i = 0; i < list->size(); ++i) {
    const auto& entry = (*list)[i];
    const std::string name = "run.json keyframe " + std::to_string(i);
    const auto frame = entry.find("frame_index");
    const auto index = frame == entry.end() ? std::nullopt : whole(*frame);
    if (!index) throw SmokeError(name + ": \"frame_index\" must be an integer");
    const auto shape = entry.find("latent_shape");
    bool integers = shape != entry.end() && shape->is_array() && shape->size() >= 3;
    // A value that is no 64-bit integer becomes -1 and fails like a negative one, so the frame
    // count read below is known to fit.
    for (size_t d = 0; integers && d < shape->size(); ++d) integers = whole((*shape)[d]).value_or(-1) >= 0;
    if (!integers) throw SmokeError(name + ": \"latent_shape\" must be a list of three or more integers of 0 or more");
    out.push_back({*index, (*shape)[2].get<int64_t>(), 0});
  }
  return out;
}

}  // namespace velmora::H3Forward
