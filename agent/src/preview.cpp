/*
 * Runs ffmpeg to turn the first frame of a media file into a small WebP picture and ffprobe to
 * read a picture's dimensions. make_blocking writes into a Scratch path, measures the result with
 * size_blocking and returns a Preview that shares ownership of the file. make and size wrap the
 * blocking calls for coroutines. Failures surface as Error, with the program's stderr when it
 * exits unsuccessfully.
 */
#include "preview.hpp"

#include "Support/Subprocess.hpp"
#include "Support/Text.hpp"
#include "Support/Utf8Text.hpp"
#include "Support/Uuid.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "stitch.hpp"
#include "values.hpp"

namespace agent::preview {
namespace fs = std::filesystem;
namespace {

const Log kLog("preview");
constexpr int kBound = 640;

std::string seconds_of(Duration limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

std::string stderr_text(const support::RunResult& r) { return support::trimmed(support::repairUtf8(r.err)); }

// Accepts only JSON integers from 1 up. The library keeps unsigned and signed integers apart, so
// each kind gets its own range test before the narrowing to 32 bits.
std::optional<uint32_t> dimension(const nlohmann::ordered_json& stream, const char* key) {
  auto it = stream.find(key);
  if (it == stream.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() ? it->get<uint64_t>() > UINT32_MAX || it->get<uint64_t>() == 0 : it->get<int64_t>() < 1)
    return std::nullopt;
  return static_cast<uint32_t>(it->get<uint64_t>());
}

}  // namespace

// Only picks a unique path; the file appears when something writes to it.
Scratch::Scratch(const std::string& extension)
    : path_(fs::temp_directory_path() / ("trevik-preview-" + support::uuidV4() + "." + extension)) {}

Scratch::~Scratch() {
  // A moved-from Scratch has an empty path, so the file is removed once, by its last owner.
  if (path_.empty()) return;
  std::error_code ec;
  if (fs::remove(path_, ec)) kLog.debug("removed", {{"path", path_.string()}});
  else if (ec && ec != std::errc::no_such_file_or_directory)
    kLog.warn("couldn't remove a preview file", {{"path", path_.string()}, {"error", ec.message()}});
}

std::vector<std::string> args(const fs::path& input, const fs::path& output) {
  auto bound = std::to_string(kBound);
  // The box is the smaller of 640 and the input size on each side, so nothing is enlarged, and the
  // aspect ratio then shrinks one side if needed: 1920x1080 becomes 640x360, 300x1000 becomes
  // 192x640, and 320x200 stays as it is.
  return {"-nostdin", "-y", "-v", "error", "-i", input.string(), "-frames:v", "1", "-an", "-vf",
          "scale='min(" + bound + ",iw)':'min(" + bound + ",ih)':force_original_aspect_ratio=decrease",
          "-c:v", "libwebp", "-quality", "80", output.string()};
}

std::pair<uint32_t, uint32_t> size_blocking(const fs::path& file, Duration limit) {
  support::SpawnOptions o;
  o.argv = {"ffprobe", "-v", "error", "-of", "json", "-select_streams", "v:0", "-show_entries", "stream=width,height",
            file.string()};
  o.stdinMode = support::StreamMode::null;
  support::RunResult r;
  try {
    r = support::runProcess(o, {}, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  } catch (const std::exception& e) {
    throw Error("running ffprobe", e);
  }
  if (r.timedOut) throw Error("ffprobe didn't finish within " + seconds_of(limit) + " s");
  if (!r.status.success()) throw Error("ffprobe couldn't read " + file.string() + ": " + stderr_text(r));
  nlohmann::ordered_json answer;
  try {
    answer = values::parse_ordered(r.out);
  } catch (const std::exception& e) {
    throw Error("reading ffprobe's answer", e);
  }
  // find is called only on an object; the is_object test is repeated below so that the end
  // iterator of another kind of value is never dereferenced.
  auto streams = answer.is_object() ? answer.find("streams") : answer.end();
  if (answer.is_object() && streams != answer.end() && streams->is_array() && !streams->empty() &&
      (*streams)[0].is_object()) {
    auto w = dimension((*streams)[0], "width"), h = dimension((*streams)[0], "height");
    if (w && h) return {*w, *h};
  }
  throw Error(file.string() + " has no picture");
}

// Any throw below drops the only reference to the scratch file, which deletes whatever ffmpeg had
// written.
Preview make_blocking(const fs::path& input, Duration limit) {
  auto scratch = std::make_shared<Scratch>("webp");
  auto options = stitch::command(args(input, scratch->path()));
  support::RunResult r;
  try {
    r = support::runProcess(options, {}, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  } catch (const std::exception& e) {
    throw Error("running ffmpeg", e);
  }
  if (r.timedOut) throw Error("ffmpeg didn't finish within " + seconds_of(limit) + " s");
  if (!r.status.success()) throw Error("ffmpeg couldn't make a preview of " + input.string() + ": " + stderr_text(r));
  // The size is read from the finished picture, not computed from the input, and gets its own full
  // time limit.
  auto [width, height] = size_blocking(scratch->path(), limit);
  std::error_code ec;
  auto bytes = fs::file_size(scratch->path(), ec);
  if (ec) throw Error("reading " + scratch->path().string(), std::system_error(ec));
  if (bytes == 0) throw Error("ffmpeg wrote an empty preview");
  // The file lives as long as some copy of this Preview holds the pointer.
  return {scratch, bytes, width, height};
}

awaitable<Preview> make(fs::path input) {
  // The path is captured by value, so the work doesn't depend on the caller's argument.
  auto work = [input] { return make_blocking(input); };
  co_return co_await run_blocking(std::move(work));
}

awaitable<std::pair<uint32_t, uint32_t>> size(fs::path file) {
  auto work1 = [file] { return size_blocking(file); };
  co_return co_await run_blocking(std::move(work1));
}

}  // namespace agent::preview
