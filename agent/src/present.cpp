/*
 * Checks which model files lie under the models directory and turns outside names into relative
 * paths that can't climb out by their text. scan_present tests the known paths one by one, while
 * scan_other walks two fixed folders and lists .safetensors files that aren't known. Both count a
 * file only if it is regular and not empty, following symbolic links.
 */
#include "present.hpp"
#include "Support/Text.hpp"
#include "Support/Utf8Text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace agent::present {
namespace fs = std::filesystem;
namespace {

// The start folder has depth 0, so files up to six directories below it are found.
constexpr int kMaxDepth = 6;
constexpr size_t kMaxRecords = 2000;


void walk(const fs::path& models, const std::string& folder, int depth, const std::set<std::string>& known,
          std::vector<OtherFile>& out) {
  std::error_code ec;
  fs::directory_iterator it(models / folder, ec), end;
  // A folder that is absent or unreadable adds nothing and raises no error.
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    if (!support::isValidUtf8(name) || name.empty() || name[0] == '.') continue;
    std::string rel = folder + "/" + name;
    struct stat st {};
    // lstat doesn't follow links, so a linked directory is never entered and can't cause a loop;
    // the stat below does follow a linked file to get the target's size.
    if (lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth < kMaxDepth) walk(models, rel, depth + 1, known, out);
      continue;
    }
    if (!ends_with_safetensors(name) || known.count(rel)) continue;
    if (stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
      out.push_back({rel, uint64_t(st.st_size)});
  }
}

}  // namespace

bool ends_with_safetensors(const std::string& name) {
  auto lower = support::toLower(name);
  const std::string suffix = ".safetensors";
  return lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Rejects an empty part, which covers "/a", "a//b" and "a/", as well as "." and "..". The check is
// on text alone and touches no disk.
std::optional<fs::path> safe_relative(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos || text.find('\\') != std::string::npos) return std::nullopt;
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('/', start);
    std::string part = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return fs::path(text);
}

std::optional<std::string> safe_file_name(const std::string& text) {
  if (!safe_relative(text) || text.find('/') != std::string::npos) return std::nullopt;
  return text;
}

std::vector<std::string> scan_present(const fs::path& models, const std::vector<std::string>& known) {
  std::vector<std::string> out;
  for (auto& entry : known) {
    auto rel = safe_relative(entry);
    if (!rel) continue;
    struct stat st {};
    if (stat((models / *rel).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.push_back(entry);
  }
  return out;
}

std::vector<OtherFile> scan_other(const fs::path& models, const std::vector<std::string>& known) {
  std::set<std::string> names(known.begin(), known.end());
  std::vector<OtherFile> out;
  walk(models, "loras", 0, names, out);
  walk(models, "diffusion_models", 0, names, out);
  // Sorting comes before the cut, so an overlong list keeps its first 2000 paths in order, not
  // whichever the directory walk met first.
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.path < b.path; });
  if (out.size() > kMaxRecords) out.resize(kMaxRecords);
  return out;
}

}  // namespace agent::present
