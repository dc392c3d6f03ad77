#pragma once
// The program's start: where the helper lives, which editor build it belongs to, the server
// name and socket path that follow, and the dispatch of its commands.
#include "mcp/LocalMCP/McpShim.hpp"
#include "mcp/TrevikAgentTools/TrevikTools.hpp"

#include <optional>
#include <string>
#include <vector>

namespace mcp {

extern const char* const kUsage;

// The running executable with every symbolic link resolved; `argv0` when none is reported.
std::string resolveHelperPath(const char* argv0);
// The application folder three levels up when the helper sits in its "Helpers" folder.
std::optional<std::string> applicationBundle(const std::string& helperPath);
// CFBundleIdentifier of the application's Contents/Info.plist (XML form).
std::optional<std::string> declaredBundleIdentifier(const std::string& application);
// The enclosing application's identifier, else the debug build's.
std::string bundleIdentifier(const std::string& helperPath);
const char* fallbackBundleIdentifier();

// Takes the value after the first "--socket" (both leave the arguments); a trailing
// "--socket" stays.
std::optional<std::string> takeSocketOption(std::vector<std::string>& arguments);

// The mcp command's server: the bridge answers for itself, else relays to `socketPath`.
McpShim makeBridge(const std::string& socketPath, const std::string& serverName,
                   HostedTools hosted, double relayTimeoutSeconds = kRelayTimeoutSeconds);

// Runs the command line and gives the exit status; "--version" as the first argument prints the
// program's name and version.
int runCommandLine(int argc, char** argv);

}  // namespace mcp
