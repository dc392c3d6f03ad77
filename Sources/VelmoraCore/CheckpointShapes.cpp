#include "VelmoraCore/CheckpointShapes.hpp"

#include <algorithm>
#include <cctype>

#include "VelmoraCore/LoadError.hpp"

namespace core {

int64_t blockCount(const Checkpoint& checkpoint, const std::string& stack) {
  const std::string head = stack + ".";
  int64_t count = 0;
  for (const auto& name : checkpoint.names()) {
    if (name.rfind(head, 0) != 0) continue;
    size_t end = head.size();
    while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
    if (end == head.size() || end >= name.size() || name[end] != '.') continue;
    count = std::max<int64_t>(count, std::stoll(name.substr(head.size(), end - head.size())) + 1);
  }
  return count;
}

void requireWidth(const Checkpoint& checkpoint, const std::string& key, int64_t got, int64_t want,
                  const std::string& what) {
  if (got != want) {
    throw LoadError::unsupported(checkpoint.prefix() + key + ": " + std::to_string(got) + " " + what +
                                 ", expected " + std::to_string(want));
  }
}

}  // namespace core
