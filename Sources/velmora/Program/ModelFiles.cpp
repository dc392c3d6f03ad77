/*
 * Explains a model file that is not there. require() tests the path and, on failure, throws the
 * text that missing() puts together from origin(), which takes the enclosing root from rootOf(),
 * the reason for that root from chosen() and a command from fetcher(). Roots given with --models
 * collect in a set shared by the whole process, so givenRoot() must run before a check if the
 * message is to name that root.
 */
#include "velmora/Program/ModelFiles.hpp"

#include <filesystem>
#include <mutex>
#include <set>

#include "velmora/H3/H3Download.hpp"
#include "velmora/PAN2/PAN2Render.hpp"
#include "velmora/Program/Paths.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::ModelFiles {
namespace {

std::mutex givenLock;
// Callers hold givenLock for as long as they use the returned reference.
std::set<std::string>& given() {
  static std::set<std::string> roots;
  return roots;
}

// The path of `file` below `root`, when it lies there.
std::optional<std::string> below(const std::string& file, const std::string& root) {
  // The added "/" keeps siblings out: root "/m" holds "/m/a" but not "/models/a". An empty root
  // holds nothing; without that test it would match every absolute path.
  if (root.empty() || !file.starts_with(root + "/")) return std::nullopt;
  std::string relative = file.substr(root.size() + 1);
  while (relative.starts_with("/")) relative.erase(0, 1);
  return relative;
}

}  // namespace

void givenRoot(const std::string& path) {
  // The process's own root is left out so that it is reported as coming from the environment or
  // the default, not from --models.
  if (path.empty() || path == Paths::models()) return;
  const std::lock_guard<std::mutex> hold(givenLock);
  given().insert(path);
}

std::optional<Root> rootOf(const std::string& file) {
  std::optional<Root> found;
  {
    const std::lock_guard<std::mutex> hold(givenLock);
    // The set is in alphabetical order, so the longest match has to be found by comparing sizes.
    // Root takes a copy of the path, which stays valid once the lock is released.
    for (const auto& root : given()) {
      if (below(file, root) && (!found || root.size() > found->path.size())) found = Root{root, Root::Source::option};
    }
  }
  const std::string& own = Paths::models();
  // The own root wins when it is the deeper one: with --models /a and VELMORA_MODELS=/a/b, the
  // file /a/b/c is reported under /a/b.
  if (below(file, own) && (!found || own.size() >= found->path.size())) {
    found = Root{own, Paths::modelsFromEnvironment() ? Root::Source::environment : Root::Source::fallback};
  }
  return found;
}

std::string chosen(const Root& root) {
  switch (root.source) {
    case Root::Source::option:
      return "from --models";
    case Root::Source::environment:
      return "from VELMORA_MODELS";
    case Root::Source::fallback:
      break;
  }
  return "the default, as VELMORA_MODELS is unset";
}

std::optional<std::string> fetcher(const std::string& relative) {
  // The match is on the whole relative path, and this list is searched first, so its command is
  // the one named if a later list holds the same file.
  for (const auto& file : H3Download::files()) {
    if (file.local == relative) return "`velmora h3 download-models`";
  }
  // The job server's start-up sets hold these as well.
  const std::string server = "`velmora-server --download-models ";
  for (const char* file : {PAN2Render::kDiTFile, PAN2Render::kTextEncoderFile, PAN2Render::kVAEFile}) {
    if (relative == file) return server + "pan2`";
  }
  if (relative == "frame_interpolation/film_net_fp16.safetensors") return server + "corvane-h3` (any H3 set)";
  return std::nullopt;
}

std::string origin(const std::string& file) {
  const auto root = rootOf(file);
  if (!root) return "";
  // Dereferencing is sound because rootOf() returns a root only after below() matched this same
  // file and root.
  const auto command = fetcher(*below(file, root->path));
  return "under the models root " + root->path + " (" + chosen(*root) + "); " +
         (command ? *command + " fetches it"
                  : "no command of this build fetches it (the README's Models section says where it comes from)");
}

std::string missing(const std::string& file) {
  const std::string where = origin(file);
  return file + ": no such model file" + (where.empty() ? "" : "; " + where);
}

void require(const std::string& file) {
  std::error_code error;
  // With an error code, exists() returns false instead of throwing, so a path that cannot be
  // examined also ends in SmokeError.
  if (!std::filesystem::exists(file, error)) throw SmokeError(missing(file));
}

}  // namespace velmora::ModelFiles
