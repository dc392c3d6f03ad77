#pragma once
// The message error of the Music 3 models; its description is its text.
#include <stdexcept>
#include <string>

namespace music3 {

struct Music3Error : std::runtime_error {
  explicit Music3Error(const std::string& description) : std::runtime_error(description) {}
  std::string description() const { return what(); }
};

}  // namespace music3
