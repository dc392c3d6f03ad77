/*
 * Layers the server's settings and hands them on. fromEnvironment() fills a ServerOptions from
 * variables or their fallbacks, parse() lays the flag and value pairs over it through apply(), and
 * runnerConfig() turns the result into arguments and durations for the worker runner. A value that
 * fails a check throws OptionsError, so the caller gets either complete options or none. Folders
 * are kept as text, and nothing here tests that they exist. findFFmpeg() stands apart from the
 * options and changes this process's PATH, so it belongs before the first child that needs ffmpeg
 * is started.
 */
#include "VelmoraServer/ServerOptions.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "ServerCore/ModelCatalog.hpp"
#include "Support/NumberText.hpp"
#include "Support/UserFolders.hpp"

namespace server {
namespace {

// A variable that is set but empty yields an empty string, not nullopt, so the value_or()
// fallbacks below apply only to unset ones. The text is copied because a later setenv() may
// invalidate what getenv() returned.
std::optional<std::string> environment(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

// Follows the kernel's link to the running binary, so files beside it are found whatever the
// working directory is. When the link cannot be read, the working directory stands in.
std::string programFolder() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : self.parent_path().string();
}

[[noreturn]] void badValue(const std::string& option, const std::string& value, const char* what) {
  throw OptionsError(option + " takes " + what + ", got \"" + value + "\"");
}

double number(const std::string& option, const std::string& value) {
  auto parsed = support::parseDecimal(value);
  if (!parsed) badValue(option, value, "a number");
  return *parsed;
}

// Milliseconds of `value` × `scale`, truncated; refused when not finite or out of range.
void checkMilliseconds(const std::string& option, const std::string& value, double scale) {
  double ms = std::trunc(number(option, value) * scale);
  // The upper bound is 2^63, which a double holds exactly while INT64_MAX it does not, hence >=
  // there; -2^63 is itself a valid int64_t, hence < below. With scale 1000, "0.0015" gives 1.5,
  // truncated to 1, and passes.
  if (!std::isfinite(ms) || ms >= 9.2233720368547758e18 || ms < -9.2233720368547758e18) {
    badValue(option, value, "a duration that fits in milliseconds");
  }
}

constexpr const char* kDownloadMessage =
    "--download-models takes a comma-separated list of corvane-h3, corvane-h3-bf16, h3, "
    "hyperflow-h3, h3-tiny, pi-h3, trevik-h3 and pan2, or off";

// Sets the one field that `option` names. A flag given twice simply overwrites the earlier value,
// so the last one wins.
void apply(ServerOptions& options, const std::string& option, const std::string& value) {
  if (option == "--host") {
    options.host = value;
  } else if (option == "--port") {
    auto port = support::parseInt(value);
    if (!port || *port < 1 || *port > 65535) throw OptionsError("--port takes 1-65535");
    options.port = *port;
  } else if (option == "--velmora") {
    options.velmora = value;
  } else if (option == "--data") {
    options.data = value;
  } else if (option == "--input") {
    options.inputDir = value;
  } else if (option == "--output") {
    options.outputDir = value;
  } else if (option == "--workflows") {
    options.workflowsDir = value;
  } else if (option == "--web") {
    options.web = value;
  } else if (option == "--mem-floor-gb") {
    auto floor = support::parseInt(value);
    if (!floor) badValue(option, value, "a whole number");
    // Keeps the floor times 1048576 within int64_t: the largest number accepted is 8796093022207.
    if (*floor > std::numeric_limits<int64_t>::max() / 1048576) badValue(option, value, "a smaller number");
    options.memFloorGB = *floor;
  } else if (option == "--worker-memory-gb") {
    options.workerMemoryGB = number(option, value);
  } else if (option == "--unload-after-minutes") {
    double minutes = number(option, value);
    // Zero and below mean no unloading and are never converted by runnerConfig(), so only a
    // positive value has to fit; 15 becomes 900000 ms.
    if (minutes > 0) checkMilliseconds(option, value, 60000);
    options.unloadAfterMinutes = minutes;
  } else if (option == "--cancel-grace-seconds") {
    // runnerConfig() converts the grace period whatever its sign, so it is checked without a
    // condition.
    checkMilliseconds(option, value, 1000);
    options.cancelGraceSeconds = number(option, value);
  } else if (option == "--storage") {
    options.storage = value;
  } else if (option == "--token") {
    options.token = value;
  } else if (option == "--models") {
    options.models = value;
  } else if (option == "--latents") {
    options.latents = value;
  } else if (option == "--download-models") {
    // The catalog is asked only whether it accepts the list; the text itself is stored as given.
    if (!ModelCatalog::startup(value)) throw OptionsError(kDownloadMessage);
    options.downloadModels = value;
  } else {
    throw OptionsError("unknown flag " + option);
  }
}

// Casting a double outside int64_t's range is undefined, so the value must have passed
// checkMilliseconds() with the same scale. For example, 0.5 minutes at scale 60000 gives 30000 ms.
std::chrono::milliseconds milliseconds(double value, double scale) {
  return std::chrono::milliseconds(static_cast<int64_t>(std::trunc(value * scale)));
}

}  // namespace

// Works on the text alone and never follows links on disk. "/a/./b//../c" collects a and b, drops
// b at "..", adds c and gives "/a/c"; an empty path gives ".".
std::string standardPath(const std::string& path) {
  std::string expanded = path;
  // Only "~" alone or "~/..." is expanded; "~name/x" stays as it is.
  if (!expanded.empty() && expanded[0] == '~' && (expanded.size() == 1 || expanded[1] == '/')) {
    expanded = support::homeFolder() + expanded.substr(1);
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= expanded.size()) {
    size_t end = expanded.find('/', start);
    if (end == std::string::npos) end = expanded.size();
    std::string part = expanded.substr(start, end - start);
    if (part == "..") {
      // A ".." removes the part before it, unless that is itself a kept "..". With nothing to
      // remove, a relative path keeps it ("../x" stays "../x") and an absolute one drops it
      // ("/../x" becomes "/x").
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (expanded[0] != '/') parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string joined = expanded.starts_with('/') ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) joined += (i ? "/" : "") + parts[i];
  return joined.empty() ? "." : joined;
}

ServerOptions ServerOptions::fromEnvironment() {
  ServerOptions options;
  std::string home = support::homeFolder();
  options.host = environment("VELMORA_SERVER_HOST").value_or("127.0.0.1");
  // Checked at start-up, like --port, so a bad value is never silently replaced.
  if (auto port = environment("VELMORA_SERVER_PORT")) {
    auto parsed = support::parseInt(*port);
    if (!parsed || *parsed < 1 || *parsed > 65535) {
      throw OptionsError("VELMORA_SERVER_PORT takes 1-65535, got \"" + *port + "\"");
    }
    options.port = *parsed;
  }
  options.velmora = environment("VELMORA_BIN").value_or(programFolder() + "/velmora");
  options.data = environment("VELMORA_SERVER_DATA").value_or(support::dataFolder() + "/velmora-server");
  options.web = environment("VELMORA_SERVER_WEB").value_or(programFolder() + "/web");
  options.token = environment("VELMORA_SERVER_TOKEN");
  options.models = environment("VELMORA_MODELS").value_or(home + "/Code/Models");
  options.latents = environment("VELMORA_SERVER_LATENTS").value_or(support::cacheFolder() + "/velmora/latents");
  // Only whether it is set to something counts: any non-empty value, even "0", turns the watch on,
  // and the number is not used.
  auto parent = environment("VELMORA_PARENT_PID");
  options.watchParent = parent && !parent->empty();
  return options;
}

// Has to be asked before parse(), which would take a lone --help for a flag and throw "--help
// needs a value". Only the first argument is looked at.
bool ServerOptions::wantsHelp(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "--help" || args[0] == "-h");
}

bool ServerOptions::wantsVersion(const std::vector<std::string>& args) {
  return !args.empty() && args[0] == "--version";
}

// The defaults shown here are literals, so a changed default in ServerOptions or fromEnvironment()
// has to be changed here too.
const char* ServerOptions::helpText() {
  return "usage: velmora-server [--host 127.0.0.1] [--port 8188] [--velmora <binary>] [--data <dir>]\n"
         "                      [--input <dir>] [--output <dir>] [--workflows <dir>] [--web <dir>] [--mem-floor-gb 8]\n"
         "                      [--worker-memory-gb N] [--unload-after-minutes 15] [--cancel-grace-seconds 60]\n"
         "                      [--storage int8|w8a8|resident] [--token T] [--models <dir>] [--latents <dir>]\n"
         "                      [--download-models corvane-h3,h3|off]\n"
         "\n"
         "folders: --data defaults to $VELMORA_SERVER_DATA, else $XDG_DATA_HOME/velmora-server,\n"
         "         else $HOME/.local/share/velmora-server;\n"
         "         --latents to $VELMORA_SERVER_LATENTS, else $XDG_CACHE_HOME/velmora/latents,\n"
         "         else $HOME/.cache/velmora/latents";
}

ServerOptions ServerOptions::parse(const std::vector<std::string>& args) {
  ServerOptions options = fromEnvironment();
  // Arguments are taken strictly in pairs: whatever follows a flag is its value, even when it
  // starts with "--".
  for (size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) throw OptionsError(args[i] + " needs a value");
    apply(options, args[i], args[i + 1]);
  }
  return options;
}

// An unset folder follows `data` at the time of the call, so "--data /srv" gives /srv/input
// wherever it stands on the command line.
std::string ServerOptions::inputFolder() const { return inputDir.value_or(data + "/input"); }
std::string ServerOptions::outputFolder() const { return outputDir.value_or(data + "/output"); }
std::string ServerOptions::workflowsFolder() const { return workflowsDir.value_or(data + "/workflows"); }
std::string ServerOptions::latentsFolder() const { return standardPath(latents); }

Runner::Config ServerOptions::runnerConfig() const {
  Runner::Config config;
  config.velmora = velmora;
  config.workerArgs = {"--floor-gb", std::to_string(memFloorGB)};
  if (workerMemoryGB) {
    config.workerArgs.push_back("--memory-gb");
    config.workerArgs.push_back(support::formatDouble(*workerMemoryGB));
  }
  // The three lists treat an absent --storage differently: extraArgs falls back to int8, while the
  // other two stay empty. With "resident", extraArgs and ideogramArgs carry it and qwenImageArgs
  // does not.
  config.extraArgs = {"--storage", storage.value_or("int8"), "--keep-raw", "off"};
  if (storage) config.ideogramArgs = {"--storage", *storage};
  if (storage && *storage != "resident") config.qwenImageArgs = {"--storage", *storage};
  config.memFloorGB = memFloorGB;
  config.cancelGrace = milliseconds(cancelGraceSeconds, 1000);
  config.unloadAfter = std::nullopt;
  if (unloadAfterMinutes > 0) config.unloadAfter = milliseconds(unloadAfterMinutes, 60000);
  config.latents = latentsFolder();
  config.watchParent = watchParent;
  return config;
}

std::optional<std::string> findFFmpeg() {
  std::vector<std::string> candidates;
  if (auto explicitPath = environment("VELMORA_FFMPEG")) candidates.push_back(*explicitPath);
  std::string path = environment("PATH").value_or("");
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // Empty PATH entries, as in "/a::/b", are skipped.
    if (end > start) candidates.push_back(path.substr(start, end - start) + "/ffmpeg");
    start = end + 1;
  }
  candidates.push_back("/opt/homebrew/bin/ffmpeg");
  candidates.push_back("/usr/local/bin/ffmpeg");
  for (const auto& candidate : candidates) {
    std::error_code error;
    // The file type is tested as well because a folder can also pass the X_OK test. An error such
    // as a missing file just moves on to the next candidate.
    if (!std::filesystem::is_regular_file(candidate, error) || ::access(candidate.c_str(), X_OK) != 0) continue;
    std::string folder = std::filesystem::path(candidate).parent_path().string();
    // With PATH "/usr/bin:/bin" and a hit in /opt/f, PATH becomes "/opt/f:/usr/bin:/bin". setenv()
    // must not run while another thread reads the environment.
    std::string newPath = path.empty() ? folder : folder + ":" + path;
    ::setenv("PATH", newPath.c_str(), 1);
    return candidate;
  }
  return std::nullopt;
}

}  // namespace server
