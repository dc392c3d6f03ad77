/*
 * Builds the default socket path from the home folder and a bundle identifier, touching no file
 * there; with no home folder known it starts from "/", so the path stays absolute.
 */
#include "mcp/LocalMCP/AgentSocketPath.hpp"

#include <filesystem>

#include "Support/UserFolders.hpp"

namespace mcp {

std::string AgentSocketPath::homeDirectory() {
  auto home = support::homeFolder();
  return home.empty() ? "/" : home;
}

std::string AgentSocketPath::folder(const std::string& bundleIdentifier) {
  return (std::filesystem::path(homeDirectory()) / "Library/Application Support" /
          bundleIdentifier).string();
}

std::string AgentSocketPath::path(const std::string& bundleIdentifier) {
  return (std::filesystem::path(folder(bundleIdentifier)) / "agent.sock").string();
}

}  // namespace mcp
