#pragma once
#include <string>

namespace mcp {

// Where the editor application listens by default for a bundle identifier.
struct AgentSocketPath {
  // ~/Library/Application Support/<bundle identifier>/agent.sock (built, never created).
  static std::string path(const std::string& bundleIdentifier);
  // The folder that holds the socket (and the editor's hosted-tools.json).
  static std::string folder(const std::string& bundleIdentifier);
  // $HOME, else the password database's entry for the current user.
  static std::string homeDirectory();
};

}  // namespace mcp
