#pragma once
// An error with its chain of causes, outermost first, as the agent logs and prints them.
#include <exception>
#include <string>
#include <vector>

namespace agent {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : chain_{std::move(message)} {}
  Error(std::string message, const std::exception& cause);
  const char* what() const noexcept override { return chain_.front().c_str(); }
  const std::vector<std::string>& chain() const { return chain_; }

 private:
  std::vector<std::string> chain_;
};

// The error's text followed by each cause, joined by ": ".
std::string chain_text(const std::exception& error);
// The same for a caught exception of any type ("unknown error" for one that is not a std::exception).
std::string chain_text(std::exception_ptr error);
// The chain of any exception: an Error's own, else its what().
std::vector<std::string> chain_of(const std::exception& error);
// "Error: <message>" and, with causes, a blank line, "Caused by:" and the causes indented.
std::string error_report(const std::exception& error);
// Text in double quotes with the usual escapes.
std::string quoted(const std::string& text);

}  // namespace agent
