#pragma once
// The check every family's loader makes before it opens a checkpoint: a missing file fails with
// one line that names the file, the models root it lies under and how that root was chosen, and
// the command that fetches the file where there is one.
#include <exception>
#include <optional>
#include <string>

namespace velmora::ModelFiles {

struct Root {
  enum class Source { option, environment, fallback };
  std::string path;
  Source source;
};

// Remembers a models root a command was given with --models, for the files under it.
void givenRoot(const std::string& path);
// The root `file` lies under: one given with --models (the longest, when several hold it), else
// the process's own (VELMORA_MODELS or the default); nothing for a file under neither.
std::optional<Root> rootOf(const std::string& file);

// How a root was chosen: "from --models", "from VELMORA_MODELS", or the default's words.
std::string chosen(const Root& root);
// The command that fetches `relative` (a path under the models root), when one does.
std::optional<std::string> fetcher(const std::string& relative);
// For a file under a root: "under the models root <root> (<chosen>); <fetcher> fetches it" (or
// that no command of this build does); empty for any other file.
std::string origin(const std::string& file);
// "<file>: no such model file", then "; " and the origin when there is one.
std::string missing(const std::string& file);

// Throws SmokeError with `missing` when nothing (no file, no folder of shards) is at `file`.
void require(const std::string& file);

// For a loader that checks other things before it opens `file` (a tokenizer folder): runs
// `open`, and when it fails on `file` itself (its error names it and nothing is there), fails
// with `missing` instead, so that the loader's own order of checks stays.
template <typename Open>
decltype(auto) opening(const std::string& file, Open&& open) {
  try {
    return open();
  } catch (const std::exception& error) {
    if (std::string(error.what()).find(file) != std::string::npos) require(file);
    throw;
  }
}

}  // namespace velmora::ModelFiles
