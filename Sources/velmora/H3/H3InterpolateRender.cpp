/*
 * Raises a finished 24 fps render to another frame rate and swaps the result in as render.mp4. It
 * reads the raw frames and audio left in the render's folder, streams them through FILM into a
 * separately named file, and only then renames, so the original clip keeps its name until the new
 * one is complete.
 */
#include "velmora/H3/H3InterpolateRender.hpp"

#include <chrono>
#include <filesystem>

#include "Support/NumberText.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Memory.hpp"
#include "velmora/Interpolate/Interpolate.hpp"
#include "velmora/Interpolate/InterpolateStage.hpp"
#include "velmora/Worker/EventWriter.hpp"

namespace velmora::H3Render {

namespace fs = std::filesystem;

void interpolateRender(const std::string& dir, int64_t width, int64_t height, int64_t frames, double fps,
                       bool keepRaw, const std::string& model, const ProgressCallback& progress) {
  const auto start = std::chrono::steady_clock::now();
  core::memory::resetPeakMemory();
  Interpolate::Options options = Interpolate::defaultOptions();
  // Raw frames carry no header, so size, frame count and input rate must all be supplied here.
  options.raw = true;
  options.rawFile = dir + "/video.u8";
  options.width = width;
  options.height = height;
  options.inFps = 24.0;
  options.frames = frames;
  options.fps = fps;
  options.fpsText = support::formatWholeOrShortest(fps);
  options.audio = dir + "/audio.wav";
  options.out = dir + "/render." + options.fpsText + "fps.mp4";
  if (!model.empty()) options.model = model;
  Interpolate::requireModel(options.model);
  film::FILMNet net(options.model);
  // Replaces an empty callback with one that does nothing, so the stage can call it freely.
  Interpolate::InterpolateStage stage(progress ? progress : [](const Progress&) {});
  Interpolate::stream(net, options, stage.frames());
  stage.finish();

  std::error_code ignored;
  // A cancel before the 24 fps clip gives way leaves the folder as it was.
  if (core::Cancellation::isCancelled()) {
    fs::remove(options.out, ignored);
    throw core::Cancellation::Cancelled();
  }
  fs::remove(dir + "/render24.mp4", ignored);
  // The 24 fps clip moves aside first, which frees its name for the new one. Unlike the removals,
  // a failed rename throws.
  fs::rename(dir + "/render.mp4", dir + "/render24.mp4");
  fs::rename(options.out, dir + "/render.mp4");
  if (!keepRaw) fs::remove(dir + "/video.u8", ignored);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EventWriter::standardOutput().log("interpolated to " + options.fpsText + " fps in " +
                                    support::formatFixed(seconds, 1) + "s (peak " +
                                    support::formatFixed(core::memory::peakMemory() / 1e9, 1) +
                                    " GB): render.mp4, 24 fps in render24.mp4");
}

}  // namespace velmora::H3Render
