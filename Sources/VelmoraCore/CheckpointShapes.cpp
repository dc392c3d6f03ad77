/*
 * Works out how long a numbered layer stack is from the stored key names, and turns missing
 * tensors and contradicting sizes into load errors. numberedStack first collects the indices under
 * the stack, then walks the layers in order for the tensors each needs. The two size checks
 * compare values the caller has already read and use the checkpoint only to word the error.
 */
#include "VelmoraCore/CheckpointShapes.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

#include "VelmoraCore/LoadError.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace core {

namespace {

// The index of a stored key "<head><i>.<rest>", or none.
std::optional<int64_t> indexAfter(const std::string& key, const std::string& head) {
  size_t end = head.size();
  while (end < key.size() && std::isdigit(static_cast<unsigned char>(key[end]))) ++end;
  // At least one digit and then a dot must follow the head: under "blocks.",
  // "blocks.12.norm.weight" gives 12 and "blocks.x" gives none. The nine-digit limit keeps stoll
  // within range.
  if (end == head.size() || end >= key.size() || key[end] != '.' || end - head.size() > 9) return std::nullopt;
  return std::stoll(key.substr(head.size(), end - head.size()));
}

}  // namespace

int64_t numberedStack(const Checkpoint& checkpoint, const std::string& stack, const std::vector<std::string>& needs) {
  const std::string head = checkpoint.prefix() + stack + ".";
  const auto& arrays = checkpoint.arrays();
  std::set<int64_t> present;
  // The map is sorted, so the keys sharing the head sit together and the scan can stop at the
  // first that differs.
  for (auto it = arrays.lower_bound(head); it != arrays.end() && it->first.starts_with(head); ++it) {
    if (auto index = indexAfter(it->first, head)) present.insert(*index);
  }
  if (present.empty()) return 0;
  const int64_t count = *present.rbegin() + 1;
  const auto gap = [&](const std::string& name) {
    throw LoadError::missing(checkpoint.prefix() + name + " in " + checkpoint.path() + ", whose " + stack +
                             " run to " + std::to_string(count - 1));
  };
  // Stored indices 0, 1 and 3 give a count of 4, and this walk throws at 2.
  for (int64_t i = 0; i < count; ++i) {
    const std::string layer = stack + "." + std::to_string(i);
    if (!present.count(i)) gap(layer + "." + (needs.empty() ? std::string("*") : needs.front()));
    for (const auto& need : needs) {
      const std::string name = layer + "." + need;
      // Cuts the seven characters of ".weight", since storesLinear takes the layer's name.
      const bool linear = need.ends_with(".weight") && checkpoint.storesLinear(name.substr(0, name.size() - 7));
      if (!checkpoint.has(name) && !linear) gap(name);
    }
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

void requireVector(const Checkpoint& checkpoint, const std::string& key, const at::Tensor& t, int64_t length) {
  if (t.dim() != 1 || t.size(0) != length) {
    throw LoadError::unsupported(checkpoint.path() + ": " + checkpoint.prefix() + key + " is " + shapeText(t) +
                                 ", expected [" + std::to_string(length) + "]");
  }
}

}  // namespace core
