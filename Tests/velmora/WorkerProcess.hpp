#pragma once
// A worker child for tests: job lines to its standard input, its standard output and error
// read back as lines, events parsed.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/Subprocess.hpp"

namespace velmora::test {

inline std::string velmoraBin() {
  const char* bin = std::getenv("VELMORA_BIN");
  return bin ? bin : "velmora";
}

// The fixture worker sits beside the program in the build folder.
inline std::string fixtureBin() {
  return (std::filesystem::path(velmoraBin()).parent_path() / "velmora-worker-fixture").string();
}

class WorkerProcess {
 public:
  explicit WorkerProcess(std::vector<std::string> argv,
                         std::map<std::string, std::string> environment = {},
                         std::vector<std::string> unset = {"VELMORA_WORKER_PARENT_WATCH"}) {
    support::SpawnOptions options;
    options.argv = std::move(argv);
    options.setEnvironment = std::move(environment);
    options.unsetEnvironment = std::move(unset);
    options.stdinMode = support::StreamMode::pipe;
    options.stdoutMode = support::StreamMode::pipe;
    options.stderrMode = support::StreamMode::toStdout;
    child_ = support::Subprocess::spawn(options);
  }

  void send(const std::string& line) {
    std::string text = line + "\n";
    ssize_t written = ::write(child_.stdinFd(), text.data(), text.size());
    (void)written;
  }
  void closeInput() { child_.closeStdin(); }

  // The next line of output, none at end of output or after the timeout. The wait is long
  // because a worker on a busy machine can take tens of seconds to load libtorch and say "ready".
  std::optional<std::string> nextLine(std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        lines_.push_back(line);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (ended_ || left.count() <= 0) return std::nullopt;
      pollfd fd{child_.stdoutFd(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(child_.stdoutFd(), chunk, sizeof chunk);
      if (n <= 0) {
        ended_ = true;
      } else {
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }

  // The next event line's object, skipping log lines.
  std::optional<nlohmann::json> nextEvent(std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
    while (auto line = nextLine(timeout)) {
      if (line->rfind("@velmora ", 0) == 0) return nlohmann::json::parse(line->substr(9));
    }
    return std::nullopt;
  }

  // Every remaining event until output ends.
  std::vector<nlohmann::json> remainingEvents() {
    std::vector<nlohmann::json> events;
    while (auto event = nextEvent()) events.push_back(*event);
    return events;
  }

  support::ExitStatus wait() { return child_.wait(); }
  pid_t pid() const { return child_.pid(); }
  // Every line read so far, log lines included.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  support::Subprocess child_;
  std::string buffer_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// A "job" line of the worker protocol.
inline nlohmann::json jobLine(const std::string& id, std::vector<std::string> args) {
  return {{"type", "job"}, {"id", id}, {"args", std::move(args)}};
}

// Events up to the job's final one (finished, failed or cancelled).
inline std::vector<nlohmann::json> untilFinal(WorkerProcess& worker, const std::string& id) {
  std::vector<nlohmann::json> events;
  while (auto event = worker.nextEvent(std::chrono::seconds(240))) {
    events.push_back(*event);
    const std::string name = (*event)["event"];
    if (event->value("id", "") == id && (name == "finished" || name == "failed" || name == "cancelled")) break;
  }
  return events;
}

// A worker child that has said "ready" (its event kept); each job returns its final event.
class ReadyWorker : public WorkerProcess {
 public:
  ReadyWorker(std::vector<std::string> argv, std::map<std::string, std::string> environment)
      : WorkerProcess(std::move(argv), std::move(environment)), ready(nextEvent().value_or(nlohmann::json())) {}

  nlohmann::json job(const std::string& id, std::vector<std::string> args) {
    send(jobLine(id, std::move(args)).dump());
    return untilFinal(*this, id).back();
  }
  // Sends the job and, once a step is reported, its cancel; returns the job's final event.
  nlohmann::json cancelAtFirstStep(const std::string& id, std::vector<std::string> args) {
    send(jobLine(id, std::move(args)).dump());
    while (auto event = nextEvent(std::chrono::seconds(240))) {
      if ((*event)["event"] == "step") break;
    }
    send(R"({"type":"cancel","id":")" + id + R"("})");
    return untilFinal(*this, id).back();
  }
  // Ends the job stream; true when the worker then exits cleanly.
  bool finish() {
    closeInput();
    return wait().success();
  }

  const nlohmann::json ready;
};

}  // namespace velmora::test
