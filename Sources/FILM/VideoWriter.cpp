/*
 * Runs an ffmpeg child that encodes into a temporary file, which takes the output path only after
 * it passed its checks. A piped writer takes frames through write and then needs finish; run does
 * the whole job when no frames are fed. finish closes the input, waits for the exit, checks the
 * product and commits. Failed encodes and cancels end in abandon, which the destructor also calls.
 */
#include "FILM/VideoWriter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <system_error>

#include "VelmoraCore/Cancellation.hpp"

namespace film {

namespace fs = std::filesystem;

std::string VideoWriter::Result::exitText() const {
  return status.exited() ? std::to_string(status.code) : status.describe();
}

VideoWriter::VideoWriter(fs::path output, const std::vector<std::string>& before,
                         const std::vector<std::string>& after, bool pipe, std::optional<fs::path> temporary)
    : output_(std::move(output)) {
  file_.emplace(output_, 0644, std::move(temporary));
  temporary_ = file_->temporary();
  std::vector<std::string> args = before;
  args.push_back(temporary_.string());
  args.insert(args.end(), after.begin(), after.end());
  if (pipe) std::signal(SIGPIPE, SIG_IGN);
  child_.emplace(Interpolate::ffmpeg(args, false));
  if (!pipe) {
    child_->closePipe();
    return;
  }
  // Writes that never block: a full pipe to an ffmpeg that takes nothing still lets a cancel in.
  const int fd = child_->pipe();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

VideoWriter::~VideoWriter() { abandon(); }

VideoWriter::Result VideoWriter::run(const fs::path& output, const std::vector<std::string>& before,
                                     const std::vector<std::string>& after, const Interpolate::Product& product) {
  std::optional<VideoWriter> writer;
  try {
    // Only a failed start is turned into a result here; cancels and other errors pass to the
    // caller.
    writer.emplace(output, before, after, false);
  } catch (const support::SpawnError& error) {
    Result result;
    result.error = error.what();
    return result;
  }
  return writer->finish(product);
}

void VideoWriter::cancelled() {
  abandon();
  throw core::Cancellation::Cancelled();
}

void VideoWriter::write(const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    if (!support::waitReady(child_->pipe(), POLLOUT, core::Cancellation::isCancelled)) cancelled();
    const ssize_t n = ::write(child_->pipe(), data + done, size - done);
    if (n >= 0) {
      // A write may take only part of a frame; the next turn goes on from there.
      done += static_cast<size_t>(n);
    } else if (errno == EINTR || errno == EAGAIN) {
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
  if (auto status = child_->process.waitOrKill(core::Cancellation::isCancelled)) return *status;
  // cancelled always throws, so no return follows it.
  cancelled();
}

VideoWriter::Result VideoWriter::finish(const Interpolate::Product& product) {
  Result result;
  result.started = true;
  // ffmpeg completes its file when its input ends, so with piped frames a wait before this close
  // would not finish.
  child_->closePipe();
  result.status = waitForFFmpeg();
  // The child has already exited, so a later abandon must find none to kill.
  child_.reset();
  if (!result.status.success()) {
    result.error = Interpolate::exitText("ffmpeg", result.status);
  } else {
    try {
      result.error = Interpolate::productFault(temporary_.string(), output_.string(), product);
    } catch (const core::Cancellation::Cancelled&) {
      cancelled();
    }
  }
  if (!result.error.empty()) {
    abandon();
    return result;
  }
  try {
    // A cancel raised during the commit passes to the caller, and the destructor then drops file_.
    file_->commit(core::Cancellation::check);
  } catch (const support::WriteError& error) {
    result.error = "couldn't move " + temporary_.string() + " to " + output_.string() + ": " +
                   std::strerror(error.error);
  }
  file_.reset();
  return result;
}

void VideoWriter::abandon() noexcept {
  // The child is killed before the file is dropped, so that it no longer writes there. Both
  // members are empty afterwards, which makes a second call, such as the destructor's, do nothing.
  if (child_) {
    child_->closePipe();
    child_->process.kill();
    child_.reset();
  }
  file_.reset();
}

}  // namespace film
