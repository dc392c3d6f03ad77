#pragma once
// The whole of a file the code under test wrote, or "" when there is none to read.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fakes {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace fakes
