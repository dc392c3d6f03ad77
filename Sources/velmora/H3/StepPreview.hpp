#pragma once
// The previews of one H3 render: from the second model evaluation on, the denoised estimate
// goes to <dir>/preview.mp4 and the progress callback hears of it. The preview decoder loads at
// the first preview; the first failure is printed once and ends previews for the render, which
// goes on.
#include <cstdint>
#include <memory>
#include <string>

#include "velmora/H3/H3RenderProgress.hpp"

namespace at {
class Tensor;
}
namespace h3 {
class H3PreviewDecoder;
}

namespace velmora {

class StepPreview {
 public:
  StepPreview(std::string dir, std::string weights);
  ~StepPreview();
  StepPreview(const StepPreview&) = delete;
  StepPreview& operator=(const StepPreview&) = delete;

  // After model evaluation `step` (0-based) of `steps` at sigma, on the noisy video xv and its
  // predicted velocity vv. Throws only Cancelled.
  void show(int step, int64_t steps, float sigma, const at::Tensor& xv, const at::Tensor& vv,
            const H3Render::ProgressCallback& progress);

  const std::string dir;
  const std::string weights;
  bool off() const { return off_; }

 private:
  void load();

  std::unique_ptr<h3::H3PreviewDecoder> decoder_;
  bool off_ = false;
};

}  // namespace velmora
