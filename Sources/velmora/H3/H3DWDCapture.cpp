/*
 * Picks one sigma per pass from the two schedules, then keeps a copy of the callback's tensors
 * when the current pass reaches that sigma.
 */
#include "velmora/H3/H3DWDCapture.hpp"

#include <optional>

#include "H3/H3Prompt.hpp"
#include "VelmoraCore/Eval.hpp"

namespace velmora::H3Render {
namespace {

// Scans from the end, so {1, 0.5, 0} gives 0.5; an empty schedule gives nullopt.
std::optional<float> lastAboveZero(const std::vector<float>& sigmas) {
  for (auto it = sigmas.rbegin(); it != sigmas.rend(); ++it)
    if (*it > 0) return *it;
  return std::nullopt;
}

}  // namespace

DWDCapture::DWDCapture(const std::vector<float>& base, const std::vector<float>& refine, const std::string& refineMode) {
  const auto last = lastAboveZero(base);
  if (!last) throw h3::H3PromptError("--dwd on: the base schedule has no step above sigma 0 to capture");
  sigmas = {*last, refineMode == "adapter" ? lastAboveZero(refine).value_or(0.0f) : -1.0f};
}

void DWDCapture::operator()(float sigma, const at::Tensor& hidden, const at::Tensor& tEmb) {
  // The range check comes first because pass indexes a two-element array. The match is exact, so
  // sigma must be the schedule's own value.
  if (pass < 0 || pass > 1 || sigma != sigmas[static_cast<size_t>(pass)]) return;
  // Copies: the forward reuses its buffers.
  Capture capture{hidden.to(at::kFloat, false, true).to(hidden.scalar_type()), tEmb.to(at::kFloat, false, true)};
  core::eval({capture.hidden, capture.tEmb});
  captures[pass] = std::move(capture);
}

}  // namespace velmora::H3Render
