#pragma once
// The one way the program writes an ffmpeg product (a video, an MP3): ffmpeg encodes into a
// temporary file that support::AtomicFile made beside the output, with the output's extension so
// that ffmpeg picks the same container; only a finished encode that ffprobe finds to hold the
// product, and no cancel, renames it onto the output. A failed, cancelled or abandoned encode
// removes that temporary file and nothing else, so a file that stood at the output path before
// (an earlier render, or an input named by mistake) is never lost. Temporaries left by writers
// that died are removed from the folder before each encode. ffmpeg runs in a process group of its
// own, which a cancel kills at once.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "FILM/FFmpeg.hpp"
#include "FILM/FILMError.hpp"
#include "Support/AtomicFile.hpp"

namespace film {

// ffmpeg stopped taking frames: its exit explains the broken pipe.
struct EncoderExited : FILMError {
  EncoderExited(const std::string& description, support::ExitStatus exit) : FILMError(description), status(exit) {}
  support::ExitStatus status;
};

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
  // `temporary` replaces the fresh name. Throws support::WriteError when the temporary cannot be
  // made, support::SpawnError when ffmpeg cannot be started.
  VideoWriter(std::filesystem::path output, const std::vector<std::string>& before,
              const std::vector<std::string>& after = {}, bool pipe = true,
              std::optional<std::filesystem::path> temporary = std::nullopt);
  ~VideoWriter();  // abandons an unfinished encode
  VideoWriter(const VideoWriter&) = delete;
  VideoWriter& operator=(const VideoWriter&) = delete;

  // One whole encode of file inputs: starts ffmpeg, waits, checks and renames. Never throws for
  // what ffmpeg does; a start failure comes back as a result that did not start. A temporary that
  // cannot be made is support::WriteError; a cancel throws core::Cancellation::Cancelled.
  static Result run(const std::filesystem::path& output, const std::vector<std::string>& before,
                    const std::vector<std::string>& after, const Interpolate::Product& product);

  // All of `data`, retrying short writes. An ffmpeg that stopped reading is EncoderExited naming
  // its exit ("ffmpeg exited 0 before it took every frame" when it claimed success); another
  // failed write is std::system_error; a cancel while ffmpeg takes no input abandons the encode
  // and throws core::Cancellation::Cancelled.
  void write(const uint8_t* data, size_t size);
  // Ends ffmpeg's input and waits. Exit 0 and a file that holds `product` move the temporary file
  // onto the output; anything else removes it and says why in `error` ("ffmpeg exited N", what
  // the file lacks, or the failed move). A cancel at any point before the move (while ffmpeg
  // runs, while ffprobe checks, or after) abandons the encode, keeps the earlier output and
  // throws core::Cancellation::Cancelled.
  Result finish(const Interpolate::Product& product);
  // Kills ffmpeg's group, reaps it, and removes the temporary file. Never throws.
  void abandon() noexcept;

  const std::filesystem::path& output() const { return output_; }
  const std::filesystem::path& temporary() const { return temporary_; }
  // The running ffmpeg, for callers that drive its pipe themselves.
  Interpolate::FFmpegChild& child() { return *child_; }

 private:
  support::ExitStatus waitForFFmpeg();
  [[noreturn]] void cancelled();
  std::filesystem::path output_;
  std::optional<support::AtomicFile> file_;
  std::filesystem::path temporary_;
  std::optional<Interpolate::FFmpegChild> child_;
};

}  // namespace film
