#include "cleanup.hpp"

#include "logging.hpp"

namespace agent::cleanup {
namespace fs = std::filesystem;
namespace {

const Log kLog("cleanup");

bool is_id(const std::string& s) {
  if (s.size() < 20) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

bool all(const std::string& s, int (*pred)(int)) {
  for (unsigned char c : s)
    if (c >= 0x80 || !pred(c)) return false;
  return !s.empty();
}

}  // namespace

bool is_placed_media(const std::string& name) {
  const std::string reel = "-reel.mp4";
  if (name.size() > reel.size() && name.compare(name.size() - reel.size(), reel.size(), reel) == 0 &&
      is_id(name.substr(0, name.size() - reel.size())))
    return true;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1), stem = name.substr(0, dot);
  if (ext.size() > 8 || !all(ext, isalnum)) return false;
  size_t first = stem.find('-'), last = stem.rfind('-');
  if (first == std::string::npos || last == first) return false;
  std::string middle = stem.substr(first + 1, last - first - 1);
  return is_id(stem.substr(0, first)) && !middle.empty() && all(stem.substr(last + 1), isdigit);
}

void sweep_inputs(const fs::path& input_dir) {
  std::error_code ec;
  fs::directory_iterator it(input_dir, ec), end;
  if (ec) return;
  size_t count = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    if (!it->is_regular_file(tec) || !is_placed_media(it->path().filename().string())) continue;
    std::error_code rec;
    if (fs::remove(it->path(), rec)) ++count;
    else if (rec) kLog.warn("couldn't remove a leftover input", {{"path", it->path().string()}, {"error", rec.message()}});
  }
  if (count) kLog.info("removed leftover inputs", {{"folder", input_dir.string()}, {"count", std::to_string(count)}});
}

void sweep_outputs(const fs::path& output_dir) {
  std::error_code ec;
  fs::directory_iterator it(output_dir, ec), end;
  if (ec) return;
  size_t count = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code rec;
    fs::remove_all(it->path(), rec);
    if (rec) kLog.warn("couldn't remove a leftover output", {{"path", it->path().string()}, {"error", rec.message()}});
    else ++count;
  }
  if (count) kLog.info("removed leftover outputs", {{"folder", output_dir.string()}, {"count", std::to_string(count)}});
}

}  // namespace agent::cleanup
