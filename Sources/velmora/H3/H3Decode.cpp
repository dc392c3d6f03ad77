/*
 * Turns the chunks a decoder emits into a finished run folder. writeFrames puts them on disk and
 * returns their size and count; finishDecode passes those to mux, which builds the ffmpeg command
 * and has the shared video writer run it. decodeVideo joins these steps for the VAE and writes the
 * sound between them, because mux decides on an audio track by looking for audio.wav.
 */
#include "velmora/H3/H3Decode.hpp"

#include <ATen/ATen.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>

#include "FILM/FFmpeg.hpp"
#include "FILM/VideoWriter.hpp"
#include "H3/H3VideoDecoder.hpp"
#include "H3/WAV.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/FiniteCheck.hpp"
#include "VelmoraCore/Memory.hpp"
#include "velmora/H3/H3FrameWriter.hpp"
#include "velmora/Program/ModelFiles.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::H3Render {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) text += (text.empty() ? "" : " ") + arg;
  return text;
}

}  // namespace

int64_t muxCRF(const char* text) {
  if (!text) return 19;
  const std::string_view value(text);
  // A second sign after a leading plus is refused here, so "+-5" and "++5" both give 19, as does
  // text that parseInt can't read.
  if (value.size() > 1 && value[0] == '+' && (value[1] == '+' || value[1] == '-')) return 19;
  return support::parseInt(value).value_or(19);
}

std::vector<std::string> muxArguments(const std::string& dir, int64_t width, int64_t height, int64_t crf,
                                      bool audio) {
  // Raw video has no header, so the pixel format, size and rate must stand before its -i for
  // ffmpeg to read it.
  std::vector<std::string> args{"-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                                std::to_string(width) + "x" + std::to_string(height), "-r", "24", "-i",
                                dir + "/video.u8"};
  // With two inputs, the maps take the picture from the first and the sound from the second.
  if (audio) args.insert(args.end(), {"-i", dir + "/audio.wav", "-map", "0:v", "-map", "1:a", "-c:a", "aac"});
  for (auto& arg : film::Interpolate::h264(crf)) args.push_back(std::move(arg));
  args.push_back(dir + "/render.mp4");
  return args;
}

void mux(const std::string& dir, const DecodedFrames& frames) {
  std::error_code ignored;
  const bool audio = fs::exists(dir + "/audio.wav", ignored);
  std::vector<std::string> args =
      muxArguments(dir, frames.width, frames.height, muxCRF(std::getenv("VELMORA_CRF")), audio);
  const std::string output = args.back();
  film::Interpolate::Product product;
  product.frames = frames.frames;
  product.audio = audio;
  // The output path is passed separately, so the last argument is left off the list; product
  // carries the frame count and sound the file is expected to hold.
  const auto result = film::VideoWriter::run(output, {args.begin(), args.end() - 1}, {}, product);
  if (!result.started) {
    const std::string line = "no mp4 (can't run ffmpeg: " + result.error + ")";
    say(line);
    throw SmokeError(line);
  }
  if (!result.written()) {
    const std::string line = "no mp4 (" + result.error + ")";
    say(line + "; mux with: ffmpeg " + joined(args));
    throw SmokeError(line);
  }
  say("mux: " + dir + "/video.u8 @ 24 fps" + (audio ? " + audio" : "") + " -> " + output);
}

DecodedFrames writeFrames(const std::string& dir, int64_t expected, const std::function<void(const Emit&)>& decode) {
  H3Decode::FrameWriter writer(dir, expected);
  std::exception_ptr writeError;
  decode([&](const at::Tensor& chunk) {
    // No write exception passes through the decoder: the first is stored, and the chunks after it
    // are skipped.
    if (writeError) return;
    try {
      core::checkFinite(chunk, "decode");
      writer.write(chunk);
    } catch (...) {
      writeError = std::current_exception();
    }
  });
  // Comes before the rethrow, so a cancellation wins over a stored write error.
  core::Cancellation::check();
  // A failed write has already removed the temporary: there is nothing to close.
  if (writeError) std::rethrow_exception(writeError);
  writer.close();
  return {writer.width(), writer.height(), writer.frames()};
}

void finishDecode(const std::string& dir, const DecodedFrames& frames, bool keepRaw) {
  mux(dir, frames);
  std::error_code ignored;
  // A failed mux has thrown before this line, so the raw frames are still there for a rerun by
  // hand.
  if (!keepRaw && fs::exists(dir + "/render.mp4", ignored)) fs::remove(H3Decode::FrameWriter::rawPath(dir), ignored);
}

DecodedFrames decodeVideo(const at::Tensor& latent, const std::string& vae, const std::string& dir,
                          const at::Tensor& wave, int64_t sampleRate, bool keepRaw, const CapCheck& capCheck,
                          const core::UnitProgress& progress) {
  fs::create_directories(dir);
  core::memory::resetPeakMemory();
  const auto start = Clock::now();
  ModelFiles::require(vae);
  const h3::H3VideoDecoder decoder(vae, at::kHalf, core::Int8Storage::int8);
  // Integer division: 12 latent frames give 10 / 5 * 17 + 5 = 39 frames.
  const int64_t expected = (latent.size(2) - 2) / 5 * 17 + 5;
  const DecodedFrames frames =
      writeFrames(dir, expected, [&](const Emit& emit) { decoder.decode(latent, progress, emit); });

  core::memory::clearCache();
  h3::WAV::write(wave, sampleRate, dir + "/audio.wav");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  say("decoded " + std::to_string(frames.frames) + " frames " + std::to_string(frames.width) + "x" +
      std::to_string(frames.height) + " + " + fixed(static_cast<double>(wave.size(1)) / sampleRate, 2) +
      "s audio in " + fixed(seconds, 1) + "s (peak " + fixed(core::memory::peakMemory() / 1e9, 1) + " GB)");
  // Runs before the mux, so a check that throws leaves the raw frames and audio in place and no
  // new mp4.
  if (capCheck) capCheck("decoded " + std::to_string(frames.frames) + " frames");
  finishDecode(dir, frames, keepRaw);
  return frames;
}

}  // namespace velmora::H3Render
