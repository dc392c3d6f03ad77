/*
 * Checks, repairs, decodes and shortens UTF-8. Repairing, decoding and validating share
 * sequenceLength, so they agree on where a sequence ends and how many bytes an ill-formed one
 * takes. Shortening leaves the search for character boundaries to ICU.
 */
#include "Support/Utf8Text.hpp"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <memory>

namespace support {
namespace {

// Length of the well-formed sequence at `i`, or the length of its maximal ill-formed prefix
// as a negative number (at least one byte).
int sequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // Only the second byte has a narrower range: after E0 a lower one would be an overlong form,
    // after ED a higher one would encode a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    // F0 with a second byte under 90 would be overlong, and F4 with one over 8F would pass
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // The k bytes up to here were acceptable, so they form one ill-formed unit. E2 82 at the end
    // of the text gives -2; in E2 82 41 the result is also -2, and 41 is then read afresh.
    if (i + k >= s.size()) return -k;
    unsigned char b = byte(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return -k;
  }
  return need + 1;
}

}  // namespace

std::string repairUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  std::string out(bytes.substr(0, i));
  if (i == bytes.size()) return out;
  out.reserve(bytes.size());
  while (i < bytes.size()) {
    int length = sequenceLength(bytes, i);
    if (length > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(length)));
      i += static_cast<std::size_t>(length);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-length);
    }
  }
  return out;
}

char32_t decodeUtf8(std::string_view text, std::size_t& offset) {
  int length = sequenceLength(text, offset);
  if (length < 0) {
    offset += static_cast<std::size_t>(-length);
    return U'\uFFFD';
  }
  auto byte = [&](int k) { return static_cast<char32_t>(static_cast<unsigned char>(text[offset + k])); };
  // The shift leaves just the payload bits of the lead byte, 0x0F for length 3. E2 82 AC thus
  // builds 0x2, 0x82 and then 0x20AC.
  char32_t code = length == 1 ? byte(0) : byte(0) & (0x7F >> length);
  for (int k = 1; k < length; ++k) code = (code << 6) | (byte(k) & 0x3F);
  offset += static_cast<std::size_t>(length);
  return code;
}

bool isValidUtf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    int length = sequenceLength(bytes, i);
    if (length < 0) return false;
    i += static_cast<std::size_t>(length);
  }
  return true;
}

std::string prefixCharacters(std::string_view utf8, std::size_t count) {
  if (utf8.size() <= count) return std::string(utf8);  // fewer bytes than characters asked
  UErrorCode status = U_ZERO_ERROR;
  // The UText reads the UTF-8 bytes in place, so the boundaries ICU reports are byte offsets that
  // substr can use directly.
  std::unique_ptr<UText, decltype(&utext_close)> text(
      utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status),
      &utext_close);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(
      ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status), &ubrk_close);
  if (U_FAILURE(status)) return std::string(utf8.substr(0, count));
  ubrk_setUText(breaks.get(), text.get(), &status);
  if (U_FAILURE(status)) return std::string(utf8.substr(0, count));
  // The first boundary is 0, so a count of 0 returns an empty string.
  int32_t end = ubrk_first(breaks.get());
  for (std::size_t k = 0; k < count; ++k) {
    int32_t next = ubrk_next(breaks.get());
    // The text has fewer characters than asked for, so it is returned whole.
    if (next == UBRK_DONE) return std::string(utf8);
    end = next;
  }
  return std::string(utf8.substr(0, static_cast<std::size_t>(end)));
}

}  // namespace support
