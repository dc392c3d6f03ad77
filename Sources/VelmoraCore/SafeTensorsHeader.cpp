/*
 * Turns the start of a safetensors file into a list of entries whose offsets can be used without
 * further checks. The length prefix is bounded first, then the JSON text is checked for depth,
 * parsed and searched for repeated names. Each tensor member goes through parseEntry, which judges
 * it alone against the data size, and checkCoverage then judges the entries together. The first
 * failed check throws, so a caller never gets a partly filled header.
 */
#include "VelmoraCore/SafeTensorsHeader.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>

#include "Support/JsonDepth.hpp"

namespace core {
namespace {

using nlohmann::json;

[[noreturn]] void failHeader(const std::filesystem::path& path, const std::string& what) {
  throw SafeTensorsError(path.string() + ": " + what);
}

// Starts at the last byte, the most significant one, and shifts each earlier byte in below it: 72,
// 1 and six zeros give 328.
uint64_t readLittleEndian64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Unsigned integer member of a JSON value, or nullopt.
std::optional<uint64_t> asUnsigned(const json& v) {
  // The parser stores non-negative integers as unsigned; the next branch covers a signed value
  // that is not negative. Fractions, and integers too large for 64 bits, which the parser turns
  // into floating point, give nullopt.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// Checks one entry in dependency order: the dtype gives the element size, the shape gives the
// element count, and the offsets must then span exactly their product.
SafeTensorInfo parseEntry(const std::filesystem::path& path, const std::string& name,
                          const json& entry, uint64_t dataSize) {
  const std::string where = "tensor " + name + ": ";
  if (!entry.is_object()) failHeader(path, where + "entry is not an object");
  SafeTensorInfo info;
  info.name = name;
  auto dt = entry.find("dtype");
  if (dt == entry.end() || !dt->is_string()) failHeader(path, where + "no dtype");
  auto dtype = dtypeFromSafetensorsCode(dt->get_ref<const std::string&>());
  if (!dtype) failHeader(path, where + "unknown dtype " + dt->get<std::string>());
  info.dtype = *dtype;
  auto shape = entry.find("shape");
  if (shape == entry.end() || !shape->is_array()) failHeader(path, where + "no shape");
  // Starts at 1 so that an empty shape, a scalar, counts as one element; a dimension of 0 makes
  // the count 0.
  uint64_t count = 1;
  for (const auto& d : *shape) {
    auto dim = asUnsigned(d);
    // Dimensions are kept as int64_t, so a larger value would turn negative in the cast below.
    if (!dim || *dim > static_cast<uint64_t>(INT64_MAX)) failHeader(path, where + "bad shape " + shape->dump());
    // A wrapped product could match a small byte range while the shape claims far more elements.
    if (__builtin_mul_overflow(count, *dim, &count))
      failHeader(path, where + "shape " + shape->dump() + " has too many elements");
    info.shape.push_back(static_cast<int64_t>(*dim));
  }
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, static_cast<uint64_t>(dtypeSize(info.dtype)), &bytes))
    failHeader(path, where + "shape " + shape->dump() + " has too many elements");
  auto offsets = entry.find("data_offsets");
  if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2)
    failHeader(path, where + "no data_offsets");
  auto begin = asUnsigned((*offsets)[0]), end = asUnsigned((*offsets)[1]);
  // Ruling out begin > end here keeps the unsigned subtraction below from wrapping.
  if (!begin || !end || *begin > *end || *end > dataSize)
    failHeader(path, where + "data_offsets " + offsets->dump() + " outside the data (" +
                   std::to_string(dataSize) + " bytes)");
  info.begin = *begin;
  info.end = *end;
  // A float32 tensor of shape [4, 64] has 256 elements, so its offsets must lie exactly 1024 bytes
  // apart.
  if (info.end - info.begin != bytes)
    failHeader(path, where + "holds " + std::to_string(info.end - info.begin) + " bytes, its shape " +
                   shape->dump() + " of " + std::string(dtypeName(info.dtype)) + " needs " +
                   std::to_string(bytes));
  return info;
}

// The format's rule: sorted by offset, the entries cover the data exactly, without holes or
// overlaps.
void checkCoverage(const std::filesystem::path& path, std::vector<SafeTensorInfo> infos,
                   uint64_t dataSize) {
  // Sorts its own copy, leaving the caller's order alone. The tie on end puts an empty tensor
  // first: 16 to 16 must come before 16 to 32, or it would be reported as an overlap.
  std::sort(infos.begin(), infos.end(), [](const auto& a, const auto& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  // The end of the data covered so far, and thus the only offset at which the next tensor may
  // begin.
  uint64_t at = 0;
  for (const auto& i : infos) {
    if (i.begin < at) failHeader(path, "tensor " + i.name + " overlaps the tensor before it");
    if (i.begin > at) failHeader(path, "hole in the data before tensor " + i.name);
    at = i.end;
  }
  // Catches bytes left after the last tensor; with no tensors at all, the data section must be
  // empty.
  if (at != dataSize)
    failHeader(path, "the data section holds " + std::to_string(dataSize) + " bytes, the tensors " +
                   std::to_string(at));
}

}  // namespace

SafeTensorsHeader readSafeTensorsHeader(const std::filesystem::path& path, const unsigned char* bytes,
                                        uint64_t size) {
  if (size < 8) failHeader(path, "truncated: " + std::to_string(size) + " bytes, no header length");
  const uint64_t headerSize = readLittleEndian64(bytes);
  if (headerSize > kMaxSafeTensorsHeader)
    failHeader(path, "header length " + std::to_string(headerSize) + " is over the limit of " +
                   std::to_string(kMaxSafeTensorsHeader) + " bytes");
  // Compared with size - 8, which cannot wrap after the first check, whereas headerSize + 8 is not
  // yet known to fit the file.
  if (headerSize > size - 8)
    failHeader(path, "header length " + std::to_string(headerSize) + " runs past the end of the file (" +
                   std::to_string(size) + " bytes)");
  const char* text = reinterpret_cast<const char*>(bytes + 8);
  // Runs on the raw text, before the parser builds any value from it.
  if (support::jsonNestsDeeper(std::string_view(text, headerSize)))
    failHeader(path, "header nests deeper than " + std::to_string(support::kMaxJsonDepth) + " levels");
  // JSON lets a later member replace an earlier one of the same name; a header that names a
  // tensor (or a field) twice is not one file's description, so it is refused.
  std::vector<std::set<std::string>> open;
  std::optional<std::string> repeated;
  // Keeps one set of names per object still open, so a name clashes only within its own object:
  // two tensors may each have a dtype, but one tensor may not have two. Returning true keeps every
  // parsed value.
  const json::parser_callback_t seen = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) open.emplace_back();
    if (event == json::parse_event_t::object_end && !open.empty()) open.pop_back();
    if (event == json::parse_event_t::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second &&
        !repeated)
      repeated = parsed.get<std::string>();
    return true;
  };
  // With exceptions off, malformed text yields a discarded value, which is reported below as a
  // SafeTensorsError.
  json header = json::parse(text, text + headerSize, seen, false);
  if (header.is_discarded()) failHeader(path, "header is not JSON");
  if (repeated) failHeader(path, "header names " + *repeated + " twice");
  if (!header.is_object()) failHeader(path, "header is not a JSON object");
  SafeTensorsHeader out;
  // For a file of 1096 bytes with a header of 64, the data starts at 72 and holds 1024 bytes.
  out.dataStart = 8 + headerSize;
  const uint64_t dataSize = size - out.dataStart;
  for (auto it = header.begin(); it != header.end(); ++it) {
    if (it.key() == "__metadata__") {
      if (!it->is_object()) failHeader(path, "__metadata__ is not an object");
      for (auto m = it->begin(); m != it->end(); ++m) {
        if (!m->is_string()) failHeader(path, "__metadata__ value of " + m.key() + " is not a string");
        out.metadata[m.key()] = m->get<std::string>();
      }
      continue;
    }
    out.tensors.push_back(parseEntry(path, it.key(), *it, dataSize));
  }
  checkCoverage(path, out.tensors, dataSize);
  // Names are unique by now, so this order is fully determined.
  std::sort(out.tensors.begin(), out.tensors.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace core
