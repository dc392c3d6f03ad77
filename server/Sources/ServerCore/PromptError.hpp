#pragma once
// The validation error of every planner: a message and the messages per node.
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "ServerCore/JSONValue.hpp"
#include "ServerCore/Prompt.hpp"

namespace server {

class PromptError : public std::exception {
 public:
  static constexpr const char* kFailedValidation = "Prompt outputs failed validation";

  PromptError(std::string message, std::map<std::string, std::vector<std::string>> nodeErrors = {});
  // The error of one node: "Prompt outputs failed validation" with that node's one message.
  static PromptError node(std::string id, std::string message);

  const std::string& message() const { return message_; }
  const std::map<std::string, std::vector<std::string>>& nodeErrors() const { return nodeErrors_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // The graph API's validation-error answer, with each node's class from `prompt`.
  JSONValue json(const Prompt& prompt) const;

  friend bool operator==(const PromptError& a, const PromptError& b) {
    return a.message_ == b.message_ && a.nodeErrors_ == b.nodeErrors_;
  }

 private:
  std::string message_;
  std::map<std::string, std::vector<std::string>> nodeErrors_;
};

}  // namespace server
