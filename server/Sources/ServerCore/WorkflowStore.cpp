/*
 * Keeps each workflow as a JSON file whose name is the workflow's name plus .json, with no index
 * beside the folder itself. The functions that take a name check it with valid before building a
 * path, and list applies the same test to what it finds, so it shows just names that get would
 * accept. Reading treats a bad file as absent, while put reports bad input by throwing SaveError.
 */
#include "ServerCore/WorkflowStore.hpp"
#include "Support/Utf8Text.hpp"

#include <algorithm>
#include <filesystem>

#include "ServerCore/Unicode.hpp"
#include "Support/AtomicFile.hpp"

namespace fs = std::filesystem;

namespace server {
namespace {

constexpr const char* kBadName =
    "names are 1-100 letters, digits, spaces, dots, dashes or underscores, not starting with a dot";

void checkDocument(const JSONValue& document) {
  auto version = document.get("velmora_workflow");
  if (!version || version->asNumber() != 1.0) throw WorkflowStore::SaveError::notAWorkflow("velmora_workflow must be 1");
  auto prompt = document.get("prompt");
  if (!prompt || !prompt->asObject()) throw WorkflowStore::SaveError::notAWorkflow("no prompt object");
  // Each node must be a non-empty object with a string class_type; the first that isn't ends the
  // check. A prompt with no nodes passes.
  for (const auto& [id, node] : *prompt->asObject()) {
    auto members = node.asObject();
    auto classType = node.get("class_type");
    if (!members || members->empty() || !classType || !classType->asString()) {
      throw WorkflowStore::SaveError::notAWorkflow("every prompt node needs a class_type");
    }
  }
}

Date modified(const fs::path& file) {
  std::error_code error;
  auto time = fs::last_write_time(file, error);
  // A file whose time can't be read, perhaps because it has just gone, counts as modified now and
  // sorts near the top of the list.
  if (error) return Clock::now();
  return std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(time));
}

}  // namespace

WorkflowStore::SaveError::SaveError(Kind kind, const std::string& detail)
    : std::runtime_error(kind == Kind::badName ? std::string(kBadName) : "not a workflow: " + detail),
      kind_(kind),
      detail_(detail) {}

bool WorkflowStore::valid(const std::string& name) {
  if (name.empty() || name[0] == '.' || !support::isValidUtf8(name)) return false;
  size_t count = 0;
  bool ok = unicode::forEachGrapheme(name, [&](std::string_view cluster) {
    if (++count > 100) return false;
    size_t offset = 0;
    char32_t first = unicode::decodeNext(cluster, offset);
    // The first code point decides for its whole cluster, so e + U+0301 counts as one character
    // and passes as a letter.
    return first == U' ' || first == U'.' || first == U'_' || first == U'-' || unicode::isAlphabetic(first) ||
           unicode::hasNumericType(first);
  });
  return ok && count <= 100;
}

std::vector<WorkflowStore::Summary> WorkflowStore::list() const {
  std::vector<Summary> out;
  std::error_code error;
  fs::directory_iterator it(root_, error), end;
  // A missing folder or an error midway ends the loop without throwing; what was gathered so far
  // is returned.
  for (; !error && it != end; it.increment(error)) {
    auto entry = it->path().filename().string();
    // The length test comes first because size() - 5 would wrap for a shorter name.
    if (entry.size() < 5 || entry.compare(entry.size() - 5, 5, ".json") != 0) continue;
    auto name = entry.substr(0, entry.size() - 5);
    if (!valid(name)) continue;
    JSONValue document;
    try {
      document = JSONValue::parse(support::readFile(it->path()));
    } catch (const std::exception&) {
      // One unreadable or malformed file is left out rather than failing the whole list.
      continue;
    }
    Summary summary{name, std::nullopt, modified(it->path()), 0};
    if (auto title = document.get("title"); title && title->asString()) summary.title = *title->asString();
    if (auto prompt = document.get("prompt"); prompt && prompt->asObject()) {
      summary.nodes = static_cast<int64_t>(prompt->asObject()->size());
    }
    out.push_back(std::move(summary));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.updated > b.updated; });
  return out;
}

std::optional<JSONValue> WorkflowStore::get(const std::string& name) const {
  if (!valid(name)) return std::nullopt;
  try {
    return JSONValue::parse(support::readFile(path(name)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void WorkflowStore::put(const std::string& name, const JSONValue& document) const {
  if (!valid(name)) throw SaveError::badName();
  // Both checks run before the folder is made, so a refused save leaves the disk untouched.
  checkDocument(document);
  fs::create_directories(root_);
  support::writeFileAtomically(path(name), document.dump(true) + "\n");
}

bool WorkflowStore::remove(const std::string& name) const {
  if (!valid(name)) return false;
  auto file = fs::path(path(name));
  // symlink_status doesn't follow links, so a link with a missing target still counts as present
  // and the link itself is removed.
  if (!fs::exists(fs::symlink_status(file))) return false;
  fs::remove(file);
  return true;
}

}  // namespace server
