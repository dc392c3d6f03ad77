/*
 * Splits a multipart body into parts by searching for its boundary, and compares a file's first
 * bytes with what its extension promises. multipartFile gets the boundary from boundaryOf, walks
 * the body with find and picks one part; mismatch looks up a Sniff for the extension and words the
 * complaint itself. Both report through optionals: no part means the body is no usable form, while
 * no mismatch text means nothing to object to.
 */
#include "ServerCore/Upload.hpp"
#include "Support/Utf8Text.hpp"

#include <string.h>

#include <vector>

#include "ServerCore/Folders.hpp"
#include "ServerCore/Unicode.hpp"

namespace server {
namespace {

std::optional<std::string> boundaryOf(const std::string& contentType) {
  // The lowered copy is used to search and contentType to cut, as boundaries are case-sensitive;
  // ASCII lowering keeps the offsets equal. From `multipart/form-data; boundary="aB"; x=1` the
  // steps leave `"aB"`, then aB.
  auto lower = lowercasedAscii(contentType);
  if (lower.rfind("multipart/form-data", 0) != 0) return std::nullopt;
  auto at = lower.find("boundary=");
  if (at == std::string::npos) return std::nullopt;
  auto rest = contentType.substr(at + 9);
  rest = rest.substr(0, rest.find(';'));
  auto first = rest.find_first_not_of(" \t");
  rest = first == std::string::npos ? std::string() : rest.substr(first, rest.find_last_not_of(" \t") - first + 1);
  if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') rest = rest.substr(1, rest.size() - 2);
  if (rest.empty()) return std::nullopt;
  return rest;
}

// An empty filename="" counts as no file name, so multipartFile passes over that part while
// looking for a file. Without a closing quote the name runs to the end of the headers.
std::optional<std::string> filenameIn(const std::string& headers) {
  static const std::string key = "filename=\"";
  auto at = headers.find(key);
  if (at == std::string::npos) return std::nullopt;
  auto start = at + key.size();
  auto end = headers.find('"', start);
  auto name = headers.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (name.empty()) return std::nullopt;
  return name;
}

// memmem's two-way search: linear in the haystack whatever the bytes.
size_t find(std::string_view haystack, std::string_view needle, size_t from) {
  // The subtraction below is unsigned and would wrap if from lay past the end. The result counts
  // from the start of haystack, not from `from`.
  if (from > haystack.size()) return std::string_view::npos;
  const void* at = ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  return at ? static_cast<size_t>(static_cast<const char*>(at) - haystack.data()) : std::string_view::npos;
}

// kind goes into the error text after "isn't" or "not", so it carries its own article.
struct Sniff {
  const char* kind;
  bool (*fits)(std::string_view head);
};

bool startsWith(std::string_view head, std::string_view prefix) { return head.substr(0, prefix.size()) == prefix; }
// The form name sits at bytes 8 to 11, after RIFF and a four-byte size, hence the minimum of 12
// bytes.
bool riff(std::string_view head, std::string_view form) { return head.size() >= 12 && startsWith(head, "RIFF") && head.substr(8, 4) == form; }

const Sniff* sniffFor(const std::string& ext) {
  static const Sniff wav{"a WAV (RIFF/WAVE)", [](std::string_view h) { return riff(h, "WAVE"); }};
  static const Sniff flac{"a FLAC", [](std::string_view h) { return startsWith(h, "fLaC"); }};
  // Either a leading ID3 tag or a frame sync, which is eleven set bits: FF FB passes, FF D8 does
  // not.
  static const Sniff mp3{"an MP3", [](std::string_view h) {
    return startsWith(h, "ID3") || (h.size() >= 2 && static_cast<unsigned char>(h[0]) == 0xFF &&
                                    static_cast<unsigned char>(h[1]) >= 0xE0);
  }};
  static const Sniff png{"a PNG", [](std::string_view h) { return startsWith(h, "\x89PNG"); }};
  static const Sniff jpeg{"a JPEG", [](std::string_view h) { return startsWith(h, "\xFF\xD8\xFF"); }};
  static const Sniff webp{"a WebP", [](std::string_view h) { return riff(h, "WEBP"); }};
  if (ext == "wav") return &wav;
  if (ext == "flac") return &flac;
  if (ext == "mp3") return &mp3;
  if (ext == "png") return &png;
  if (ext == "jpg" || ext == "jpeg") return &jpeg;
  if (ext == "webp") return &webp;
  return nullptr;
}

}  // namespace

std::optional<std::string> Upload::boundary(const std::string& contentType) { return boundaryOf(contentType); }

std::optional<Upload::Part> Upload::multipartFile(std::string_view body, const std::optional<std::string>& contentType) {
  if (!contentType) return std::nullopt;
  auto boundary = boundaryOf(*contentType);
  if (!boundary || boundary->size() > kBoundaryLimit) return std::nullopt;
  const std::string delimiter = "--" + *boundary;
  // Data ends at the line break before the next delimiter, so that CRLF isn't part of the file.
  const std::string ending = "\r\n" + delimiter;
  std::vector<Part> parts;
  size_t at = 0;
  while (true) {
    auto found = find(body, delimiter, at);
    if (found == std::string_view::npos) break;
    size_t afterDelimiter = found + delimiter.size();
    // A delimiter followed by "--" closes the form.
    if (body.substr(afterDelimiter, 2) == "--") break;
    auto blank = find(body, "\r\n\r\n", afterDelimiter);
    if (blank == std::string_view::npos) break;
    auto headers = support::repairUtf8(body.substr(afterDelimiter, blank - afterDelimiter));
    size_t dataStart = blank + 4;
    auto end = find(body, ending, dataStart);
    // A part with no delimiter after it is dropped; the parts already gathered still count.
    if (end == std::string_view::npos) break;
    parts.push_back({filenameIn(headers), std::string(body.substr(dataStart, end - dataStart))});
    // Skips the CRLF and lands on the delimiter that ended this part, which also opens the next
    // one.
    at = end + 2;
  }
  for (auto& part : parts) {
    if (part.filename) return std::move(part);
  }
  if (parts.empty()) return std::nullopt;
  return std::move(parts.front());
}

std::optional<std::string> Upload::mismatch(std::string_view ext, std::string_view bytes) {
  auto sniff = sniffFor(lowercasedAscii(ext));
  if (!sniff) return std::nullopt;
  // Twelve bytes cover the longest test, the RIFF one.
  auto head = bytes.substr(0, 12);
  if (sniff->fits(head)) return std::nullopt;
  // Checked after the sniff has failed, to give a more useful hint for a form sent without its
  // Content-Type.
  if (startsWith(bytes, "--")) {
    return "the file is a multipart form, not " + std::string(sniff->kind) +
           " file: send the raw bytes (curl --data-binary @file) or multipart/form-data with its Content-Type header";
  }
  static const char* hex = "0123456789abcdef";
  std::string start;
  // Shows at most eight bytes in hex, so a file starting with "GIF8" reads "47 49 46 38" and so
  // on.
  for (size_t i = 0; i < bytes.size() && i < 8; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (i) start += ' ';
    start += hex[c >> 4];
    start += hex[c & 15];
  }
  return "the file isn't " + std::string(sniff->kind) + " file (it starts " + start + ")";
}

}  // namespace server
