/*
 * Runs the bridge as a child process and exchanges lines with it over pipes. Bytes read from the
 * child gather in pending_, since one read may bring several lines or part of one, and readLine
 * cuts them off one at a time. Standard error is inherited, so the child's messages appear in the
 * test's own output.
 */
#include "BridgeProcess.hpp"

#include <poll.h>
#include <unistd.h>

namespace mcp::testing {

BridgeProcess::BridgeProcess(const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& environment) {
  support::SpawnOptions options;
  options.argv = arguments;
  options.setEnvironment = environment;
  options.stdinMode = support::StreamMode::pipe;
  options.stdoutMode = support::StreamMode::pipe;
  options.stderrMode = support::StreamMode::inherit;
  process_ = support::Subprocess::spawn(options);
}

void BridgeProcess::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A pipe may take only part of the bytes, so the next write resumes at done.
    ssize_t n = ::write(process_.stdinFd(), bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::optional<std::string> BridgeProcess::readLine(std::chrono::milliseconds timeout) {
  // One deadline covers the whole call, so output trickling in without a line feed cannot prolong
  // the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (size_t end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd watch{process_.stdoutFd(), POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = ::read(process_.stdoutFd(), chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace mcp::testing
