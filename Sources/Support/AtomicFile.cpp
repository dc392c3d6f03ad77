/*
 * Replaces files so that a reader of the target finds either the old content or the complete new
 * one. AtomicFile creates a temporary beside the target, write fills it, and commit syncs, closes,
 * checks and renames it; leaving before the rename deletes it. The helpers wrap that sequence for
 * whole strings and file copies, test a folder by creating a probe, and clear temporaries left by
 * processes that have ended.
 */
#include "Support/AtomicFile.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "Support/HexText.hpp"

namespace support {
namespace {

// O_EXCL makes the open fail if the name exists, so a temporary never overwrites another file.
constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

std::string reason(int error) { return std::strerror(error); }

// 16 hexadecimal digits no other run can guess.
std::string randomSuffix() {
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // When getrandom fails or returns too little, the clock is mixed with a counter so that two
    // calls within one tick still differ.
    static std::atomic<uint64_t> serial{0};
    const uint64_t mixed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                           (++serial * 0x9E3779B97F4A7C15ull);
    std::memcpy(bytes, &mixed, sizeof bytes);
  }
  return hexText(bytes, sizeof bytes);
}

}  // namespace

WriteError::WriteError(const std::filesystem::path& path, int code)
    : std::runtime_error("cannot write " + path.string() + ": " + reason(code)), error(code) {}

// temporaryBeside reads target_, so target_ must be initialised before temporary_. A temporary
// passed in must be on the target's filesystem, since rename cannot cross filesystems.
AtomicFile::AtomicFile(std::filesystem::path target, mode_t mode, std::optional<std::filesystem::path> temporary)
    : target_(std::move(target)), temporary_(temporary ? std::move(*temporary) : temporaryBeside(target_)) {
  removeStaleTemporaries(target_.parent_path());
  fd_ = ::open(temporary_.c_str(), kCreate, mode);
  if (fd_ < 0) throw WriteError(target_, errno);
  struct stat st {};
  // The mode is set explicitly: the umask must not widen or narrow what the caller asked for.
  if (::fstat(fd_, &st) != 0 || ::fchmod(fd_, mode) != 0) fail(errno);
  // Device and inode identify the created file, so commit can tell whether the temporary's name
  // still leads to it.
  device_ = st.st_dev;
  inode_ = st.st_ino;
}

AtomicFile::~AtomicFile() { abandon(); }

void AtomicFile::fail(int error) {
  // The constructor also fails through here, and its destructor would not run then, so the cleanup
  // is explicit. The error is passed by value because these calls may change errno.
  abandon();
  throw WriteError(target_, error);
}

void AtomicFile::write(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  // write may accept fewer bytes than asked, so the loop advances by what was taken; an
  // interrupted call is repeated.
  while (size > 0) {
    const ssize_t written = ::write(fd_, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    bytes += written;
    size -= static_cast<size_t>(written);
  }
}

void AtomicFile::commit(const std::function<void()>& beforeRename) {
  // Syncing before the rename keeps the new name from reaching the disk ahead of its content.
  if (::fsync(fd_) != 0) fail(errno);
  // fd_ is cleared before closing so that abandon does not close the same descriptor again if
  // close reports an error.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) fail(errno);
  if (beforeRename) {
    try {
      // The hook runs when the data is complete but the target is still untouched; an exception
      // from it cancels the replacement.
      beforeRename();
    } catch (...) {
      abandon();
      throw;
    }
  }
  struct stat st {};
  // lstat does not follow links, so a symlink at the temporary's path fails the regular-file test.
  if (::lstat(temporary_.c_str(), &st) != 0) fail(errno);
  if (!S_ISREG(st.st_mode) || st.st_dev != device_ || st.st_ino != inode_) {
    abandon();
    throw WriteError("cannot write " + target_.string() + ": its temporary " + temporary_.string() +
                         " was replaced by another file",
                     EEXIST);
  }
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) fail(errno);
  // An empty path tells abandon, and so the destructor, that nothing is left to delete.
  temporary_.clear();
}

void AtomicFile::abandon() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                         const std::function<void()>& beforeRename) {
  AtomicFile file(path, mode);
  file.write(bytes);
  file.commit(beforeRename);
}

void copyFileAtomically(const std::filesystem::path& from, const std::filesystem::path& to,
                        const std::function<void()>& beforeRename) {
  // Opened before the AtomicFile exists, so an unreadable source creates no temporary. A later
  // read error unwinds through the AtomicFile, which removes it.
  const int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) throw std::runtime_error("cannot read " + from.string() + ": " + reason(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{source};
  AtomicFile file(to);
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(source, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot read " + from.string() + ": " + reason(errno));
    }
    file.write(buffer, static_cast<size_t>(n));
  }
  file.commit(beforeRename);
}

void checkWritable(const std::filesystem::path& folder) {
  std::filesystem::path existing = folder.empty() ? std::filesystem::path(".") : folder;
  const auto refuse = [&](int code) {
    throw WriteError("cannot write into " + folder.string() + ": " + reason(code), code);
  };
  std::error_code error;
  std::filesystem::file_status found;
  // Climbs to the nearest existing ancestor: for out/a/b with only out present, the probe goes
  // into out. A relative path that runs out of parents ends at the current folder.
  while (true) {
    found = std::filesystem::status(existing, error);
    if (found.type() != std::filesystem::file_type::not_found || !existing.has_relative_path() || existing == ".")
      break;
    existing = existing.parent_path().empty() ? std::filesystem::path(".") : existing.parent_path();
  }
  if (error && found.type() != std::filesystem::file_type::not_found) refuse(error.value());
  if (!std::filesystem::is_directory(found)) refuse(ENOTDIR);
  const auto probe = temporaryBeside(existing / "write-check");
  const int fd = ::open(probe.c_str(), kCreate, 0600);
  if (fd < 0) refuse(errno);
  ::close(fd);
  ::unlink(probe.c_str());
}

std::filesystem::path temporaryBeside(const std::filesystem::path& output) {
  // For a/b.png and process 123 this gives a/.b.png.123-<16 digits>.png. Sharing the output's
  // folder keeps the later rename on one filesystem.
  const std::string name = "." + output.filename().string() + "." + std::to_string(::getpid()) + "-" +
                           randomSuffix() + output.extension().string();
  return output.parent_path() / name;
}

namespace {

bool digitsOf(std::string_view text, std::string_view alphabet, size_t most) {
  // The caller's limit of 9 digits for a process id keeps the value within a 32-bit integer.
  return !text.empty() && text.size() <= most && text.find_first_not_of(alphabet) == std::string_view::npos;
}

// The process id of a temporary's name, when the name is one temporaryBeside gives.
std::optional<pid_t> temporaryOwner(const std::string& name) {
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  // ".<output>.<pid>-<suffix><ext>": the output's own extension ends the name.
  for (size_t dot = name.find('.', 1); dot != std::string::npos; dot = name.find('.', dot + 1)) {
    // The output name may contain dots, so each dot is tried as the one before the process id. In
    // .b.png.123-0af.png the first try yields "png.123", which is not all digits; the second takes
    // output b.png and finds 123.
    const std::string output = name.substr(1, dot - 1);
    const std::string ext = std::filesystem::path(output).extension().string();
    if (output.empty() || !name.ends_with(ext) || name.size() < dot + 1 + ext.size()) continue;
    const std::string_view middle = std::string_view(name).substr(dot + 1, name.size() - dot - 1 - ext.size());
    const size_t dash = middle.find('-');
    if (dash == std::string_view::npos || !digitsOf(middle.substr(0, dash), "0123456789", 9) ||
        !digitsOf(middle.substr(dash + 1), "0123456789abcdef", 16))
      continue;
    return static_cast<pid_t>(std::stol(std::string(middle.substr(0, dash))));
  }
  return std::nullopt;
}

}  // namespace

void removeStaleTemporaries(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder.empty() ? "." : folder, error), end;
  for (; !error && it != end; it.increment(error)) {
    const auto owner = temporaryOwner(it->path().filename().string());
    // Id 0 would make kill address the caller's process group. This process's own temporaries are
    // skipped because another AtomicFile may still be writing one.
    if (!owner || *owner <= 0 || *owner == ::getpid()) continue;
    // Only a process that is gone: one that runs (or belongs to another user) may still write.
    if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    // Cleanup is best effort: errors are ignored, and links or folders with a matching name are
    // left alone.
    if (it->symlink_status(ignored).type() == std::filesystem::file_type::regular) {
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string() + ": " + reason(errno ? errno : ENOENT));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace support
