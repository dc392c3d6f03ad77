#pragma once
// "h3 download-models": fetches the H3 video render's six default model files from the model
// hub into the models root with `hf` (when on PATH) or curl, skipping files already there, and
// moves each into place only once its size equals the size the hub reports.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::H3Download {

// The public hub; every address is this, the repository, "/resolve/main/" and the file.
inline constexpr std::string_view kHubBase = "https://huggingface.co/";

struct File {
  std::string repo;    // owner/name on the hub
  std::string remote;  // path inside the repository
  std::string local;   // path under the models root
};

// In download order: DiT, text encoder, video VAE, audio VAE, latent upscaler, preview decoder.
const std::vector<File>& files();

extern const char* const usage;

// HF_TOKEN when non-empty, else the trimmed token file (HF_TOKEN_PATH, else $HF_HOME/token,
// else ~/.cache/huggingface/token); none when that file cannot be read.
std::optional<std::string> hfToken();
// The first executable file `name` in the folders of PATH.
std::optional<std::string> which(const std::string& name);

// How long a header request may take; past it curl is killed and its status is kTimedOut.
inline constexpr std::chrono::seconds kProbeDeadline{120};
inline constexpr int32_t kTimedOut = -1;

struct CurlResult {
  int32_t status = 0;
  std::string output;  // standard output when captured, else empty
  std::string errors;  // standard error when captured (curl's own message), else empty
};
// Runs curl through /usr/bin/env in a process group of its own, which a cancel kills (then
// Cancelled). With a token, curl reads its Authorization header from its standard input (never
// from the command line). A captured run is a header request, held to kProbeDeadline.
CurlResult curl(const std::vector<std::string>& args, bool captureOutput,
                const std::optional<std::string>& token = std::nullopt);
// The curl option lines that send the token: one header line, quoted and escaped.
std::string authorizationConfig(const std::string& token);
// The file's size from the hub's response headers (x-linked-size, else content-length). A hub
// that does not answer fails naming its host and curl's own message.
int64_t remoteSize(const File& file, const std::optional<std::string>& token,
                   std::string_view hubBase = kHubBase);
// Runs a program with the inherited environment, output and error, in a process group of its
// own; its exit status (the signal number when a signal ended it). Throws when it cannot be
// started, and Cancelled (its group killed) on a cancel.
int32_t run(const std::string& program, const std::vector<std::string>& args);
// The command, over the arguments after its words.
void run(const std::vector<std::string>& args, std::string_view hubBase = kHubBase);

}  // namespace velmora::H3Download
