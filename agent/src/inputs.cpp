/*
 * Fetches an attempt's media inputs one after another and puts each where its backend reads it.
 * place checks the file names, then hands each input to the blocking pool, where place_one picks
 * the route: an image for a client that is not velmora is staged in a scratch file and uploaded,
 * anything else goes into the input folder. Both routes use download, which feeds http::send's
 * body chunks to a Target that writes them to disk. Failures cross back from the pool as a text
 * and a flag, and place throws them again.
 */
#include "inputs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Support/Text.hpp"
#include "comfy.hpp"
#include "error.hpp"
#include "http.hpp"
#include "logging.hpp"
#include "present.hpp"
#include "preview.hpp"
#include "strict_json.hpp"

namespace agent::inputs {
using namespace strict_json;
namespace {

const Log kLog("inputs");
// Few, large writes: a media input streams through at the network's pace.
constexpr long kReceiveBuffer = 512 << 10;

// The file an input streams into; a failed write is told apart from a failed download.
class Target {
 public:
  struct WriteFailed : std::system_error {
    using std::system_error::system_error;
  };
  explicit Target(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw Error("writing " + path.string(), std::system_error(errno, std::generic_category()));
  }
  ~Target() {
    if (fd_ >= 0) ::close(fd_);
  }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  void write(const char* data, size_t size) {
    // write may take less than asked: of 10 bytes it may accept 6, and the next round sends the
    // other 4 from data + 6. A call interrupted by a signal is repeated.
    for (size_t done = 0; done < size;) {
      ssize_t n = ::write(fd_, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw WriteFailed(errno, std::generic_category());
      done += static_cast<size_t>(n);
    }
    bytes_ += size;
  }
  void close() {
    // fd_ is given up before closing, so the destructor does not close the descriptor a second
    // time when this throws. The result is checked because some file systems report a failed write
    // only here.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) throw Error("writing " + path_.string(), std::system_error(errno, std::generic_category()));
  }
  uint64_t bytes() const { return bytes_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  uint64_t bytes_ = 0;
};

// Streams the input's bytes into `path`; nothing of the body stays in memory.
uint64_t download(const MediaInput& m, const std::filesystem::path& path, const Stop& stop) {
  try {
    http::require_web_url(m.url);
  } catch (const std::exception& e) {
    throw Error("downloading " + m.filename + " (" + m.field + ")", e);
  }
  // Opened only after the URL has passed, since opening creates or empties the file.
  Target target(path);
  try {
    http::Request r;
    r.url = m.url;
    r.timeout = std::chrono::seconds(1800);
    r.connect_timeout = std::chrono::seconds(30);
    r.follow_redirects = true;
    r.buffer_size = kReceiveBuffer;
    r.stop = stop;
    // An error answer's body is not the input: stop at its head.
    r.on_headers = [](long status, const std::map<std::string, std::string>&) { return status < 400; };
    r.on_body = [&target](const char* data, size_t size) { target.write(data, size); };
    auto res = http::send(r);
    // http::send returns an error status as an ordinary response, so a 404 ended at its head has
    // to be turned into a failure here.
    if (res.status >= 400) throw Error("HTTP status " + std::to_string(res.status));
  } catch (const Target::WriteFailed& e) {
    throw Error("writing " + path.string(), e);
  } catch (const http::Stopped&) {
    // Passed on unwrapped, and caught ahead of std::exception, so that place can tell a stop from
    // a failure.
    throw;
  } catch (const std::exception& e) {
    throw Error("downloading " + m.filename + " (" + m.field + ")", e);
  }
  target.close();
  return target.bytes();
}

void create_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw Error("creating " + dir.string(), std::system_error(ec));
}

// One input in its place; the bytes placed.
uint64_t place_one(const MediaInput& m, const comfy::ComfyClient& client, const std::filesystem::path& input_dir,
                   const Stop& stop) {
  if (is_image(m.filename) && !client.velmora()) {
    // is_image has made sure of a dot, so this takes the extension as written: "cat.PNG" gives
    // "PNG".
    preview::Scratch staged(m.filename.substr(m.filename.rfind('.') + 1));
    auto bytes = download(m, staged.path(), stop);
    try {
      client.upload_image(m.filename, staged.path());
    } catch (const std::exception& e) {
      throw Error("uploading " + m.filename + " to ComfyUI", e);
    }
    return bytes;
  }
  create_folder(input_dir);
  return download(m, input_dir / m.filename, stop);
}

}  // namespace

MediaInput read_media_input(const json& j) {
  strict_json::Fields f(j, "struct MediaInput", {"field", "objectKey", "filename", "url"}, strict_json::kObjectOnly);
  // The indexes follow the key list above and the member order of MediaInput; all four are
  // strings, so a mix-up would still compile.
  return {read_text(f.required(0)), read_text(f.required(1)), read_text(f.required(2)), read_text(f.required(3))};
}

bool is_image(const std::string& filename) {
  auto dot = filename.rfind('.');
  if (dot == std::string::npos) return false;
  auto ext = support::toLower(filename.substr(dot + 1));
  for (auto known : {"png", "jpg", "jpeg", "gif", "bmp", "webp"})
    if (ext == known) return true;
  return false;
}

awaitable<void> place(const std::vector<MediaInput>& media, const comfy::ComfyClient& client,
                      const std::filesystem::path& input_dir, Stop stop) {
  for (auto& m : media)
    if (!present::safe_file_name(m.filename))
      throw Error("trevik sent an unsafe media filename " + quoted(m.filename) + "; refusing to write it");
  if (!stop) stop = std::make_shared<std::atomic<bool>>(false);
  for (auto& m : media) {
    // Plain captures: init-captures in lambdas inside coroutines are destroyed twice by GCC 12.
    auto work = [m, client, input_dir, stop]() -> std::pair<std::string, bool> {
      // Exceptions become a result here: a text for a failure, true for a stop, and an empty text
      // with false for success.
      try {
        auto bytes = place_one(m, client, input_dir, stop);
        kLog.debug("placed input", {{"field", m.field}, {"filename", m.filename}, {"bytes", std::to_string(bytes)}});
        return {"", false};
      } catch (const http::Stopped&) {
        return {"", true};
      } catch (const std::exception& e) {
        return {chain_text(e), false};
      }
    };
    auto [failure, stopped] = co_await run_blocking(std::move(work));
    if (stopped) throw http::Stopped();
    if (!failure.empty()) throw Error(failure);
  }
}

}  // namespace agent::inputs
