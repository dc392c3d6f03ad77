/*
 * Builds quoted JSON strings byte by byte, after the text has been repaired to valid UTF-8;
 * multi-byte characters pass through unchanged.
 */
#include "Support/JsonString.hpp"

#include "Support/Utf8Text.hpp"

namespace support {

void appendJsonString(std::string& out, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  // Unsigned, so that bytes from 0x80 up do not compare as below 0x20.
  for (unsigned char c : repairUtf8(text)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

}  // namespace support
