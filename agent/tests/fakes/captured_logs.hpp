#pragma once
// Collects the agent's log lines for the life of a test.
#include <string>
#include <vector>

#include "logging.hpp"

namespace fakes {

struct CapturedLogs {
  std::vector<std::string> lines;
  CapturedLogs() { agent::capture_logs(&lines); }
  ~CapturedLogs() { agent::capture_logs(nullptr); }
  CapturedLogs(const CapturedLogs&) = delete;
  CapturedLogs& operator=(const CapturedLogs&) = delete;
  // Lines that contain `text`.
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (const auto& line : lines) n += line.find(text) != std::string::npos;
    return n;
  }
};

}  // namespace fakes
