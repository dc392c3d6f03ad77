/*
 * Walks a fixed list of model files, asks the hub for each one's size with a header request, and
 * hands the transfer itself to an external hf or curl process. The command's run settles the
 * options, token and tool once, then for each entry weighs the local size against remoteSize
 * before download fetches to a side path and renames the result into place. A failed transfer is
 * noted and the walk goes on, while a failed size request throws and ends it. Waits on a child
 * process watch the shared cancel flag and turn a cancel into Cancelled.
 */
#include "velmora/H3/H3Download.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "Support/AtomicFile.hpp"
#include "Support/NumberText.hpp"
#include "Support/Subprocess.hpp"
#include "Support/Text.hpp"
#include "Support/Utf8Text.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/Paths.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::H3Download {
namespace fs = std::filesystem;

namespace {

// Decimal gigabytes with one digit: 2340000000 bytes reads "2.3 GB".
std::string gigabytes(int64_t bytes) {
  return support::formatFixed(static_cast<double>(bytes) / 1e9, 1) + " GB";
}

// Tells unset (none) from set but empty (an empty string), so a caller that wants to treat the two
// alike has to test for it, as hfToken does with HF_TOKEN.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// The size of the file a path leads to, links followed; none for anything but a readable file.
std::optional<int64_t> fileSize(const std::string& path) {
  std::error_code error;
  // The error_code overloads turn a missing path, a folder or a dangling link into none instead of
  // an exception.
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  auto bytes = fs::file_size(path, error);
  if (error) return std::nullopt;
  return static_cast<int64_t>(bytes);
}

// Every CR, LF, VT or FF ends a line and empty pieces are dropped, so a CRLF pair makes no blank
// entry and the blank line closing the headers vanishes. Lines are lower-cased because header
// names may arrive in any case: "Content-Length: 5" becomes "content-length: 5".
std::vector<std::string> headerLines(const std::string& output) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : output) {
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!line.empty()) lines.push_back(support::toLower(line));
      line.clear();
    } else {
      line += c;
    }
  }
  // Output that stops without a line break still yields its last line.
  if (!line.empty()) lines.push_back(support::toLower(line));
  return lines;
}

// The second field of the first line: "http/1.1 404 not found" gives 404. No lines, or a second
// field that is not a number, gives 0, which remoteSize does not count as an HTTP error, so such
// an answer is refused only if it carries no size either.
int64_t statusCode(const std::vector<std::string>& lines) {
  if (lines.empty()) return 0;
  std::istringstream fields(lines.front());
  std::string protocol, code;
  fields >> protocol >> code;
  return support::parseInt(code).value_or(0);
}

// The first line with the prefix decides: its value, or nothing when that is not a number.
std::optional<int64_t> headerSize(const std::vector<std::string>& lines, std::string_view prefix) {
  // The prefix must be lower case and include the colon, since it is matched against headerLines'
  // output: "x-linked-size:" on "x-linked-size: 5000" leaves " 5000", trimmed and read as 5000.
  for (const auto& line : lines) {
    if (!line.starts_with(prefix)) continue;
    std::string_view value = std::string_view(line).substr(prefix.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return support::parseInt(value);
  }
  return std::nullopt;
}

// The exit status of a download's helper (the signal number when a signal ended it); a cancel
// kills its group and throws Cancelled.
int32_t exitCode(support::Subprocess& child) {
  const auto status = child.waitOrKill(core::Cancellation::isCancelled);
  if (!status) throw core::Cancellation::Cancelled();
  // Exit codes and signal numbers share one range, so 9 may mean either; callers rely only on 0
  // meaning success.
  return status->exited() ? status->code : status->signal;
}

// hubBase must end with a slash, as none is added before the repository.
std::string address(const File& file, std::string_view hubBase) {
  return std::string(hubBase) + file.repo + "/resolve/main/" + file.remote;
}

// Makes curl read further options from its standard input. The same token must then go to curl(),
// which opens and fills that input only when it is given one; with no token no option is added and
// the input is the null device.
void withToken(std::vector<std::string>& args, const std::optional<std::string>& token) {
  if (!token) return;
  args.push_back("--config");
  args.push_back("-");
}

struct Settings {
  std::string models;
  bool dryRun = false;
  bool verify = false;
};

// Flags may come in any order, and a repeated --models keeps the last value. Anything unrecognised
// is refused with the usage line before any network or disk work.
Settings parse(const std::vector<std::string>& args) {
  Settings settings;
  std::optional<std::string> models;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--models") {
      if (i + 1 == args.size()) throw SmokeError("--models needs a directory");
      // Steps over the value so that the loop does not read it as a flag.
      models = args[++i];
    } else if (args[i] == "--dry-run") {
      settings.dryRun = true;
    } else if (args[i] == "--verify") {
      settings.verify = true;
    } else {
      throw SmokeError(usage);
    }
  }
  // The default root is asked for only when no --models was given.
  settings.models = models ? *models : Paths::models();
  return settings;
}

struct Tool {
  std::optional<std::string> hf;  // none for curl
};

// Only the exact value "curl" forces curl; any other value is ignored. Without an hf on PATH the
// result is empty too, which also means curl.
Tool chooseTool() {
  if (environment("VELMORA_DOWNLOAD") == std::optional<std::string>("curl")) return {};
  return {which("hf")};
}

// One entry's download and move into place; false when it failed (its line printed).
bool download(const File& file, const Settings& settings, const Tool& tool, int64_t expected,
              const std::optional<std::string>& token, std::string_view hubBase) {
  const std::string final = settings.models + "/" + file.local;
  // Needed for both tools: the rename wants the destination folder, and curl's -o does not create
  // folders. Folders that exist already are no error.
  fs::create_directories(fs::path(final).parent_path());
  std::string result;
  int32_t status = 0;
  if (tool.hf) {
    // Keeping the staging folder under the models root normally keeps the rename below on one file
    // system, where it is a plain move. The repository in the path keeps equal file names of two
    // repositories apart.
    const std::string staging = settings.models + "/.hf-download/" + file.repo;
    result = staging + "/" + file.remote;
    status = run(*tool.hf, {"download", file.repo, file.remote, "--local-dir", staging});
  } else {
    // The partial file sits beside its destination and is left there on failure; -C - makes the
    // next attempt continue from its current length. With -f an HTTP error page is not written as
    // if it were the model, and -L follows the hub's redirect to the storage that holds the bytes.
    result = final + ".part";
    std::vector<std::string> args{"-fL", "--retry", "5", "--retry-delay", "5", "--progress-bar",
                                  "-C", "-", "-o", result};
    withToken(args, token);
    args.push_back(address(file, hubBase));
    // Output is not captured, so the progress bar reaches the terminal and no deadline applies.
    status = curl(args, false, token).status;
  }
  // A result that was never created counts as 0 bytes in the test and in the failure line.
  const int64_t measured = fileSize(result).value_or(0);
  // Both must hold: a tool that exits 0 but leaves a short file has still failed, and the
  // destination is not touched.
  if (status == 0 && measured == expected) {
    // symlink_status looks at the link itself, so even a dangling link is found. Removing it
    // deletes the link and leaves its target alone; the new file then takes the link's place.
    if (fs::exists(fs::symlink_status(final))) fs::remove(final);
    fs::rename(result, final);
    return true;
  }
  say("  FAILED " + file.local + ": " + (tool.hf ? "hf" : "curl") + " exit " + std::to_string(status) + ", " +
      std::to_string(measured) + " of " + std::to_string(expected) + " bytes (rerun to resume)");
  return false;
}

}  // namespace

// Shown both when parse refuses an argument and at the head of the command's help.
const char* const usage = "usage: velmora h3 download-models [--models <dir>] [--dry-run] [--verify]";

// Built on the first call and shared afterwards. The local path repeats the remote one except for
// the first entry, which lies at the top of its repository and goes into a subfolder.
const std::vector<File>& files() {
  static const std::vector<File> list{
      {"halvenorg/corvane", "corvane_00001-int8-convrot.safetensors",
       "diffusion_models/h3/corvane_00001-int8-convrot.safetensors"},
      {"Comfy-Org/MiniMax-H3", "text_encoders/qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors",
       "text_encoders/qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors"},
      {"Comfy-Org/MiniMax-H3", "vae/minimax_h3_video_vae_fp16.safetensors",
       "vae/minimax_h3_video_vae_fp16.safetensors"},
      {"Comfy-Org/MiniMax-H3", "vae/minimax_h3_audio_vae_fp32.safetensors",
       "vae/minimax_h3_audio_vae_fp32.safetensors"},
      {"halvenorg/trevik-models-base", "latent_upscale_models/h3_upscaler_lms_v0.1.safetensors",
       "latent_upscale_models/h3_upscaler_lms_v0.1.safetensors"},
      {"halvenorg/trevik-models-h3", "vae_approx/taeh3.safetensors", "vae_approx/taeh3.safetensors"},
  };
  return list;
}

// A non-empty HF_TOKEN is returned exactly as set, while text from a file is trimmed. Trouble with
// the file means no token rather than an error, because public repositories can be fetched without
// one.
std::optional<std::string> hfToken() {
  if (auto token = environment("HF_TOKEN"); token && !token->empty()) return token;
  std::string path;
  if (auto tokenPath = environment("HF_TOKEN_PATH")) {
    path = *tokenPath;
  } else {
    auto home = environment("HF_HOME");
    path = (home ? *home : Paths::home() + "/.cache/huggingface") + "/token";
  }
  std::string text;
  std::error_code error;
  // A folder is ruled out before the read, and a path that cannot be examined falls through to the
  // read, whose failure is caught.
  if (fs::is_directory(path, error)) return std::nullopt;
  try {
    text = support::readFile(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!support::isValidUtf8(text)) return std::nullopt;
  return support::trimmedUnicode(text);
}

// Walks PATH by its colons and skips empty parts. For "/a::/b" start goes 0, 3, 4: /a is tried,
// the empty part at 3 is passed over, /b is tried, and start 7 lies past the length 6 and ends the
// loop.
std::optional<std::string> which(const std::string& name) {
  const std::string path = environment("PATH").value_or("");
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      std::string candidate = path.substr(start, end - start) + "/" + name;
      std::error_code error;
      // The regular file test comes first because folders usually pass the X_OK check as well.
      if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Inside a quoted value of a curl config, a backslash or a double quote must be escaped, or the
// value would end early or change: the token a"b is written as a\"b. The closing newline ends the
// option line.
std::string authorizationConfig(const std::string& token) {
  std::string escaped;
  for (char c : token) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return "header = \"Authorization: Bearer " + escaped + "\"\n";
}

// Two ways to run curl. A captured run goes through runProcess, which is handed the config text,
// the deadline and the cancel check. An uncaptured one is a download of unknown length, so it has
// no deadline, and the config is written to its input by hand before the wait.
CurlResult curl(const std::vector<std::string>& args, bool captureOutput, const std::optional<std::string>& token) {
  support::SpawnOptions options;
  options.argv = {"/usr/bin/env", "curl"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdinMode = token ? support::StreamMode::pipe : support::StreamMode::null;
  options.stdoutMode = captureOutput ? support::StreamMode::pipe : support::StreamMode::inherit;
  options.killWithParent = true;
  const std::string config = token ? authorizationConfig(*token) : std::string();
  CurlResult result;
  // Pending lines must go out first, or they could appear after what the child writes to the same
  // terminal.
  std::fflush(stdout);
  if (captureOutput) {
    // A header request is bounded work: it has a deadline, and a cancel ends it.
    support::RunResult run;
    try {
      run = support::runProcess(options, config, kProbeDeadline, core::Cancellation::isCancelled);
    } catch (const support::SpawnError& error) {
      throw SmokeError(std::string("curl not found: ") + error.what());
    }
    if (run.cancelled) throw core::Cancellation::Cancelled();
    result.output = support::repairUtf8(run.out);
    // With -sS curl's standard error holds only its reason for a failure, which the caller reports.
    result.errors = support::repairUtf8(run.err);
    // The timeout is tested first, since the way a killed curl ended says nothing useful.
    // kTimedOut is negative and so cannot be confused with an exit code or a signal number.
    result.status = run.timedOut ? kTimedOut : run.status.exited() ? run.status.code : run.status.signal;
    return result;
  }
  options.newProcessGroup = true;
  support::Subprocess child;
  try {
    child = support::Subprocess::spawn(options);
  } catch (const support::SpawnError& error) {
    throw SmokeError(std::string("curl not found: ") + error.what());
  }
  if (token) {
    // A curl that exits before reading its options must not end this program.
    static std::once_flag ignorePipe;
    // Changes the signal for the whole process and leaves it so; once is enough. A write to a
    // closed pipe then returns an error, which ends the loop below.
    std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });
    size_t written = 0;
    // A write may take only part of the text or be interrupted, so it goes on from what was
    // accepted. Any other error stops the writing quietly: curl's exit status tells the outcome.
    while (written < config.size()) {
      ssize_t n = ::write(child.stdinFd(), config.data() + written, config.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    // curl reads its config up to end of file, so leaving the pipe open would keep it waiting and
    // exitCode would not return.
    child.closeStdin();
  }
  result.status = exitCode(child);
  return result;
}

// Sends a header-only request without -L, so the answer examined is the hub's own, even when it is
// a redirect. Without -f an HTTP error still exits 0, which is why the transport status and the
// HTTP code are checked separately. Throws SmokeError on failure, so a returned size always came
// from a header.
int64_t remoteSize(const File& file, const std::optional<std::string>& token, std::string_view hubBase) {
  std::vector<std::string> args{"-sI", "-S", "--retry", "3", "--retry-delay", "2"};
  withToken(args, token);
  args.push_back(address(file, hubBase));
  const CurlResult probe = curl(args, true, token);
  const auto lines = headerLines(probe.output);
  const int64_t code = statusCode(lines);
  const std::string name = file.repo + "/" + file.remote;
  // Must precede the general test, because kTimedOut is non-zero too and would be reported as a
  // connection failure.
  if (probe.status == kTimedOut)
    throw SmokeError(name + ": no answer from " + support::urlHost(hubBase) + " within " +
                     std::to_string(kProbeDeadline.count()) + " s");
  if (probe.status != 0) {
    // No answer at all: what curl says of the connection, not a status it never got.
    const std::string said = support::trimmed(probe.errors);
    throw SmokeError(name + ": cannot reach " + support::urlHost(hubBase) + ": " +
                     (said.empty() ? "curl exit " + std::to_string(probe.status) : said));
  }
  // Redirects pass, as they are the usual answer for large files.
  if (code > 399) {
    std::string message = name + ": HTTP " + std::to_string(code);
    if (code == 401 || code == 403 || code == 404) {
      message += " (private repo? set HF_TOKEN or run `hf auth login`)";
    }
    throw SmokeError(message);
  }
  // The order matters: on a redirect, content-length measures the redirect's own body. With
  // x-linked-size 5000 and content-length 1200 the result is 5000. A value that is not a number
  // falls through to the next header.
  if (auto size = headerSize(lines, "x-linked-size:")) return *size;
  if (auto size = headerSize(lines, "content-length:")) return *size;
  throw SmokeError(name + ": no size in the response headers");
}

int32_t run(const std::string& program, const std::vector<std::string>& args) {
  support::SpawnOptions options;
  options.argv = {program};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // Its own group, which a cancel kills; it reads nothing, so it never stops for the terminal.
  options.stdinMode = support::StreamMode::null;
  options.newProcessGroup = true;
  options.killWithParent = true;
  std::fflush(stdout);
  // A failed start leaves as the spawn's own exception, unlike in curl(), which rewords it as a
  // SmokeError.
  auto child = support::Subprocess::spawn(options);
  return exitCode(child);
}

void run(const std::vector<std::string>& args, std::string_view hubBase) {
  const Settings settings = parse(args);
  const auto token = hfToken();
  const Tool tool = chooseTool();
  say("models directory: " + settings.models + (token ? "" : " (no Hugging Face token: private repos will fail)"));
  say("downloading with " + (tool.hf ? "hf (" + *tool.hf + ")" : std::string("curl")));
  std::vector<std::string> failed;
  for (const File& file : files()) {
    const auto have = fileSize(settings.models + "/" + file.local);
    // Without --verify, presence alone settles the matter, so a complete folder needs no network
    // at all.
    if (have && !settings.verify) {
      say("  have " + file.local + " (" + gigabytes(*have) + ")");
      continue;
    }
    const int64_t expected = remoteSize(file, token, hubBase);
    const std::string described = file.local + " (" + gigabytes(expected) + ")";
    // An absent file never equals a size, so it goes on to the download; a present one gets past
    // this point only when its size differs.
    if (have == expected) {
      say("  have " + described + ", size matches the Hub");
      continue;
    }
    if (settings.dryRun) {
      say("  would download " + described + " from " + file.repo +
          (have ? ", replacing a " + std::to_string(*have) + "-byte file" : ""));
      continue;
    }
    say("  downloading " + described + " from " + file.repo);
    // A failure is collected rather than thrown, so that the remaining files still get their turn.
    if (!download(file, settings, tool, expected, token, hubBase)) failed.push_back(file.local);
  }
  if (!failed.empty()) {
    std::string joined;
    for (const auto& local : failed) joined += (joined.empty() ? "" : ", ") + local;
    throw SmokeError(std::to_string(failed.size()) + " download(s) failed: " + joined);
  }
  std::error_code ignored;
  // Reached only when nothing failed, so after a failure hf's staged files stay for the next run.
  // Failing to clear the folder does not fail the command.
  fs::remove_all(settings.models + "/.hf-download", ignored);
  if (!settings.dryRun) say("all models in place");
}

}  // namespace velmora::H3Download

namespace velmora {

void runH3Download(const CommandArgs& args) { H3Download::run(args); }

const CommandHelp& h3DownloadHelp() {
  static const CommandHelp help{
      H3Download::usage,
      {
          {"--models", "<dir>", "the models root to fill; default $VELMORA_MODELS, else $HOME/Code/Models. It "
                                "fetches the H3 video render's six default files from Hugging Face with hf "
                                "(when on PATH) or curl (VELMORA_DOWNLOAD=curl), skipping those already there: "
                                "see the README's Models section"},
          {"--dry-run", "", "say what would be downloaded, download nothing"},
          {"--verify", "", "compare present files with the Hub's sizes and fetch again those that differ"},
      }};
  return help;
}

}  // namespace velmora
