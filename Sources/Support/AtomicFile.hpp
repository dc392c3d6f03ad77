#pragma once
// Files written whole or not at all. A temporary file is made beside the target under a name no
// other writer can take, ".<name>.<pid>-<16 random hex digits><extension>", opened with O_EXCL
// and O_NOFOLLOW so that a file or link planted there is refused, never written through; every
// write, the fsync and the close are checked; then it is renamed onto the target. A failure
// removes the temporary and leaves whatever stood at the target whole. The names tell the
// leftovers of a process that died mid-write from a file another process is still writing: every
// writer removes the former from its folder first.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace support {

// "cannot write <path>: <the system's reason>".
struct WriteError : std::runtime_error {
  WriteError(const std::filesystem::path& path, int code);
  WriteError(const std::string& message, int code) : std::runtime_error(message), error(code) {}
  int error = 0;  // errno
};

class AtomicFile {
 public:
  // Creates the temporary (`temporary` names it instead of a fresh name); throws WriteError
  // naming the target.
  explicit AtomicFile(std::filesystem::path target, mode_t mode = 0644,
                      std::optional<std::filesystem::path> temporary = std::nullopt);
  ~AtomicFile();  // an uncommitted temporary is removed
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // All of the bytes, or WriteError naming the target (the temporary is then removed).
  void write(const void* data, size_t size);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
  // Makes the bytes durable and closes the file, runs `beforeRename` (a cancel check: when it
  // throws, the temporary goes and the earlier file stays), then renames the temporary onto the
  // target. Writers that let another program fill the temporary (ffmpeg) commit it the same way:
  // the rename is refused when the name no longer holds the file this writer created.
  void commit(const std::function<void()>& beforeRename = {});
  // Removes the temporary. Never throws.
  void abandon() noexcept;

  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temporary() const { return temporary_; }
  bool open() const { return fd_ >= 0; }

 private:
  [[noreturn]] void fail(int error);
  std::filesystem::path target_, temporary_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// One AtomicFile holding `bytes`.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644,
                         const std::function<void()>& beforeRename = {});
// `from`'s bytes as one AtomicFile at `to`; a source that cannot be read is std::runtime_error
// "cannot read <from>: <reason>".
void copyFileAtomically(const std::filesystem::path& from, const std::filesystem::path& to,
                        const std::function<void()>& beforeRename = {});
// Whole file, or throws naming the path.
std::string readFile(const std::filesystem::path& path);

// Refuses a folder this process cannot write into before any work is done on its behalf, by
// creating and removing a temporary there (in the nearest existing folder above it while it does
// not exist yet). Throws WriteError "cannot write into <folder>: <reason>".
void checkWritable(const std::filesystem::path& folder);

// A fresh temporary name beside `output`; the extension is the output's, so that programs that
// pick a format by it pick the same one.
std::filesystem::path temporaryBeside(const std::filesystem::path& output);
// Removes the temporaries in `folder` (named as temporaryBeside names them) whose process no
// longer runs. Touches nothing else, follows no link; never throws.
void removeStaleTemporaries(const std::filesystem::path& folder);

}  // namespace support
