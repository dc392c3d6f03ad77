#pragma once
// The options every image family's render takes, with the family's defaults; a member's Options
// adds its own beside them.
#include <cstdint>
#include <string>

namespace velmora::ImageRender {

struct FamilyOptions {
  std::string prompt;
  std::string out;
  int64_t width = 1024;
  int64_t height = 1024;
  uint64_t seed = 0;
  int64_t batch = 1;
  std::string models;  // Paths::models() unless given
};

}  // namespace velmora::ImageRender
