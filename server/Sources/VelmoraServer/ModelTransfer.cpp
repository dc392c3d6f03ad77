// The transfer of one model file: size probe on the hub, then hf or curl, then into place.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Support/NumberText.hpp"
#include "Support/Text.hpp"
#include "VelmoraServer/Downloads.hpp"

namespace server {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Thrown by remoteSize and caught in download, which returns the description as its error text.
struct Message {
  std::string description;
};

// A file that cannot be opened reads as empty text, so callers treat a missing token, header file
// or log like an empty one.
std::string readText(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream text;
  if (stream) text << stream.rdbuf();
  return text.str();
}

// Blank lines vanish, which also makes CRLF a single line end. The first element is therefore the
// first line with any text, which remoteSize takes as the status line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!line.empty()) out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

// The lines must already be lower case, and the name must be too, with its colon. The first match
// decides: "content-length: 42" gives 42, and a value that is no number gives none without looking
// further.
std::optional<int64_t> headerNumber(const std::vector<std::string>& lowered, std::string_view name) {
  for (const auto& line : lowered) {
    if (line.starts_with(name)) return support::parseInt(support::trimmed(std::string_view(line).substr(name.size())));
  }
  return std::nullopt;
}

int64_t sizeOf(const std::string& path) {
  std::error_code error;
  auto status = fs::status(path, error);
  if (error || status.type() != fs::file_type::regular) return 0;
  auto bytes = fs::file_size(path, error);
  return error ? 0 : static_cast<int64_t>(bytes);
}

// The last two non-empty lines, joined by a space. CR splits too, so a progress line redrawn in
// place counts as many short lines and only its latest states are kept.
std::string logTail(const std::string& path) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : readText(path)) {
    if (c == '\n' || c == '\r') {
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  if (pieces.empty()) return "";
  if (pieces.size() == 1) return pieces.back();
  return pieces[pieces.size() - 2] + " " + pieces.back();
}

// Decimal units: 1500000000 bytes give "1.5 GB".
std::string gigabytes(int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
  return text;
}

}  // namespace

// A non-empty HF_TOKEN wins, then the file named by HF_TOKEN_PATH, then the file "token" under
// HF_HOME or, without that, under the user's cache folder. An empty or unreadable token file means
// no token, and requests go out without one.
std::optional<std::string> Downloads::hfToken() {
  if (const char* token = std::getenv("HF_TOKEN"); token && *token) return std::string(token);
  std::string hub;
  if (const char* home = std::getenv("HF_HOME")) {
    hub = home;
  } else {
    const char* userHome = std::getenv("HOME");
    hub = std::string(userHome ? userHome : "") + "/.cache/huggingface";
  }
  const char* tokenPath = std::getenv("HF_TOKEN_PATH");
  std::string token = support::trimmed(readText(tokenPath ? std::string(tokenPath) : hub + "/token"));
  if (token.empty()) return std::nullopt;
  return token;
}

// Takes the first executable regular file named hf on PATH, skipping empty PATH entries, and falls
// back to curl. Setting the variable to "curl" skips the search; other values have no effect.
Downloads::Tool Downloads::downloader() {
  if (const char* choice = std::getenv("VELMORA_DOWNLOAD"); choice && std::string_view(choice) == "curl") {
    return {"curl", ""};
  }
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      std::string candidate = path.substr(start, end - start) + "/hf";
      std::error_code error;
      if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) return {"hf", candidate};
    }
    start = end + 1;
  }
  return {"curl", ""};
}

// One line of curl configuration, fed to "--config -" over standard input so that the token does
// not appear among the program's arguments. Backslash and quote are escaped because the value
// stands in quotes: a"b becomes a\"b.
std::string Downloads::curlConfig(const std::string& token) {
  std::string escaped;
  for (char c : token) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '"') escaped += "\\\"";
    else escaped += c;
  }
  return "header = \"Authorization: Bearer " + escaped + "\"\n";
}

// Runs one program with its output and errors going to logPath, and waits for it without blocking
// the event loop. The result is -1 when cancelled beforehand or not started, -2 when the log
// cannot be opened, kTimedOut when the deadline killed it, and otherwise the exit code or the
// number of the signal that ended it.
Task<int> Downloads::run(const std::string& program, const std::vector<std::string>& args,
                         const std::optional<std::string>& token, const std::string& logPath,
                         const std::optional<std::string>& input,
                         std::optional<std::chrono::steady_clock::duration> deadline) {
  if (cancelled_) co_return -1;
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (logFd < 0) {
    log("can't write " + logPath);
    co_return -2;
  }
  support::SpawnOptions options;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  if (token) options.setEnvironment["HF_TOKEN"] = *token;
  options.stdinMode = input ? support::StreamMode::pipe : support::StreamMode::null;
  options.stdoutMode = support::StreamMode::pipe;
  options.stderrMode = support::StreamMode::toStdout;
  // A group of its own: a cancel, or a probe past its deadline, ends everything it started.
  options.newProcessGroup = true;
  std::shared_ptr<support::Subprocess> child;
  try {
    child = std::make_shared<support::Subprocess>(support::Subprocess::spawn(options));
  } catch (const std::exception&) {
    ::close(logFd);
    co_return -1;
  }
  if (input) {
    size_t written = 0;
    while (written < input->size()) {
      ssize_t n = ::write(child->stdinFd(), input->data() + written, input->size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    // Closing the pipe gives the child its end of file; curl reads its whole configuration from
    // there before it starts the request.
    child->closeStdin();
  }
  process_ = child;
  auto executor = co_await asio::this_coro::executor;
  // Shared with the timer's handler, which may still run after this coroutine's frame is gone.
  auto timedOut = std::make_shared<bool>(false);
  asio::steady_timer limit(executor);
  if (deadline) {
    limit.expires_after(*deadline);
    limit.async_wait([child, timedOut](const boost::system::error_code& error) {
      // An error means the timer was cancelled because the child ended. A reaped child is left
      // alone too, since its process id may by then belong to another process.
      if (error || child->reaped()) return;
      *timedOut = true;
      child->signalGroup(SIGKILL);
    });
  }
  asio::posix::stream_descriptor output(executor, child->releaseStdout());
  std::vector<char> buffer(16384);
  // The pipe reports its end only when every process holding the write side has closed it, so
  // output from the child's own children is collected as well.
  for (;;) {
    auto [error, bytes] = co_await output.async_read_some(asio::buffer(buffer.data(), buffer.size()), asio::as_tuple(asio::use_awaitable));
    if (bytes > 0 && ::write(logFd, buffer.data(), bytes) < 0) {
    }
    if (error) break;
  }
  ::close(logFd);
  // Closed output does not prove that the child has exited, so its status is polled every 10 ms,
  // leaving the loop free between tries.
  asio::steady_timer timer(executor);
  for (;;) {
    if (auto status = child->tryWait()) {
      limit.cancel();
      if (*timedOut) co_return kTimedOut;
      co_return status->exited() ? status->code : status->signal;
    }
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Asks for the headers only and reads the file's size from them. Redirects are followed by hand,
// at most two and only 307 or 308 to a path on the same host; with another redirect the headers of
// that answer itself are used. Failures are thrown as Message.
Task<int64_t> Downloads::remoteSize(const ModelFile& file, const std::optional<std::string>& token) {
  std::vector<std::string> config;
  std::optional<std::string> input;
  if (token) {
    config = {"--config", "-"};
    input = curlConfig(*token);
  }
  std::string headers = path(".download-" + file.id + ".headers");
  std::string address = file.url(hubBase_ + "/");
  std::string prefix = file.repo + "/" + file.path + ": ";
  int redirects = 0;
  int status = 0;
  std::vector<std::string> headerLines;
  int code = 0;
  for (;;) {
    std::vector<std::string> args{"curl", "-sI", "-S", "--retry", "3", "--retry-delay", "2"};
    args.insert(args.end(), config.begin(), config.end());
    args.push_back(address);
    // The header file is also the run's log, so when no answer comes it holds curl's error line,
    // which the failure text below picks out.
    status = co_await run("/usr/bin/env", args, std::nullopt, headers, input, kProbeDeadline);
    headerLines = lines(readText(headers));
    code = 0;
    if (!headerLines.empty()) {
      std::istringstream fields(headerLines[0]);
      std::string first, second;
      // From "HTTP/2 200" this takes "200". A line whose second word is no number leaves the code
      // at 0, meaning no HTTP answer.
      fields >> first >> second;
      code = static_cast<int>(support::parseInt(second).value_or(0));
    }
    if (code != 307 && code != 308) break;
    std::optional<std::string> location;
    for (const auto& line : headerLines) {
      if (support::toLower(line).starts_with("location:")) {
        location = support::trimmed(std::string_view(line).substr(9));
        break;
      }
    }
    // A location with a host of its own is not followed: the address is built by putting hubBase_
    // in front of the path.
    if (!location || !location->starts_with("/")) break;
    log(file.dest + ": " + file.repo + " moved, following to " + *location);
    if (redirects == 2) break;
    ++redirects;
    address = hubBase_ + *location;
  }
  std::error_code ignored;
  fs::remove(headers, ignored);
  // Codes up to 399 pass, because a redirect that was not followed can still carry the size.
  if (code < 1 || code > 399 || status != 0) {
    std::string reason;
    if (code >= 1) {
      reason = "HTTP " + std::to_string(code);
      if (code == 401 || code == 403 || code == 404) reason += " (private repo? set HF_TOKEN)";
    } else if (status == -2) {
      reason = "can't write " + headers;
    } else if (status == kTimedOut) {
      reason = "no answer from " + support::urlHost(hubBase_) + " within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kProbeDeadline).count()) + " s";
    } else {
      // curl's own line ("curl: (7) Failed to connect to ..."), which it writes when no answer came.
      std::string said;
      for (const auto& line : headerLines) {
        if (line.starts_with("curl: ")) said = support::trimmed(line);
      }
      reason = "can't reach " + support::urlHost(hubBase_) + ": " +
               (said.empty() ? "curl exit " + std::to_string(status) : said);
    }
    throw Message{prefix + reason};
  }
  std::vector<std::string> lowered;
  for (const auto& line : headerLines) lowered.push_back(support::toLower(line));
  // On a redirect, content-length describes only the redirect's own body, so the linked size must
  // be tried first.
  auto size = headerNumber(lowered, "x-linked-size:");
  if (!size) size = headerNumber(lowered, "content-length:");
  if (!size) throw Message{prefix + "no size in the Hub's response"};
  co_return *size;
}

// Returns the error text, or none on success. None also comes back when the owner has gone away
// meanwhile, so it does not by itself prove that the file is in place. The order is probe,
// transfer, size check, then move.
Task<std::optional<std::string>> Downloads::download(const ModelFile& file) {
  // A copy of the shared flag, which stays readable after the object is destroyed. It is tested
  // after each long wait, before members such as states_ and cancelled_ are used again.
  auto alive = alive_;
  auto token = hfToken();
  std::string destination = path(file.dest);
  std::string folder = fs::path(destination).parent_path().string();
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) co_return "can't create " + folder + ": " + error.message();
  int64_t expected = 0;
  try {
    expected = co_await remoteSize(file, token);
  } catch (const Message& failure) {
    co_return failure.description;
  }
  if (!*alive) co_return std::nullopt;
  if (auto state = states_.find(file.id); state != states_.end()) state->second.expected = expected;
  if (cancelled_) co_return "cancelled";
  Tool tool = downloader();
  log(file.dest + ": downloading " + gigabytes(expected) + " from " + file.repo + " with " + tool.name);
  std::string logPath = path(".download-" + file.id + ".log");
  std::string work = path(".hf-download/" + file.id);
  std::string result;
  int status = 0;
  if (tool.name == "hf") {
    // hf recreates the repository's path below its local folder, so the file ends up under work at
    // file.path.
    result = work + "/" + file.path;
    std::vector<std::string> args{"download", file.repo, file.path, "--local-dir", work};
    status = co_await run(tool.path, args, token, logPath, std::nullopt);
  } else {
    result = destination + ".part";
    // "-C -" continues from the size of the .part file. A failed transfer leaves that file behind,
    // so the next attempt resumes instead of starting over.
    std::vector<std::string> args{"curl", "-fsSL", "--retry", "5", "--retry-delay", "5", "-C", "-", "-o", result};
    std::optional<std::string> input;
    if (token) {
      args.push_back("--config");
      args.push_back("-");
      input = curlConfig(*token);
    }
    args.push_back(file.url(hubBase_ + "/"));
    status = co_await run("/usr/bin/env", args, std::nullopt, logPath, input);
  }
  if (!*alive) co_return std::nullopt;
  if (cancelled_) co_return "cancelled";
  int64_t measured = sizeOf(result);
  // An exit status of 0 is not enough: the size must equal the probed one exactly. Otherwise the
  // text reads like "curl exit 0, 500 of 900 bytes", followed by the end of the log.
  if (status != 0 || measured != expected) {
    std::string message = tool.name + " exit " + std::to_string(status) + ", " + std::to_string(measured) + " of " +
                          std::to_string(expected) + " bytes";
    if (auto tail = logTail(logPath); !tail.empty()) message += ": " + tail;
    co_return message;
  }
  // symlink_status looks at the entry itself, so a dangling link is found too, and removing it
  // leaves its target alone. A directory in this place would make the rename fail.
  if (fs::exists(fs::symlink_status(destination, error))) {
    fs::remove_all(destination, error);
    if (error) co_return "can't move it into place: " + error.message();
  }
  // The rename puts the complete file in place in one step, so no partly written file appears
  // under the final name.
  fs::rename(result, destination, error);
  if (error) co_return "can't move it into place: " + error.message();
  // Only after the rename, since the hf result lies inside this folder. Errors no longer matter
  // here: the file is already in place.
  fs::remove_all(work, error);
  fs::remove(logPath, error);
  co_return std::nullopt;
}

}  // namespace server
