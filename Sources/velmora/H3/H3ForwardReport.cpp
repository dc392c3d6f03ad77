#include "velmora/H3/H3ForwardReport.hpp"
#include "VelmoraCore/ShapeText.hpp"
#include "velmora/Program/SmokeError.hpp"

#include <cstdio>
#include <cstdint>
#include <iostream>
#include <optional>

namespace velmora::H3Forward {
namespace {

at::Tensor flat(const at::Tensor& t) { return t.to(at::kFloat).reshape({-1}); }

// A JSON integer that fits 64 signed bits.
std::optional<int64_t> whole(const nlohmann::json& value) {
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
  return (dot / (na * nb + 1e-30f)).item<float>();
}

std::string reportLine(const std::string& name, const at::Tensor& result,
                       const at::Tensor& reference) {
  if (result.numel() != reference.numel()) {
    return "  " + name + ": shape mismatch " + core::shapeText(result) + " vs " + core::shapeText(reference);
  }
  float rel = 0.0f, cos = 0.0f;
  if (result.numel() > 0) {
    const at::Tensor x = flat(result), y = flat(reference);
    const float maxErr = (x - y).abs().max().item<float>();
    const float peak = y.abs().max().item<float>();
    rel = maxErr / (peak <= 1e-30f ? 1e-30f : peak);
    cos = cosine(x, y);
  }
  char line[64];
  std::snprintf(line, sizeof line, ": rel max err %.3e, cosine %.6f", static_cast<double>(rel),
                static_cast<double>(cos));
  return "  " + name + line;
}

void report(const std::string& name, const at::Tensor& result, const at::Tensor& reference) {
  std::cout << reportLine(name, result, reference) << std::endl;
}

std::vector<h3::H3Layout::Keyframe> keyframes(const nlohmann::json& run) {
  std::vector<h3::H3Layout::Keyframe> out;
  const auto list = run.is_object() ? run.find("keyframe") : run.end();
  if (list == run.end() || !list->is_array()) return out;
  for (const auto& entry : *list) {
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
    for (size_t d = 0; integers && d < shape->size(); ++d) integers = whole((*shape)[d]).has_value();
    if (!integers) throw SmokeError(name + ": \"latent_shape\" must be a list of three or more integers");
    out.push_back({*index, (*shape)[2].get<int64_t>(), 0});
  }
  return out;
}

}  // namespace velmora::H3Forward
