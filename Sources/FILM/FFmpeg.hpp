#pragma once
// The program's shared video work with the external ffmpeg and ffprobe: the H.264 output
// options, the launcher with one pipe, frame-rate text, stream probing, and float frames to
// packed rgb24 bytes (3 bytes per pixel, R G B, rows top to bottom, no padding). Every video
// the program writes goes through an ffmpeg child reading rgb24 frames on its standard input.
//
// Both programs are started through /usr/bin/env so that they are found on PATH; their
// standard error is the program's own. Failures are FILMError, except a failed start
// (support::SpawnError), passed on as it is.
#include <ATen/ATen.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Support/Subprocess.hpp"

namespace film::Interpolate {

// Width and height are the frames' as a player shows them, which is how ffmpeg decodes them: a
// stream with a quarter-turn rotation (a phone clip held upright) has its coded size swapped.
struct Probe {
  int64_t width = 0;
  int64_t height = 0;
  int64_t rotation = 0;           // degrees of the stream's display rotation, 0 when it has none
  double fps = 0;                 // from the stream's nominal r_frame_rate
  std::optional<int64_t> frames;  // nb_frames, when the probe gives one
  bool hasAudio = false;
};

// What a finished encode must hold before it may replace anything: ffmpeg's exit status alone
// does not say that the file it wrote is the product (a broken build, a full disk, a stand-in).
struct Product {
  std::optional<int64_t> frames;  // a video stream of this many frames; none asks for no video
  bool upTo = false;              // at least one and at most `frames` (-shortest may end it early)
  double fps = 24;                // to count frames off the duration where the container has no count
  bool audio = false;             // an audio stream
  std::optional<double> seconds;  // the audio's duration, to within 0.1 s
};

// A started ffmpeg and the parent's end of its one pipe. The caller owns both: it closes the
// pipe to end an encoder's input, waits for the exit, and terminates the child on failure.
// Dropping it kills a child that still runs.
struct FFmpegChild {
  support::Subprocess process;
  bool output = false;  // the pipe is ffmpeg's standard output (else its standard input)
  int pipe() const { return output ? process.stdoutFd() : process.stdinFd(); }
  void closePipe();
};

// The 16 output options of every H.264 MP4: limited-range BT.709 yuv420p through libx264.
std::vector<std::string> h264(int64_t crf);
// x264's constant rate factors are 0 to 51; ffmpeg would refuse another only once the frames
// are made. Throws FILMError "--crf must be from 0 to 51, not <crf>".
void checkCRF(int64_t crf);

// Starts `ffmpeg args...` in a process group of its own. With output, ffmpeg writes into the
// pipe and reads the null device; else it reads the pipe and writes the null device. Returns at
// once.
FFmpegChild ffmpeg(const std::vector<std::string>& args, bool output);

// "30000/1001", "25", "25/": pieces between slashes, empty or unreadable ones dropped (each piece
// decimal, as every number option is read); one number, or two with a non-zero divisor. No
// range check.
double rate(const std::string& text);

// How long ffprobe may take to read a file's streams; past it the probe is a failure.
inline constexpr std::chrono::seconds kProbeDeadline{30};

// The first video stream of a file, and whether any stream is audio. A cancel while ffprobe runs
// kills it and throws core::Cancellation::Cancelled.
Probe probe(const std::string& path);

// Empty when ffprobe finds `product` in `file`; else what it lacks, naming `output` (the path the
// product is for). ffprobe that cannot run or read the file is a fault too. A cancel while
// ffprobe runs kills it and throws core::Cancellation::Cancelled.
std::string productFault(const std::string& file, const std::string& output, const Product& product);

// "<program> exited N", or "<program> was killed by signal N".
std::string exitText(const std::string& program, const support::ExitStatus& status);

// floor(255 * clip(x, 0, 1)) per element in row-major order: 0.999 gives 254, only 1 gives 255.
std::vector<uint8_t> delivered(const at::Tensor& frame);

}  // namespace film::Interpolate
