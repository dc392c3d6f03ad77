/*
 * Collects the paths a command reads and those it may write, then compares each output with the
 * inputs by file identity. Since files are looked up when overlap() runs, it must be called after
 * the lists are complete.
 */
#include "Support/SameFile.hpp"

#include <filesystem>

namespace support {

FileUse& FileUse::reads(const std::string& path) {
  if (!path.empty()) inputs_.push_back(path);
  return *this;
}

FileUse& FileUse::reads(const std::vector<std::string>& paths) {
  for (const auto& path : paths) reads(path);
  return *this;
}

FileUse& FileUse::readsFolder(const std::string& folder) {
  std::error_code error;
  if (folder.empty()) return *this;
  // A folder that cannot be opened gives no entries, and an error during the walk ends it without
  // throwing.
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code kind;
    if (it->is_regular_file(kind)) inputs_.push_back(it->path().string());
  }
  return *this;
}

FileUse& FileUse::writes(const std::string& option, const std::string& path) {
  if (!path.empty()) outputs_.emplace_back(option, path);
  return *this;
}

std::optional<std::string> FileUse::overlap() const {
  for (const auto& [option, output] : outputs_) {
    for (const auto& input : inputs_) {
      std::error_code error;
      // On error equivalent returns false, so an output that does not exist yet matches nothing.
      if (std::filesystem::equivalent(output, input, error)) return option + " would overwrite the input " + input;
    }
  }
  return std::nullopt;
}

}  // namespace support
