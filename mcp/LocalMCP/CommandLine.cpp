/*
 * Turns the helper's command line into a running bridge, a printed configuration or the usage
 * text. runCommandLine finds the executable, takes the bundle identifier from the application
 * around it, and derives the server name, default socket path and hosted tools from that
 * identifier. --version is answered before any of this. The socket option is taken out before the
 * command is read, so it may stand on either side of it.
 */
#include "mcp/LocalMCP/CommandLine.hpp"

#include "mcp/LocalMCP/AgentSocketPath.hpp"
#include "mcp/LocalMCP/McpConfig.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef TREVIK_FALLBACK_BUNDLE_ID
// Applies only if the build defines no value; the identifier is used when no enclosing application
// declares one.
#define TREVIK_FALLBACK_BUNDLE_ID "app.trevik.mac.debug"
#endif

namespace mcp {

const char* const kUsage =
    "usage: trevik-mcp mcp [--socket <path>]\n"
    "       trevik-mcp mcp-config [--claude]\n"
    "\n"
    "  mcp          Serve MCP over stdio, a pipe to the running Trevik for Mac.\n"
    "  mcp-config   Print this install's MCP config; --claude prints the Claude Code line.";

namespace fs = std::filesystem;

namespace {

// Works in a single pass and never rescans its output, so "&amp;lt;" becomes "&lt;" and not "<".
// Text that matches no entity is copied as it is.
std::string decodeXmlText(const std::string& text) {
  static const std::pair<const char*, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : kEntities) {
      if (text.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
        out += c;
        i += std::char_traits<char>::length(entity);
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

void printLine(FILE* stream, const std::string& text) {
  std::fputs(text.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

const char* fallbackBundleIdentifier() { return TREVIK_FALLBACK_BUNDLE_ID; }

// argv0 serves only when the /proc link cannot be read. If the path cannot be made canonical, it
// is returned unresolved; the error codes keep the filesystem calls from throwing.
std::string resolveHelperPath(const char* argv0) {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error || self.empty()) self = argv0 ? argv0 : "";
  fs::path resolved = fs::canonical(self, error);
  return error ? self.string() : resolved.string();
}

// For /Applications/Demo.app/Contents/Helpers/tool, helpers ends in Helpers and two levels up is
// Demo.app, which is returned. The name of the folder between them is not tested.
std::optional<std::string> applicationBundle(const std::string& helperPath) {
  fs::path helpers = fs::path(helperPath).parent_path();
  fs::path application = helpers.parent_path().parent_path();
  if (helpers.filename() != "Helpers" || application.extension() != ".app") return std::nullopt;
  return application.string();
}

// Searches the text and does not parse XML, so a property list in binary form gives nothing.
std::optional<std::string> declaredBundleIdentifier(const std::string& application) {
  std::ifstream file(fs::path(application) / "Contents/Info.plist", std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  const std::string plist = text.str();
  size_t key = plist.find("<key>CFBundleIdentifier</key>");
  if (key == std::string::npos) return std::nullopt;
  // key + 5 lies just past the opening <key>, so the next '>' closes </key>, and the value is the
  // first non-blank after it.
  size_t value = plist.find_first_not_of(" \t\r\n", plist.find('>', key + 5) + 1);
  constexpr std::string_view open = "<string>";
  if (value == std::string::npos || plist.compare(value, open.size(), open) != 0) return std::nullopt;
  size_t start = value + open.size();
  size_t end = plist.find("</string>", start);
  if (end == std::string::npos) return std::nullopt;
  return decodeXmlText(plist.substr(start, end - start));
}

std::string bundleIdentifier(const std::string& helperPath) {
  if (auto application = applicationBundle(helperPath))
    if (auto declared = declaredBundleIdentifier(*application)) return *declared;
  return fallbackBundleIdentifier();
}

// Removes the flag together with its value: --socket /tmp/a mcp leaves mcp. A flag in last place
// has no value, so it stays in the list and gives nothing.
std::optional<std::string> takeSocketOption(std::vector<std::string>& arguments) {
  auto flag = std::find(arguments.begin(), arguments.end(), "--socket");
  if (flag == arguments.end() || flag + 1 == arguments.end()) return std::nullopt;
  std::string path = *(flag + 1);
  arguments.erase(flag, flag + 2);
  return path;
}

McpShim makeBridge(const std::string& socketPath, const std::string& serverName,
                   HostedTools hosted, double relayTimeoutSeconds) {
  // The first function owns copies of the name and the tools, so the bridge does not depend on the
  // caller's variables.
  return McpShim(
      socketPath,
      [serverName, hosted = std::move(hosted)](const JsonRpcRequest& request) {
        return TrevikTools::handle(request, serverName, hosted);
      },
      [](const JsonRpcRequest& request, const TransportError&) {
        return TrevikTools::unreachable(request);
      },
      relayTimeoutSeconds);
}

int runCommandLine(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--version") {
    printLine(stdout, std::string("trevik-mcp ") + TrevikTools::version);
    return 0;
  }
  const std::string helperPath = resolveHelperPath(argc > 0 ? argv[0] : nullptr);
  const std::string identifier = bundleIdentifier(helperPath);
  const std::string serverName = TrevikTools::serverName(identifier);
  // The min keeps the range valid when argc is 0 and otherwise skips the program name.
  std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  const std::string socketPath =
      takeSocketOption(arguments).value_or(AgentSocketPath::path(identifier));
  const HostedTools hosted = TrevikTools::loadHostedTools(TrevikTools::hostedToolsURL(identifier));

  const std::string command = arguments.empty() ? "" : arguments.front();
  if (command == "mcp") {
    makeBridge(socketPath, serverName, hosted).run();
    return 0;
  }
  if (command == "mcp-config") {
    McpConfig config{serverName, helperPath};
    // --claude counts at any position after the command.
    bool claude = std::find(arguments.begin(), arguments.end(), "--claude") != arguments.end();
    printLine(stdout, claude ? config.claudeCommand() : config.json());
    return 0;
  }
  if (command == "-h" || command == "--help" || command == "help") {
    printLine(stdout, kUsage);
    return 0;
  }
  // A missing or unknown command ends here with status 2 and leaves stdout empty, while requested
  // help goes to stdout with status 0.
  printLine(stderr, kUsage);
  return 2;
}

}  // namespace mcp
