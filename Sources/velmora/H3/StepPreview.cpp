/*
 * Decodes the clip a sampler is heading for into a small video while the render is still running.
 * show loads the decoder the first time it is needed, estimates the clean latent, writes the file
 * and then reports it to the log and the progress callback. An ordinary failure turns previews off
 * for this object and lets the render go on.
 */
#include "velmora/H3/StepPreview.hpp"

#include <ATen/ATen.h>

#include <chrono>
#include <filesystem>

#include "H3/H3PreviewDecoder.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Memory.hpp"
#include "velmora/H3/H3Preview.hpp"
#include "velmora/Program/SmokeError.hpp"
#include "velmora/Worker/EventWriter.hpp"

namespace velmora {

namespace fs = std::filesystem;

StepPreview::StepPreview(std::string dir, std::string weights) : dir(std::move(dir)), weights(std::move(weights)) {}

StepPreview::~StepPreview() = default;

void StepPreview::load() {
  std::error_code error;
  if (!fs::exists(weights, error)) throw SmokeError(weights + " isn't there");
  fs::create_directories(dir);
  const core::Checkpoint checkpoint(weights, "");
  checkpoint.loading([&] { decoder_ = std::make_unique<h3::H3PreviewDecoder>(checkpoint, true, at::kHalf); });
}

void StepPreview::show(int step, int64_t steps, float sigma, const at::Tensor& xv, const at::Tensor& vv,
                       const H3Render::ProgressCallback& progress) {
  // Steps count from 0, so the first one gets no preview, and the decoder isn't loaded before the
  // second.
  if (off_ || step < 1) return;
  const auto start = std::chrono::steady_clock::now();
  H3Preview::Written written;
  try {
    if (!decoder_) load();
    // Estimates the clean latent by going back along the predicted velocity: a value of 1.0 with
    // sigma 0.5 and velocity 0.4 gives 0.8.
    const at::Tensor x0 = xv.to(at::kFloat) - sigma * vv.to(at::kFloat);
    written = H3Preview::write(x0, *decoder_, dir + "/preview.mp4");
  } catch (const core::Cancellation::Cancelled&) {
    // Must be caught ahead of the general handler, which would otherwise log a cancelled render as
    // a failed preview and let it continue.
    throw;
  } catch (const std::exception& error) {
    EventWriter::standardOutput().log(std::string("  no preview: ") + error.what());
    off_ = true;
    return;
  }
  core::memory::clearCache();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EventWriter::standardOutput().log("  preview: step " + std::to_string(step + 1) + ", " +
                                    std::to_string(written.frames) + " frames " + std::to_string(written.width) +
                                    "x" + std::to_string(written.height) + " in " +
                                    support::formatFixed(seconds, 2) + "s");
  if (progress) progress(H3Render::Progress::preview(step + 1, steps, written.width, written.height));
}

}  // namespace velmora
