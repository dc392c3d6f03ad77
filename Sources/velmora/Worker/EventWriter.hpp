#pragma once
// Everything the worker writes to standard output: event lines ("@velmora " and one compact JSON
// object) and log lines, each written whole, newline included, in one call under one lock, so
// that no line from one thread lands inside a line from another. On a terminal the command line
// keeps a status line below the log lines, rewritten in place.
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora {

class EventWriter {
 public:
  explicit EventWriter(std::FILE* out) : out_(out) {}

  // Never fails and never drops the event: ill-formed UTF-8 is replaced by U+FFFD and
  // non-finite numbers are written as null.
  void emit(const nlohmann::json& event);
  // One log line; its newline is added here. It prints above the status line, which is drawn
  // again below it.
  void log(std::string_view text);
  // Replaces the status line: a carriage return, the text and an erase to the line's end, with
  // no newline.
  void status(std::string_view text);
  // Leaves the status line standing as an ordinary line; what follows starts below it.
  void endStatus();

  // The whole line, newline included.
  static std::string line(const nlohmann::json& event);

  // The process-wide writer on standard output.
  static EventWriter& standardOutput();

 private:
  void write(const std::string& line);
  // Writes and flushes; the lock is held.
  void put(std::string_view text);

  std::mutex lock_;
  std::FILE* out_;
  std::string status_;  // the status line on screen; empty for none
};

}  // namespace velmora
