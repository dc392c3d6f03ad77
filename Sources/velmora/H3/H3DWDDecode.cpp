/*
 * Streams the pixel head's chunks through the shared frame writer, adds the sound track and hands
 * the folder to the shared mux step. collectFrames is the in-memory alternative to that writer.
 */
#include "velmora/H3/H3DWDDecode.hpp"

#include <ATen/ATen.h>

#include <chrono>
#include <filesystem>

#include "H3/H3DWDHead.hpp"
#include "H3/WAV.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Memory.hpp"
#include "velmora/Worker/EventWriter.hpp"

namespace velmora::H3Render {

DecodedFrames decodeDWD(h3::H3DWDHead& head, const at::Tensor& hidden, const at::Tensor& tEmb,
                        std::array<int64_t, 3> tokens, const std::string& dir, const at::Tensor& wave,
                        int64_t sampleRate, bool keepRaw, const CapCheck& capCheck) {
  std::filesystem::create_directories(dir);
  core::memory::resetPeakMemory();
  const auto start = std::chrono::steady_clock::now();
  // Each whole group of five latent frames after the first two gives 17 frames, plus 5 at the
  // start: tokens[0] = 7 gives 22, and so does 8.
  const int64_t expected = (tokens[0] - 2) / 5 * 17 + 5;
  const DecodedFrames frames =
      writeFrames(dir, expected, [&](const Emit& emit) { head.decode(hidden, tEmb, tokens, emit); });

  core::memory::clearCache();
  // Must be written before finishDecode, whose mux adds sound only when audio.wav exists.
  h3::WAV::write(wave, sampleRate, dir + "/audio.wav");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EventWriter::standardOutput().log(
      "DWD decoded " + std::to_string(frames.frames) + " frames " + std::to_string(frames.width) + "x" +
      std::to_string(frames.height) + " (" + std::to_string(head.layerCount()) + " refiner layers) + " +
      support::formatFixed(static_cast<double>(wave.size(1)) / sampleRate, 2) + "s audio in " +
      support::formatFixed(seconds, 1) + "s (peak " + support::formatFixed(core::memory::peakMemory() / 1e9, 1) +
      " GB)");
  if (capCheck) capCheck("DWD decoded " + std::to_string(frames.frames) + " frames");
  finishDecode(dir, frames, keepRaw);
  return frames;
}

// Drops the batch axis and moves the channels last. The callback holds a reference, so frames must
// outlive it.
Emit collectFrames(std::vector<at::Tensor>& frames) {
  return [&frames](const at::Tensor& chunk) { frames.push_back(chunk.select(0, 0).permute({1, 2, 3, 0})); };
}

}  // namespace velmora::H3Render
