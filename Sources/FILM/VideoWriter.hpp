#pragma once
// The one way the program writes a video file: ffmpeg encodes into a temporary file beside the
// output, with the output's extension so that ffmpeg picks the same container, and only a
// finished encode is renamed onto the output. A failed, cancelled or abandoned encode removes
// that temporary file and nothing else, so a file that stood at the output path before (an
// earlier render, or an input named by mistake) is never lost.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "FILM/FFmpeg.hpp"

namespace film {

class VideoWriter {
 public:
  struct Result {
    bool started = false;       // false: ffmpeg could not be started, `error` says why
    support::ExitStatus status;  // ffmpeg's exit, when it started
    std::string error;          // empty when the output was written
    bool written() const { return error.empty(); }
    // ffmpeg's exit as a number, or "signal N" when a signal ended it.
    std::string exitText() const;
  };

  // Starts `ffmpeg before... <temporary> after...`. With `pipe` the caller feeds ffmpeg's standard
  // input through write() (SIGPIPE is ignored from then on, so an ffmpeg that ends early becomes
  // a write error); without, ffmpeg reads its inputs from files and its standard input is closed.
  // `temporary` replaces the default name (".<name>.<pid>-<n><extension>" beside the output).
  // Throws support::SpawnError when ffmpeg cannot be started.
  VideoWriter(std::filesystem::path output, const std::vector<std::string>& before,
              const std::vector<std::string>& after = {}, bool pipe = true,
              std::optional<std::filesystem::path> temporary = std::nullopt);
  ~VideoWriter();  // abandons an unfinished encode
  VideoWriter(const VideoWriter&) = delete;
  VideoWriter& operator=(const VideoWriter&) = delete;

  // One whole encode of file inputs: starts ffmpeg, waits, and renames. Never throws for what
  // ffmpeg does; a start failure comes back as a result that did not start.
  static Result run(const std::filesystem::path& output, const std::vector<std::string>& before,
                    const std::vector<std::string>& after = {});

  // All of `data`, retrying short writes; std::system_error on a failed write.
  void write(const uint8_t* data, size_t size);
  // Ends ffmpeg's input and waits. Exit 0 moves the temporary file onto the output; anything
  // else removes it and says why in `error` ("ffmpeg exited N", or the failed move).
  Result finish();
  // Stops ffmpeg, waits for it, and removes the temporary file. Never throws.
  void abandon() noexcept;

  const std::filesystem::path& output() const { return output_; }
  const std::filesystem::path& temporary() const { return temporary_; }
  // The running ffmpeg, for callers that drive its pipe themselves.
  Interpolate::FFmpegChild& child() { return *child_; }

  // The default temporary name for an output.
  static std::filesystem::path temporaryFor(const std::filesystem::path& output);

 private:
  std::filesystem::path output_, temporary_;
  std::optional<Interpolate::FFmpegChild> child_;
};

}  // namespace film
