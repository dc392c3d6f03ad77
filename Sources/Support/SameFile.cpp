#include "Support/SameFile.hpp"

#include <filesystem>

namespace support {

std::optional<SharedFile> sharedFile(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs) {
  for (const auto& output : outputs) {
    for (const auto& input : inputs) {
      std::error_code error;
      if (!output.empty() && !input.empty() && std::filesystem::equivalent(output, input, error)) {
        return SharedFile{output, input};
      }
    }
  }
  return std::nullopt;
}

}  // namespace support
