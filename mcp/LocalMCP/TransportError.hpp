#pragma once
// Why a message could not be delivered to the editor or its reply not read.
#include <stdexcept>
#include <string>

namespace mcp {

class TransportError : public std::runtime_error {
 public:
  enum class Kind { notRunning, pathTooLong, closedBeforeResponse, writeFailed,
                    malformedResponse, socketFailed };

  static TransportError notRunning(const std::string& path) { return {Kind::notRunning, path}; }
  static TransportError pathTooLong(const std::string& path) { return {Kind::pathTooLong, path}; }
  static TransportError closedBeforeResponse() { return {Kind::closedBeforeResponse, {}}; }
  static TransportError writeFailed() { return {Kind::writeFailed, {}}; }
  static TransportError malformedResponse() { return {Kind::malformedResponse, {}}; }
  static TransportError socketFailed() { return {Kind::socketFailed, {}}; }

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  // The printable description, the same text as what().
  std::string description() const { return what(); }

  friend bool operator==(const TransportError& a, const TransportError& b) {
    return a.kind_ == b.kind_ && a.path_ == b.path_;
  }

 private:
  TransportError(Kind kind, std::string path)
      : std::runtime_error(describe(kind, path)), kind_(kind), path_(std::move(path)) {}
  static std::string describe(Kind kind, const std::string& path);

  Kind kind_;
  std::string path_;  // only for notRunning and pathTooLong
};

}  // namespace mcp
