/*
 * Prepares an interpolation run and cleans up after it. Options are resolved from the raw settings
 * or from a probe of the input video, and rates, frame size and path clashes are checked before
 * the decoder starts. The source is opened next, then the encoder, and both go to the frame loop.
 * Once the decoder runs, a failure must stop it, and once the encoder exists it must be abandoned
 * too; the two catch blocks do this.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>

#include "FILM/FILMError.hpp"
#include "FILM/Interpolate.hpp"
#include "FILM/InterpolateSupport.hpp"
#include "Support/AtomicFile.hpp"
#include "Support/NumberText.hpp"
#include "Support/SameFile.hpp"
#include "VelmoraCore/StageError.hpp"

namespace film::Interpolate {
namespace {

namespace fs = std::filesystem;

std::string outputPath(const std::string& out) {
  // The error_code overload answers false for a path that does not exist yet, instead of throwing,
  // so such a path is taken as the file itself.
  std::error_code error;
  return fs::is_directory(out, error) ? out + "/render.mp4" : out;
}

// With a rate of zero or below the schedule of output times never ends, and with an infinite
// ratio only the first frame would come out.
void checkRates(const Options& options) {
  if (!std::isfinite(options.fps) || options.fps <= 0) {
    throw FILMError("the output rate must be finite and above zero, not " + options.fpsText);
  }
  if (options.fps > kMaxRate) throw FILMError("the output rate must be at most 1000 frames a second, not " + options.fpsText);
  if (!std::isfinite(options.inFps) || options.inFps <= 0) {
    throw FILMError("the input rate must be finite and above zero, not " + support::formatWholeOrShortest(options.inFps));
  }
}

void checkFrame(const Options& options) {
  FILMNet::checkFrameSize(options.width, options.height);
  // Called for its overflow check alone; the frame loop computes the size again.
  frameBytes(options);
}

// The finished video replaces the output path: an output that is one of the inputs, links
// resolved, would destroy it, and is refused before anything starts.
void refuseSameFile(const std::string& output, const Options& options) {
  support::FileUse files;
  files.reads(options.model);
  for (const auto* input : {&options.input, &options.rawFile, &options.audio}) {
    if (*input) files.reads(**input);
  }
  files.writes("--out " + output, output);
  if (auto shared = files.overlap()) throw FILMError(*shared);
}

class RawFile {
 public:
  explicit RawFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw FILMError("can't read " + path);
  }
  ~RawFile() { ::close(fd_); }
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A decoder whose frames are no longer wanted: its group is killed and reaped.
void stopDecoder(FFmpegChild* decoder) {
  if (!decoder) return;
  decoder->closePipe();
  decoder->process.kill();
}

// Everything before the output path, which the video writer adds.
std::vector<std::string> encoderArguments(const Options& options) {
  // ffmpeg applies options to the file named after them, so the raw format, size and rate must
  // precede -i, while the H.264 options follow the inputs to reach the output.
  std::vector<std::string> args{"-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                                std::to_string(options.width) + "x" + std::to_string(options.height),
                                "-r", options.fpsText, "-i", "-"};
  // Input 1 is the audio file. Explicit maps switch off ffmpeg's own choice of streams, and the
  // question mark lets a file without audio pass.
  if (options.audio) {
    args.insert(args.end(), {"-i", *options.audio, "-map", "0:v", "-map", "1:a?", "-c:a", "aac", "-shortest"});
  }
  for (auto& option : h264(options.crf)) args.push_back(std::move(option));
  return args;
}

}  // namespace

void stream(FILMNet& net, Options options, const FrameProgress& progress) {
  // A child that closed its end then makes a write fail with EPIPE instead of killing this
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  if (options.out.empty()) throw FILMError("--out is required");
  const std::string output = outputPath(options.out);
  if (options.frames && *options.frames < 1) {
    throw FILMError("--frames must be 1 or more, not " + std::to_string(*options.frames));
  }
  checkCRF(options.crf);
  std::optional<RawFile> rawFile;
  std::optional<FFmpegChild> decoder;
  int source = STDIN_FILENO;
  if (options.raw) {
    // The rate test is a negated comparison so that NaN is refused too.
    if (options.width <= 0 || options.height <= 0 || !(options.inFps > 0)) {
      throw FILMError("--raw needs --width, --height, --in-fps");
    }
    if (options.rawFormat != "rgb24" && options.rawFormat != "f32") throw FILMError("--raw-format is rgb24 or f32");
    checkRates(options);
    checkFrame(options);
    refuseSameFile(output, options);
    // rawFile lives until this function ends, so the descriptor stays open through the frame loop;
    // standard input is never closed here.
    if (options.rawFile) source = rawFile.emplace(*options.rawFile).fd();
  } else if (options.input) {
    const Probe probed = probe(*options.input);
    options.width = probed.width;
    options.height = probed.height;
    // A rate, frame count or audio file given by the caller wins over the probed one, but the size
    // is always the probe's.
    if (options.inFps == 0) options.inFps = probed.fps;
    if (!options.frames) options.frames = probed.frames;
    if (!options.audio && probed.hasAudio) options.audio = *options.input;
    // The decoder is asked for rgb24, so a frame must be counted as 3 bytes a pixel whatever the
    // caller set.
    options.rawFormat = "rgb24";
    checkRates(options);
    checkFrame(options);
    refuseSameFile(output, options);
    decoder = ffmpeg({"-v", "error", "-i", *options.input, "-sws_flags", "accurate_rnd+full_chroma_int+bicubic",
                      "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                     true);
    source = decoder->pipe();
  } else {
    throw FILMError("--in or --raw is required");
  }
  std::optional<VideoWriter> encoder;
  try {
    support::checkWritable(fs::path(output).parent_path());
    encoder.emplace(output, encoderArguments(options));
  } catch (...) {
    stopDecoder(decoder ? &*decoder : nullptr);
    throw;
  }
  // The final log line then names the file even when a directory was given.
  options.out = output;
  try {
    core::inStage("FILM", options.model,
                  [&] { streamFrames(net, options, source, decoder ? &*decoder : nullptr, *encoder, progress); });
  } catch (...) {
    // The encoder's temporary file goes with it; whatever stood at the output path stays.
    stopDecoder(decoder ? &*decoder : nullptr);
    encoder->abandon();
    throw;
  }
}

}  // namespace film::Interpolate
