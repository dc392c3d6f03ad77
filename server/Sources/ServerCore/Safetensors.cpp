/*
 * Reads a safetensors header into a table of tensors, and answers which quantisation format a
 * layer uses. The file starts with an 8-byte length, then that many bytes of JSON, then the tensor
 * data, so dataStart is 8 plus the length. The constructor throws on a broken header but skips
 * single entries it can't use. quantFormat prefers the formats found in the metadata and otherwise
 * opens the file again for one small tensor.
 */
#include "ServerCore/Safetensors.hpp"

#include <filesystem>
#include <fstream>

#include "ServerCore/JSONValue.hpp"

namespace server {
namespace {

// All or nothing: a missing value, a non-array or one non-integer item gives none, never a partial
// list.
std::optional<std::vector<int64_t>> integers(const JSONValue* value) {
  if (!value || !value->asArray()) return std::nullopt;
  std::vector<int64_t> out;
  for (const auto& item : *value->asArray()) {
    auto number = item.asInt();
    if (!number) return std::nullopt;
    out.push_back(*number);
  }
  return out;
}

void readQuantMetadata(const JSONValue& metadata, std::map<std::string, std::string>& out) {
  auto members = metadata.asObject();
  if (!members) return;
  // A single non-string member makes the whole metadata count as unusable; past this loop asString
  // can be dereferenced.
  for (const auto& [key, value] : *members) {
    if (!value.asString()) return;
  }
  auto text = metadata.get("_quantization_metadata");
  if (!text) return;
  try {
    auto parsed = JSONValue::parse(*text->asString());
    auto layers = parsed.get("layers");
    if (!layers || !layers->asObject()) return;
    // Checked in a pass of its own, so a malformed entry leaves the map untouched and not half
    // filled.
    for (const auto& [layer, entry] : *layers->asObject()) {
      if (!entry.asObject()) return;
    }
    for (const auto& [layer, entry] : *layers->asObject()) {
      auto format = entry.get("format");
      // A layer without a format text is still recorded, with empty text, which tells it apart
      // from a layer that isn't listed.
      out[layer] = format && format->asString() ? *format->asString() : std::string();
    }
  } catch (const JSONError&) {
  }
}

}  // namespace

Safetensors::Safetensors(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw SafetensorsError("cannot open " + file);
  unsigned char lengthBytes[8];
  if (!in.read(reinterpret_cast<char*>(lengthBytes), 8)) throw SafetensorsError(file + " is too short");
  uint64_t length = 0;
  // The length is little-endian, so the loop starts at the last byte. Bytes 0x10, 0x01 and six
  // zeros give 272, and dataStart becomes 280.
  for (int i = 7; i >= 0; --i) length = (length << 8) | lengthBytes[i];
  // Two bytes is the shortest JSON object, "{}". The upper bound also keeps 8 + length below from
  // overflowing.
  if (length < 2 || length >= kMaxHeaderBytes) throw SafetensorsError(file + " is corrupt (header length)");
  // A cut file is refused before its claimed header length is allocated.
  std::error_code error;
  auto size = std::filesystem::file_size(file, error);
  if (error || size < 8 + length) throw SafetensorsError(file + " is corrupt (short header)");
  std::string text(static_cast<size_t>(length), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(length))) throw SafetensorsError(file + " is corrupt (short header)");
  JSONValue header;
  try {
    header = JSONValue::parse(text);
  } catch (const JSONError& error) {
    throw SafetensorsError(file + ": " + error.what());
  }
  if (!header.asObject()) throw SafetensorsError(file + " is corrupt (header is not an object)");
  Safetensors& out = *this;
  out.path = file;
  out.dataStart = static_cast<int64_t>(8 + length);
  for (const auto& [name, value] : *header.asObject()) {
    if (name == "__metadata__") continue;
    auto dtype = value.get("dtype");
    auto shape = integers(value.get("shape"));
    auto offsets = integers(value.get("data_offsets"));
    // An entry with a missing or mistyped member is left out, so a lookup later finds no such
    // tensor.
    if (!dtype || !dtype->asString() || !shape || !offsets) continue;
    out.tensors.emplace(name, Tensor{*dtype->asString(), *shape, *offsets});
  }
  if (auto metadata = header.get("__metadata__")) readQuantMetadata(*metadata, out.metadataQuant);
}

std::optional<std::string> Safetensors::quantFormat(const std::string& layer) const {
  // A metadata entry settles the answer even when its format is empty; the tensor is not consulted
  // then.
  if (auto it = metadataQuant.find(layer); it != metadataQuant.end()) return it->second;
  auto it = tensors.find(layer + ".comfy_quant");
  if (it == tensors.end() || it->second.dataOffsets.size() != 2) return std::nullopt;
  int64_t start = it->second.dataOffsets[0];
  int64_t length = it->second.dataOffsets[1] - start;
  // The tensor holds a short JSON text, so its size is limited before memory is allocated. Offsets
  // 100 and 140 with dataStart 280 mean 40 bytes read at 380.
  if (length < 1 || length > 65535 || start < 0) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in || !in.seekg(dataStart + start)) return std::nullopt;
  std::string bytes(static_cast<size_t>(length), '\0');
  in.read(bytes.data(), length);
  // A read cut off by the end of the file keeps just the bytes that arrived, and the parser judges
  // those.
  bytes.resize(static_cast<size_t>(in.gcount()));
  try {
    auto config = JSONValue::parse(bytes);
    if (!config.asObject()) return std::nullopt;
    auto format = config.get("format");
    return format && format->asString() ? *format->asString() : std::string();
  } catch (const JSONError&) {
    return std::nullopt;
  }
}

}  // namespace server
