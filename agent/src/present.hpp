#pragma once
// Which of the view's known model files are present, and which other model files lie on the
// volume; plus the path rules applied to every name received from outside.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace agent::present {

struct OtherFile {
  std::string path;
  uint64_t bytes = 0;
  bool operator==(const OtherFile&) const = default;
};

// The name ends in ".safetensors", in any case.
bool ends_with_safetensors(const std::string& name);
std::optional<std::filesystem::path> safe_relative(const std::string& text);
std::optional<std::string> safe_file_name(const std::string& text);
std::vector<std::string> scan_present(const std::filesystem::path& models, const std::vector<std::string>& known);
std::vector<OtherFile> scan_other(const std::filesystem::path& models, const std::vector<std::string>& known);

}  // namespace agent::present
