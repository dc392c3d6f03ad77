/*
 * Small string helpers that take a view and return a new string. ASCII folding and trimming work
 * byte by byte, while the Unicode trim steps through code points with decodeUtf8. The address
 * helper narrows a single view in stages.
 */
#include "Support/Text.hpp"

#include "Support/Utf8Text.hpp"

namespace support {

std::string toLower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(kSpace) - begin + 1));
}

namespace {

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string trimmedUnicode(std::string_view text) {
  size_t begin = 0, end = 0, offset = 0;
  bool seen = false;
  while (offset < text.size()) {
    const size_t start = offset;
    const char32_t c = decodeUtf8(text, offset);
    if (isWhiteSpace(c)) continue;
    if (!seen) begin = start;
    seen = true;
    // Moves up after each code point that is not white space, so inner spaces survive and trailing
    // ones fall outside: " a b " gives "a b".
    end = offset;
  }
  return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::string urlHost(std::string_view address) {
  if (auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  address = address.substr(0, address.find_first_of("/?#"));
  if (auto user = address.rfind('@'); user != std::string_view::npos) address.remove_prefix(user + 1);
  return std::string(address);
}

}  // namespace support
