#include "Support/AtomicFile.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace support {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(error));
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  const auto temp = temporaryBeside(path);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot create", temp, errno);
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      fail("cannot write", temp, error);
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  // The mode is set explicitly: the umask must not widen or narrow what the caller asked for.
  ::fchmod(fd, mode);
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    fail("cannot write", temp, error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    fail("cannot rename into", path, error);
  }
}

std::filesystem::path temporaryBeside(const std::filesystem::path& output) {
  static std::atomic<int64_t> serial{0};
  const std::string name = "." + output.filename().string() + "." + std::to_string(::getpid()) + "-" +
                           std::to_string(++serial) + output.extension().string();
  return output.parent_path() / name;
}

namespace {

// The process id of a temporary's name, when the name is one temporaryBeside gives.
std::optional<pid_t> temporaryOwner(const std::string& name) {
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  // ".<output>.<pid>-<n><ext>": the output's own extension ends the name.
  for (size_t dot = name.find('.', 1); dot != std::string::npos; dot = name.find('.', dot + 1)) {
    const std::string output = name.substr(1, dot - 1);
    const std::string ext = std::filesystem::path(output).extension().string();
    if (output.empty() || !name.ends_with(ext)) continue;
    const std::string middle = name.substr(dot + 1, name.size() - dot - 1 - ext.size());
    const size_t dash = middle.find('-');
    const auto digits = [](std::string_view t) {
      return !t.empty() && t.size() <= 9 && t.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (dash == std::string::npos || !digits(std::string_view(middle).substr(0, dash)) ||
        !digits(std::string_view(middle).substr(dash + 1)))
      continue;
    return static_cast<pid_t>(std::stol(middle.substr(0, dash)));
  }
  return std::nullopt;
}

}  // namespace

void removeStaleTemporaries(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder.empty() ? "." : folder, error), end;
  for (; !error && it != end; it.increment(error)) {
    const auto owner = temporaryOwner(it->path().filename().string());
    if (!owner || *owner <= 0 || *owner == ::getpid()) continue;
    // Only a process that is gone: one that runs (or belongs to another user) may still write.
    if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    if (it->is_regular_file(ignored)) std::filesystem::remove(it->path(), ignored);
  }
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read", path, errno ? errno : ENOENT);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace support
