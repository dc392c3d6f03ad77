#include "FILM/VideoWriter.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <system_error>

#include "Support/AtomicFile.hpp"
#include "VelmoraCore/Cancellation.hpp"

namespace film {

namespace fs = std::filesystem;

std::string VideoWriter::Result::exitText() const {
  return status.exited() ? std::to_string(status.code) : status.describe();
}

VideoWriter::VideoWriter(fs::path output, const std::vector<std::string>& before,
                         const std::vector<std::string>& after, bool pipe, std::optional<fs::path> temporary)
    : output_(std::move(output)),
      temporary_(temporary ? std::move(*temporary) : support::temporaryBeside(output_)) {
  support::removeStaleTemporaries(output_.parent_path());
  std::vector<std::string> args = before;
  args.push_back(temporary_.string());
  args.insert(args.end(), after.begin(), after.end());
  if (pipe) std::signal(SIGPIPE, SIG_IGN);
  child_.emplace(Interpolate::ffmpeg(args, false));
  if (!pipe) child_->closePipe();
}

VideoWriter::~VideoWriter() {
  if (child_) abandon();
}

VideoWriter::Result VideoWriter::run(const fs::path& output, const std::vector<std::string>& before,
                                     const std::vector<std::string>& after, const Interpolate::Product& product) {
  std::optional<VideoWriter> writer;
  try {
    writer.emplace(output, before, after, false);
  } catch (const support::SpawnError& error) {
    Result result;
    result.error = error.what();
    return result;
  }
  return writer->finish(product);
}

void VideoWriter::write(const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(child_->pipe(), data + done, size - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno == EINTR) {
      core::Cancellation::check();
    } else if (errno == EPIPE) {
      // ffmpeg closed its input: an exit (a missing program exits 127) says why.
      if (const auto status = child_->process.waitFor(std::chrono::seconds(5))) {
        throw EncoderExited(Interpolate::exitText("ffmpeg", *status) +
                                (status->success() ? " before it took every frame" : ""),
                            *status);
      }
      throw std::system_error(EPIPE, std::generic_category(), "write to ffmpeg");
    } else {
      throw std::system_error(errno, std::generic_category(), "write to ffmpeg");
    }
  }
}

support::ExitStatus VideoWriter::waitForFFmpeg() {
  while (true) {
    if (auto status = child_->process.waitFor(std::chrono::milliseconds(200))) return *status;
    if (core::Cancellation::isCancelled()) {
      abandon();
      throw core::Cancellation::Cancelled();
    }
  }
}

VideoWriter::Result VideoWriter::finish(const Interpolate::Product& product) {
  Result result;
  result.started = true;
  child_->closePipe();
  result.status = waitForFFmpeg();
  child_.reset();
  if (!result.status.success()) {
    result.error = Interpolate::exitText("ffmpeg", result.status);
  } else {
    result.error = Interpolate::productFault(temporary_.string(), output_.string(), product);
  }
  std::error_code error;
  if (result.error.empty()) {
    fs::rename(temporary_, output_, error);
    if (!error) return result;
    result.error = "couldn't move " + temporary_.string() + " to " + output_.string() + ": " + error.message();
  }
  fs::remove(temporary_, error);
  return result;
}

void VideoWriter::abandon() noexcept {
  if (child_) {
    try {
      child_->closePipe();
      if (!child_->process.reaped()) {
        child_->process.signal(SIGTERM);
        if (!child_->process.waitFor(std::chrono::seconds(5))) child_->process.kill();
      }
    } catch (...) {
    }
    child_.reset();
  }
  std::error_code ignored;
  fs::remove(temporary_, ignored);
}

}  // namespace film
