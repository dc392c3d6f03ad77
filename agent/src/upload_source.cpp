// Opening an output for its upload: a file read straight into the transfer's buffer, or the
// backend's /view answer handed from its GET to the upload through a small bounded buffer, so
// that neither is ever held whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "error.hpp"
#include "upload.hpp"

namespace agent::upload {
namespace {

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { ::close(fd); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

Stream file_stream(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("opening " + path.string(), std::system_error(errno, std::generic_category()));
  auto file = std::make_shared<Fd>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category());
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // As much as the transfer asks for, in one read: a copy through a buffer of our own, or many
  // small reads, would cost the upload a good part of its speed.
  return {static_cast<uint64_t>(st.st_size), [file](char* out, size_t n) -> size_t {
            for (;;) {
              ssize_t got = ::read(file->fd, out, n);
              if (got >= 0) return static_cast<size_t>(got);
              if (errno != EINTR) throw Error("reading the file failed", std::system_error(errno, std::generic_category()));
            }
          }};
}

// The hand-over between the thread that runs the GET and the reader of the stream.
struct Pipe {
  static constexpr size_t kCapacity = 4 << 20;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<char> ring = std::vector<char>(kCapacity);
  size_t start = 0, filled = 0;
  bool headed = false, ended = false, abandoned = false, discard = false;
  int64_t length = -1;
  std::string error;

  void put(const char* data, size_t n) {
    std::unique_lock guard(lock);
    if (discard) return;
    while (n > 0) {
      changed.wait(guard, [&] { return abandoned || filled < ring.size(); });
      if (abandoned) throw Error("the upload stopped reading");
      size_t at = (start + filled) % ring.size();
      size_t room = std::min({n, ring.size() - filled, ring.size() - at});
      std::memcpy(ring.data() + at, data, room);
      bool was_empty = filled == 0;
      filled += room;
      data += room;
      n -= room;
      if (was_empty) changed.notify_all();
    }
  }

  size_t take(char* out, size_t n) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return filled > 0 || ended; });
    if (filled == 0) {
      if (!error.empty()) throw Error(error);
      return 0;
    }
    size_t got = std::min({n, filled, ring.size() - start});
    std::memcpy(out, ring.data() + start, got);
    bool was_full = filled == ring.size();
    start = (start + got) % ring.size();
    filled -= got;
    if (was_full) changed.notify_all();
    return got;
  }
};

// Ends the GET when the stream is dropped; the thread is left to finish on its own, since a
// stalled backend could hold it up to the request's limit.
struct Abandon {
  std::shared_ptr<Pipe> pipe;
  explicit Abandon(std::shared_ptr<Pipe> p) : pipe(std::move(p)) {}
  Abandon(const Abandon&) = delete;
  Abandon& operator=(const Abandon&) = delete;
  ~Abandon() {
    std::lock_guard guard(pipe->lock);
    pipe->abandoned = true;
    pipe->changed.notify_all();
  }
};

Stream view_stream(const comfy::ComfyClient& client, const comfy::OutputFile& file) {
  auto pipe = std::make_shared<Pipe>();
  std::thread([client, file, pipe] {
    std::string error;
    try {
      client.view_stream(
          file,
          [&pipe](long status, int64_t length) {
            std::lock_guard guard(pipe->lock);
            pipe->discard = status < 200 || status >= 300;
            if (pipe->discard) return;
            pipe->headed = true;
            pipe->length = length;
            pipe->changed.notify_all();
          },
          [&pipe](const char* data, size_t n) { pipe->put(data, n); });
    } catch (const std::exception& e) {
      error = chain_text(e);
    }
    std::lock_guard guard(pipe->lock);
    pipe->ended = true;
    pipe->error = std::move(error);
    pipe->changed.notify_all();
  }).detach();
  auto abandon = std::make_shared<Abandon>(pipe);
  std::unique_lock guard(pipe->lock);
  pipe->changed.wait(guard, [&] { return pipe->headed || pipe->ended; });
  if (!pipe->headed) throw Error(pipe->error);
  if (pipe->length < 0) throw Error("GET /view " + file.filename + " sent no Content-Length");
  return {static_cast<uint64_t>(pipe->length), [abandon](char* out, size_t n) { return abandon->pipe->take(out, n); }};
}

}  // namespace

Stream Source::open() const {
  if (auto* file = std::get_if<File>(&from)) return file_stream(file->path);
  auto& view = std::get<View>(from);
  return view_stream(view.client, view.file);
}

}  // namespace agent::upload
