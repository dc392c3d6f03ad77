#include "mcp/LocalMCP/AgentSocketPath.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace mcp {

std::string AgentSocketPath::homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

std::string AgentSocketPath::folder(const std::string& bundleIdentifier) {
  return (std::filesystem::path(homeDirectory()) / "Library/Application Support" /
          bundleIdentifier).string();
}

std::string AgentSocketPath::path(const std::string& bundleIdentifier) {
  return (std::filesystem::path(folder(bundleIdentifier)) / "agent.sock").string();
}

}  // namespace mcp
