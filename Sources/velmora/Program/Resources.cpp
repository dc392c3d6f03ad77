#include "velmora/Program/Resources.hpp"

#ifndef VELMORA_RESOURCES_DIR
#define VELMORA_RESOURCES_DIR "Resources/"
#endif

namespace velmora {

std::string Resources::path(const std::string& name, const std::filesystem::path& program,
                            const std::filesystem::path& developmentFolder) {
  std::error_code ec;
  auto real = std::filesystem::weakly_canonical(std::filesystem::absolute(program, ec), ec);
  if (ec) real = program;
  const std::string installed = (real.parent_path().parent_path() / "share/velmora" / name).string();
  const std::string development = (developmentFolder / name).string();
  if (std::filesystem::exists(installed, ec)) return installed;
  if (std::filesystem::exists(development, ec)) return development;
  // A missing folder is named where this program's own resources are: an installed program's
  // share folder, else the source tree's, so that the error says where to put it.
  if (std::filesystem::exists(real.parent_path().parent_path() / "share/velmora", ec)) return installed;
  return development;
}

std::string Resources::path(const std::string& name) {
  // The kernel's own record of the running file: right even when started through PATH.
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  return path(name, program, VELMORA_RESOURCES_DIR);
}

}  // namespace velmora
