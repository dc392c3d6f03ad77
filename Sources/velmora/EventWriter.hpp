#pragma once
// Event lines of the worker: "@velmora " and one compact JSON object, written whole under one
// lock so that lines from the input thread and the main thread never interleave.
#include <cstdio>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora {

class EventWriter {
 public:
  explicit EventWriter(std::FILE* out) : out_(out) {}

  // Never fails and never drops the event: ill-formed UTF-8 is replaced by U+FFFD and
  // non-finite numbers are written as null.
  void emit(const nlohmann::json& event);

  // The whole line, newline included.
  static std::string line(const nlohmann::json& event);

  // The process-wide writer on standard output.
  static EventWriter& standardOutput();

 private:
  std::mutex lock_;
  std::FILE* out_;
};

}  // namespace velmora
