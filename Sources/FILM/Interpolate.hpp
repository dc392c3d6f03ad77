#pragma once
// Streamed frame interpolation in constant memory: an ffmpeg child decodes the input video (or
// a raw rgb24/f32 stream is read from a file or standard input), one frame at a time; FILM
// synthesises the in-between frames the output rate needs from each pair of neighbours, and
// every output frame goes into an ffmpeg child encoding H.264, with the input's audio.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "FILM/FFmpeg.hpp"
#include "FILM/FILMNet.hpp"
#include "FILM/VideoWriter.hpp"

namespace film::Interpolate {

// The highest output rate: FILM synthesises rate / input rate frames per pair, so a larger rate
// only grows the frame count (1e30 exhausts memory before the first frame is written).
constexpr double kMaxRate = 1000;

struct Options {
  std::optional<std::string> input;    // input video
  bool raw = false;                    // the input is a raw frame stream
  std::string rawFormat = "rgb24";     // "rgb24" or "f32"
  std::optional<std::string> rawFile;  // absent: standard input
  int64_t width = 0;
  int64_t height = 0;
  double inFps = 0;                    // 0: the probed rate
  std::optional<int64_t> frames;       // absent: the probed count, or unknown
  std::string out;                     // MP4 path, or a directory that receives render.mp4
  double fps = 60;
  std::string fpsText = "60";          // the output rate as the user wrote it, for the encoder
  std::optional<std::string> audio;    // a file whose audio streams are muxed in
  int64_t crf = 19;
  std::string model;                   // FILM checkpoint; the command fills in its default
  std::optional<std::string> ref;      // reference dump of the parity mode
};

// Hears the frames written so far, once with 0 when the frame loop starts and after every frame,
// with the frames the output will have when the input's frame count is known.
using FrameProgress = std::function<void(int64_t written, std::optional<int64_t> expected)>;

// Opens the source, starts the decoder (video input) and the encoder, runs the frame loop and
// leaves the finished MP4 at the output path. The encoder writes through the video writer: on
// any failure, cancellation included, both children are stopped and only the encoder's
// temporary file is removed; a file that stood at the output path before stays as it was.
void stream(FILMNet& net, Options options, const FrameProgress& progress = {});

// The frame loop over resolved options: reads `source` to its end and writes into the encoder,
// then checks the decoder's exit status and finishes the encoder (which moves its file onto the
// output). A source that ends early because the decoder failed reports the decoder's status.
void streamFrames(FILMNet& net, const Options& options, int source, FFmpegChild* decoder, VideoWriter& encoder,
                  const FrameProgress& progress = {});
}  // namespace film::Interpolate
