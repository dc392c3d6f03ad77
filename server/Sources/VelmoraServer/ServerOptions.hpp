#pragma once
// The job server's settings: environment defaults, then the command line, read once at start.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ServerCore/Folders.hpp"
#include "VelmoraServer/Runner.hpp"

namespace server {

// A command-line error; the message is written as it is.
struct OptionsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  int64_t port = 8188;
  std::string velmora;
  std::string data;
  std::optional<std::string> inputDir;
  std::optional<std::string> outputDir;
  std::optional<std::string> workflowsDir;
  std::string web;
  int64_t memFloorGB = 8;
  std::optional<double> workerMemoryGB;
  double unloadAfterMinutes = 15;
  double cancelGraceSeconds = 60;
  std::optional<std::string> storage;
  std::optional<std::string> token;
  std::string models;
  std::string downloadModels = "off";
  std::string latents;
  bool watchParent = false;

  // Defaults from the environment.
  static ServerOptions fromEnvironment();
  // Defaults, then `args` (without the program name). Throws OptionsError.
  static ServerOptions parse(const std::vector<std::string>& args);
  static bool wantsHelp(const std::vector<std::string>& args);
  // "--version" as the first argument.
  static bool wantsVersion(const std::vector<std::string>& args);
  static const char* helpText();

  std::string inputFolder() const;
  std::string outputFolder() const;
  std::string workflowsFolder() const;
  bool hasToken() const { return token && !token->empty(); }
  // The latents folder with "~" expanded, "." and empty parts dropped and ".." resolved.
  std::string latentsFolder() const;
  Runner::Config runnerConfig() const;
};

// The first executable ffmpeg of VELMORA_FFMPEG, PATH and the two usual folders; its folder is
// put first on PATH so every child finds the same one. None changes nothing.
std::optional<std::string> findFFmpeg();
// "~" expansion and lexical clean-up of an absolute or relative path.
std::string standardPath(const std::string& path);

}  // namespace server
