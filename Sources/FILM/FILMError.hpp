#pragma once
// The message error of the FILM network and of the video helpers: its text is the whole message.
#include <stdexcept>
#include <string>

namespace film {

struct FILMError : std::runtime_error {
  explicit FILMError(const std::string& description) : std::runtime_error(description) {}
  std::string description() const { return what(); }
};

}  // namespace film
