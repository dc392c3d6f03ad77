#pragma once
// The message error every command throws for usage and validation errors; its text is the
// whole message. Header-only so that any module can throw it.
#include <stdexcept>
#include <string>

namespace velmora {

struct SmokeError : std::runtime_error {
  explicit SmokeError(const std::string& description) : std::runtime_error(description) {}
  std::string description() const { return what(); }
};

}  // namespace velmora
