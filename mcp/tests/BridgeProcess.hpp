#pragma once
// The built trevik-mcp as a child process with pipes: the tests' MCP client.
#include "Support/Subprocess.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mcp::testing {

class BridgeProcess {
 public:
  BridgeProcess(const std::vector<std::string>& arguments,
                const std::map<std::string, std::string>& environment);
  void send(const std::string& bytes);
  // The next line of standard output without its line feed; nothing after the timeout or at
  // the end of output.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout =
                                          std::chrono::seconds(10));
  void closeInput() { process_.closeStdin(); }
  std::optional<support::ExitStatus> waitFor(std::chrono::milliseconds timeout) {
    return process_.waitFor(timeout);
  }

 private:
  support::Subprocess process_;
  std::string pending_;
};

}  // namespace mcp::testing
