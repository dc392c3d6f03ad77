#pragma once
// Installed resource folders (the tokenizer folders): <prefix>/share/velmora/<name> beside the
// program's real file (symbolic links resolved), else the source tree's Resources/ folder.
#include <filesystem>
#include <string>

namespace velmora {

struct Resources {
  static std::string path(const std::string& name);
  // The search for a given program path and development folder.
  static std::string path(const std::string& name, const std::filesystem::path& program,
                          const std::filesystem::path& developmentFolder);
};

}  // namespace velmora
