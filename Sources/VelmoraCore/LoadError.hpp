#pragma once
// The errors of checkpoint lookups, the layer factory and the quantised layers.
#include <stdexcept>
#include <string>

namespace core {

class LoadError : public std::runtime_error {
 public:
  enum class Kind { missing, unsupported };

  // Described as "tensor not found: " followed by the key (or sentence).
  static LoadError missing(const std::string& key) { return {Kind::missing, key, "tensor not found: " + key}; }
  // Described as the sentence itself.
  static LoadError unsupported(const std::string& text) { return {Kind::unsupported, text, text}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  LoadError(Kind kind, std::string text, const std::string& description)
      : std::runtime_error(description), kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace core
