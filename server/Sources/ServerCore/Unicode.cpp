/*
 * Text helpers over UTF-8 that count, cut, compare and trim by what a reader sees as characters.
 * The grapheme functions convert to ICU's UTF-16 string, walk its boundaries and convert back;
 * pure ASCII takes a shortcut where the answer is known without ICU. Trimming works directly on
 * the UTF-8 bytes through decodeNext.
 */
#include "ServerCore/Unicode.hpp"
#include "Support/Utf8Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace server::unicode {
namespace {

bool isAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The iterator refers to the caller's string and doesn't own it, so that string must stay alive
// and unchanged while the iterator is used.
std::unique_ptr<icu::BreakIterator> graphemeIterator(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) return nullptr;
  it->setText(text);
  return it;
}

}  // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Normalising leaves ASCII as it is, so two ASCII texts with different bytes can't be equal.
  if (isAscii(a) && isAscii(b)) return false;
  UErrorCode status = U_ZERO_ERROR;
  // NFD splits composed characters: U+00E9 and "e" followed by U+0301 both become the latter pair
  // and compare equal. The instance belongs to ICU and must not be deleted.
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return false;
  auto x = nfd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size()))), status);
  auto y = nfd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size()))), status);
  return U_SUCCESS(status) && x == y;
}

size_t graphemeCount(std::string_view text) {
  if (isAscii(text)) {
    // CR LF is the one ASCII pair that forms a single cluster.
    size_t count = text.size();
    // "a\r\nb" has 4 bytes and counts as 3.
    for (size_t i = 1; i < text.size(); ++i) {
      if (text[i - 1] == '\r' && text[i] == '\n') --count;
    }
    return count;
  }
  auto unicodeText = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  auto it = graphemeIterator(unicodeText);
  // Without an iterator, code points serve as the count; combined characters then count more than
  // once.
  if (!it) return static_cast<size_t>(unicodeText.countChar32());
  size_t count = 0;
  // Each call returns the next boundary after the start, so the number of boundaries is the number
  // of clusters.
  for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) ++count;
  return count;
}

std::string graphemePrefix(std::string_view text, size_t count) {
  auto unicodeText = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  auto it = graphemeIterator(unicodeText);
  int32_t end = unicodeText.length();
  if (it) {
    int32_t p = it->first();
    // A text with fewer clusters than count runs into DONE, and end stays at the full length. A
    // count of 0 leaves p at the start and gives empty text.
    for (size_t i = 0; i < count && p != icu::BreakIterator::DONE; ++i) p = it->next();
    if (p != icu::BreakIterator::DONE) end = p;
  }
  std::string out;
  unicodeText.tempSubString(0, end).toUTF8String(out);
  return out;
}

// False means that visit stopped the walk or that no iterator could be made; empty text gives true
// without a visit. The view passed to visit points into a reused buffer and is valid only during
// that call.
bool forEachGrapheme(std::string_view text, const std::function<bool(std::string_view)>& visit) {
  auto unicodeText = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  auto it = graphemeIterator(unicodeText);
  if (!it) return false;
  int32_t start = it->first();
  std::string cluster;
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    cluster.clear();
    unicodeText.tempSubString(start, end - start).toUTF8String(cluster);
    if (!visit(cluster)) return false;
  }
  return true;
}

char32_t decodeNext(std::string_view text, size_t& offset) { return support::decodeUtf8(text, offset); }

bool isAlphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool hasNumericType(char32_t c) {
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isHorizontalSpace(char32_t c) {
  // Tab is a control character in Unicode, not a space separator, so it is named separately. Line
  // breaks are neither and stay.
  return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

std::string trimHorizontalSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!isHorizontalSpace(decodeNext(text, next))) break;
    begin = next;
  }
  size_t end = begin;
  size_t i = begin;
  // UTF-8 is decoded forwards, so the end is found by remembering where the last non-space
  // stopped. " a b " gives begin 1 and end 4, hence "a b"; a text of spaces alone gives empty
  // text.
  while (i < text.size()) {
    if (!isHorizontalSpace(decodeNext(text, i))) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace server::unicode
