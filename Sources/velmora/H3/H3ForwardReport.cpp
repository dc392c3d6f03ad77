#include "velmora/H3/H3ForwardReport.hpp"
#include "VelmoraCore/ShapeText.hpp"

#include <cstdio>
#include <iostream>

namespace velmora::H3Forward {
namespace {

at::Tensor flat(const at::Tensor& t) { return t.to(at::kFloat).reshape({-1}); }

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

}  // namespace velmora::H3Forward
