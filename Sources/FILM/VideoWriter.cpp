#include "FILM/VideoWriter.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <system_error>

namespace film {

namespace fs = std::filesystem;

std::string VideoWriter::Result::exitText() const {
  return status.exited() ? std::to_string(status.code) : status.describe();
}

fs::path VideoWriter::temporaryFor(const fs::path& output) {
  static std::atomic<int64_t> serial{0};
  const std::string name = "." + output.filename().string() + "." + std::to_string(::getpid()) + "-" +
                           std::to_string(++serial) + output.extension().string();
  return output.parent_path() / name;
}

VideoWriter::VideoWriter(fs::path output, const std::vector<std::string>& before,
                         const std::vector<std::string>& after, bool pipe, std::optional<fs::path> temporary)
    : output_(std::move(output)), temporary_(temporary ? std::move(*temporary) : temporaryFor(output_)) {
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
                                     const std::vector<std::string>& after) {
  std::optional<VideoWriter> writer;
  try {
    writer.emplace(output, before, after, false);
  } catch (const support::SpawnError& error) {
    Result result;
    result.error = error.what();
    return result;
  }
  return writer->finish();
}

void VideoWriter::write(const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(child_->pipe(), data + done, size - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "write to ffmpeg");
    }
  }
}

VideoWriter::Result VideoWriter::finish() {
  Result result;
  result.started = true;
  child_->closePipe();
  result.status = child_->process.wait();
  child_.reset();
  std::error_code error;
  if (!result.status.success()) {
    result.error = "ffmpeg exited " + result.exitText();
  } else if (fs::rename(temporary_, output_, error); error) {
    result.error = "couldn't move " + temporary_.string() + " to " + output_.string() + ": " + error.message();
  } else {
    return result;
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
