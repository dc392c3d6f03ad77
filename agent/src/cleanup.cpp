/*
 * Deletes job files from the render backend's input and output folders, both one attempt at a time
 * and in whole-folder sweeps. The awaitable functions turn a job's media or output records into
 * paths, dropping names the present helpers don't accept, and hand each removal to run_blocking.
 * The sweeps are plain blocking loops that decide from the directory entries alone. Filesystem
 * errors are logged or passed over rather than thrown, so a failed removal doesn't stop the ones
 * after it.
 */
#include "cleanup.hpp"

#include <set>

#include "Support/Utf8Text.hpp"
#include "logging.hpp"
#include "present.hpp"

namespace agent::cleanup {
namespace fs = std::filesystem;
namespace {

const Log kLog("cleanup");

// The minimum of 20 characters keeps short ordinary words such as "holiday" from passing as an id,
// which would let sweep_inputs delete a user's file.
bool is_id(const std::string& s) {
  if (s.size() < 20) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// An empty string fails, so a missing digit run or extension never matches. Bytes from 0x80 up are
// rejected before pred sees them, which keeps the result independent of the locale.
bool all(const std::string& s, int (*pred)(int)) {
  for (unsigned char c : s)
    if (c >= 0x80 || !pred(c)) return false;
  return !s.empty();
}

bool valid_utf8(const std::string& s) { return support::repairUtf8(s) == s; }

// Removes a path; "" when removed or already gone, else the error.
std::string remove_one(const fs::path& path, bool recursive, bool& removed) {
  std::error_code ec;
  // On an error remove_all returns the largest uintmax_t, which also counts as greater than 0, so
  // callers must look at the error text before they trust removed.
  removed = recursive ? fs::remove_all(path, ec) > 0 : fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return ec.message();
  return "";
}

}  // namespace

awaitable<void> remove_file(fs::path path) {
  auto work = [path]() -> std::pair<bool, std::string> {
    bool removed = false;
    auto error = remove_one(path, false, removed);
    return {removed, error};
  };
  // The lambda holds its own copy of the path, and the coroutine resumes with the pair of removed
  // flag and error text. A file that was already gone gives false and "", and nothing is logged.
  auto outcome = co_await run_blocking(std::move(work));
  if (!outcome.second.empty()) kLog.warn("couldn't remove a job file", {{"path", path.string()}, {"error", outcome.second}});
  else if (outcome.first) kLog.debug("removed", {{"path", path.string()}});
}

awaitable<void> remove_inputs(fs::path input_dir, std::vector<inputs::MediaInput> media) {
  for (auto& m : media) {
    auto name = present::safe_file_name(m.filename);
    // A name that safe_file_name rejects is skipped silently, and the rest of the list is still
    // worked through.
    if (name) co_await remove_file(input_dir / *name);
  }
}

std::optional<fs::path> output_path(const fs::path& output_dir, const comfy::OutputFile& file) {
  if (file.kind != "output") return std::nullopt;
  auto name = present::safe_file_name(file.filename);
  if (!name) return std::nullopt;
  // Without a subfolder the file lies directly in output_dir. Otherwise the subfolder has to pass
  // its own check, because a harmless file name could still be joined to a path that leads
  // elsewhere.
  if (file.subfolder.empty()) return output_dir / *name;
  auto sub = present::safe_relative(file.subfolder);
  if (!sub) return std::nullopt;
  return output_dir / *sub / *name;
}

std::vector<std::string> vhs_siblings(const std::string& filename) {
  auto dot = filename.rfind('.');
  if (dot == std::string::npos) return {};
  auto base = filename.substr(0, dot), ext = filename.substr(dot + 1);
  const std::string audio = "-audio";
  // The size test comes first because base.size() - audio.size() would wrap around for a base
  // shorter than "-audio".
  if (base.size() < audio.size() || base.compare(base.size() - audio.size(), audio.size(), audio) != 0) return {};
  auto stem = base.substr(0, base.size() - audio.size());
  // For "clip_00001-audio.mp4" the stem is "clip_00001" and the part after the last underscore is
  // "00001", so both companions are returned. "clip-audio.mp4" has no counter and
  // "_00001-audio.mp4" has nothing before it, so both return none.
  auto under = stem.rfind('_');
  if (under == std::string::npos || under == 0) return {};
  if (!all(stem.substr(under + 1), isdigit)) return {};
  return {stem + "." + ext, stem + ".png"};
}

awaitable<void> remove_outputs(fs::path output_dir, std::vector<comfy::OutputFile> files) {
  for (auto& f : files) {
    auto path = output_path(output_dir, f);
    if (!path) {
      kLog.debug("not removing an output outside the output directory", {{"filename", f.filename}, {"kind", f.kind}});
      continue;
    }
    // Companions are looked for beside the output itself, so they follow it into its subfolder.
    // Many won't exist, which remove_file treats as success.
    for (auto& sibling : vhs_siblings(f.filename)) co_await remove_file(path->parent_path() / sibling);
    co_await remove_file(*path);
  }
}

awaitable<void> remove_output_folders(fs::path output_dir, std::vector<comfy::OutputFile> files) {
  std::set<std::string> seen;
  for (auto& f : files) {
    // An empty subfolder must be skipped, since the joined path would be output_dir itself and the
    // removal is recursive. Nested subfolders such as "a/b" are left alone too.
    if (f.kind != "output" || f.subfolder.empty() || f.subfolder.find('/') != std::string::npos) continue;
    // Three outputs in "job1" lead to a single removal, because the second and third insert report
    // a duplicate.
    if (!present::safe_relative(f.subfolder) || !seen.insert(f.subfolder).second) continue;
    auto path = output_dir / f.subfolder;
    auto work1 = [path]() -> std::string {
      bool removed = false;
      auto e = remove_one(path, true, removed);
      // One string carries three results: "-" for removed, "" for nothing there, and other text
      // for an error.
      return e.empty() && removed ? "-" : e;
    };
    auto error = co_await run_blocking(std::move(work1));
    if (error == "-") kLog.debug("removed", {{"path", path.string()}});
    else if (!error.empty()) kLog.warn("couldn't remove a job folder", {{"path", path.string()}, {"error", error}});
  }
}

bool is_placed_media(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    std::string ext = name.substr(dot + 1), stem = name.substr(0, dot);
    size_t first = stem.find('-'), last = stem.rfind('-');
    // With a 20-character id, "<id>-image-0.png" has its first hyphen at 20 and its last at 26,
    // leaving "image" between them and "0" as the digits. "<id>--0.png" fails because the middle
    // is empty.
    if (ext.size() <= 8 && all(ext, isalnum) && first != std::string::npos && last != first &&
        is_id(stem.substr(0, first)) && last > first + 1 && all(stem.substr(last + 1), isdigit))
      return true;
  }
  // A reel has only one hyphen after its id, so it can't match the pattern above and is tested
  // separately.
  const std::string reel = "-reel.mp4";
  return name.size() > reel.size() && name.compare(name.size() - reel.size(), reel.size(), reel) == 0 &&
         is_id(name.substr(0, name.size() - reel.size()));
}

void sweep_inputs(const fs::path& input_dir) {
  std::error_code ec;
  fs::directory_iterator it(input_dir, ec), end;
  // A folder that doesn't exist or can't be opened simply means there is nothing to sweep.
  if (ec) return;
  size_t count = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    if (!valid_utf8(name) || !is_placed_media(name)) continue;
    // The entry itself, never what a link points to: links and folders are left alone.
    std::error_code tec;
    auto status = it->symlink_status(tec);
    if (tec || !fs::is_regular_file(status)) continue;
    std::error_code rec;
    if (fs::remove(it->path(), rec)) ++count;
    else if (rec) kLog.warn("couldn't remove a leftover input", {{"file", name}, {"error", rec.message()}});
  }
  if (count) kLog.info("removed leftover inputs", {{"dir", input_dir.string()}, {"removed", std::to_string(count)}});
}

// Unlike sweep_inputs this applies no name filter: everything in the folder goes, so it may only
// run while the folder holds nothing worth keeping.
void sweep_outputs(const fs::path& output_dir) {
  std::error_code ec;
  fs::directory_iterator it(output_dir, ec), end;
  if (ec) return;
  size_t count = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code tec, rec;
    auto status = it->symlink_status(tec);
    // symlink_status doesn't follow links, so a link to a folder is removed as a link and its
    // target stays untouched.
    if (!tec && fs::is_directory(status)) fs::remove_all(it->path(), rec);
    else fs::remove(it->path(), rec);
    if (rec) kLog.warn("couldn't remove a leftover output", {{"path", it->path().string()}, {"error", rec.message()}});
    else ++count;
  }
  if (count) kLog.info("removed leftover outputs", {{"dir", output_dir.string()}, {"removed", std::to_string(count)}});
}

}  // namespace agent::cleanup
