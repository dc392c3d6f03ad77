/*
 * Joins names to the input and models folders, checks that an input name stays inside its folder,
 * and lists files by extension. The model getters only build text through one helper, while
 * inputPath resolves links on both sides before it compares. Listings swallow file system errors
 * and give what was gathered up to then. LoRAs are the general listing filtered, whereas DiTs come
 * from a single directory level and take their order from ModelCatalog.
 */
#include "ServerCore/Folders.hpp"

#include <algorithm>
#include <filesystem>

#include "ServerCore/ModelCatalog.hpp"
#include "Support/Text.hpp"

namespace fs = std::filesystem;

namespace server {
namespace {

// Nothing is put between the parts, so the folder text brings its own slashes: "/m", "/loras/" and
// "a.safetensors" give "/m/loras/a.safetensors".
std::optional<std::string> below(const std::optional<std::string>& models, std::string_view folder,
                                 std::string_view name) {
  if (!models) return std::nullopt;
  return *models + std::string(folder) + std::string(name);
}

// Absolute, links resolved where the path exists, "." and ".." removed.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code error;
  auto absolute = fs::absolute(path, error);
  if (error) return std::nullopt;
  // The weak form resolves the part that exists and tidies the rest as text, so a missing file
  // still gets an answer instead of an error.
  auto canonical = fs::weakly_canonical(absolute, error);
  if (error) return std::nullopt;
  return canonical;
}

// Gives the text after the last dot, without the dot: "A.PNG" gives "png". A file named just
// ".png" gives "png" too, where fs::path::extension would give nothing.
std::string extensionOf(const fs::path& path) {
  auto name = path.filename().string();
  auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : lowercasedAscii(name.substr(dot + 1));
}

}  // namespace

std::string lowercasedAscii(std::string_view text) { return support::toLower(text); }

bool hasHiddenComponent(std::string_view relativePath) {
  size_t start = 0;
  while (start <= relativePath.size()) {
    size_t end = relativePath.find('/', start);
    if (end == std::string_view::npos) end = relativePath.size();
    // Testing end > start first skips empty components and keeps the index in range when the text
    // is empty or ends in "/". A ".." component counts as hidden too.
    if (end > start && relativePath[start] == '.') return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> Folders::ditPath(std::string_view name) const { return below(models, "/diffusion_models/h3/", name); }
std::optional<std::string> Folders::pddPath(std::string_view name) const { return below(models, "/pdd_acc/", name); }
std::optional<std::string> Folders::textEncoderPath(std::string_view name) const { return below(models, "/text_encoders/", name); }
std::optional<std::string> Folders::loraPath(std::string_view name) const { return below(models, "/loras/", name); }
std::optional<std::string> Folders::modelPatchPath(std::string_view name) const { return below(models, "/model_patches/", name); }
std::optional<std::string> Folders::modelPath(std::string_view relative) const { return below(models, "/", relative); }

std::optional<std::string> Folders::inputPath(std::string_view name) const {
  // A NUL would end the name at the system call but not in the containment check.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string candidate = input + "/" + std::string(name);
  // The root is resolved as well, since an input folder that is itself a link would otherwise
  // never match its resolved files.
  auto root = resolved(input);
  auto target = resolved(candidate);
  if (!root || !target) return std::nullopt;
  std::string rootText = root->string();
  while (rootText.size() > 1 && rootText.back() == '/') rootText.pop_back();
  std::string targetText = target->string();
  // The slash test stops sibling folders that share a prefix: with root "/data/in",
  // "/data/in/a.png" passes, "/data/in2/a.png" has "2" where the slash must be, and "/data/in"
  // itself is too short.
  if (targetText.size() <= rootText.size() + 1 || targetText.compare(0, rootText.size(), rootText) != 0 ||
      targetText[rootText.size()] != '/') {
    return std::nullopt;
  }
  return candidate;
}

std::vector<std::string> Folders::inputs(const ExtensionSet& extensions) const { return files(input, extensions); }

std::vector<std::string> Folders::files(const std::string& folder, const ExtensionSet& extensions) {
  std::vector<std::string> out;
  if (extensions.empty()) return out;
  auto root = resolved(folder);
  if (!root) return out;
  std::error_code error;
  // Links to directories below the root are not entered, because following them is an option that
  // isn't set here. The root may be a link, having been resolved above.
  fs::recursive_directory_iterator it(*root, fs::directory_options::skip_permission_denied, error), end;
  for (; !error && it != end; it.increment(error)) {
    if (extensions.count(extensionOf(it->path())) == 0) continue;
    out.push_back(it->path().lexically_relative(*root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Folders::loras() const {
  if (!models) return {};
  auto all = files(*models + "/loras", {"safetensors"});
  all.erase(std::remove_if(all.begin(), all.end(), [](const auto& path) { return hasHiddenComponent(path); }),
            all.end());
  return all;
}

std::vector<std::string> Folders::dits() const {
  if (!models) return {};
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator it(*models + "/diffusion_models/h3", error), end;
  for (; !error && it != end; it.increment(error)) {
    auto name = it->path().filename().string();
    // 12 is the length of ".safetensors", and a longer name is required so that something precedes
    // it. Case counts here, unlike in files().
    if (name.size() > 12 && name.compare(name.size() - 12, 12, ".safetensors") == 0 && name[0] != '.') {
      names.push_back(name);
    }
  }
  std::vector<std::string> out;
  // Each catalogue name found is moved out of names, so nothing is listed twice and only unknown
  // files remain. Catalogue order b, a with files a, b, c on disk gives b, a, c.
  for (const auto& file : ModelCatalog::dits()) {
    auto known = file.ditName();
    auto at = std::find(names.begin(), names.end(), known);
    if (at != names.end()) {
      out.push_back(known);
      names.erase(at);
    }
  }
  std::sort(names.begin(), names.end());
  out.insert(out.end(), names.begin(), names.end());
  return out;
}

const ExtensionSet& Folders::imageExtensions() {
  static const ExtensionSet set = {"png", "jpg", "jpeg", "webp"};
  return set;
}
const ExtensionSet& Folders::audioExtensions() {
  static const ExtensionSet set = {"mp3", "wav", "flac"};
  return set;
}
const ExtensionSet& Folders::videoExtensions() {
  static const ExtensionSet set = {"mp4", "mov", "webm", "mkv"};
  return set;
}

}  // namespace server
