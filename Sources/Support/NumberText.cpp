/*
 * Prints numbers as text and reads them back under strict rules. Printing takes the shortest
 * scientific digits from std::to_chars and lays them out again in plain or exponent form. Real
 * numbers are read through a grammar check, strtof or strtod, and a finiteness check; integers go
 * through std::from_chars. The option readers try the strict parse first and run looser tests
 * after a failure, to choose the wording of the refusal.
 */
#include "Support/NumberText.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace support {
namespace {

// Splits the shortest scientific form "d.ddde±x" into its digits and decimal exponent.
template <typename T>
std::string shortestText(T value, double exponentialAbove) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same value of type
  // T, which is why floats are not widened to double first.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string sci(buffer, result.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto ePos = sci.find('e');
  std::string digits = sci.substr(0, ePos);
  int exponent = std::atoi(sci.c_str() + ePos + 1);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  std::string out = negative ? "-" : "";
  // Exponent form below 1e-4 and above the width where every whole value is exact.
  if (exponent < -4 || std::fabs(static_cast<double>(value)) > exponentialAbove) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp[16];
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp;
  }
  if (exponent < 0) {
    // 0.00075 has digits "75" and exponent -4, so three zeros go between the point and the digits.
    out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    return out;
  }
  // 1500 has digits "15" and four integer places, so two zeros are added: "1500.0". 29.97 has
  // digits "2997" and two integer places, so the point falls after "29".
  auto intDigits = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= intDigits) {
    out += digits + std::string(intDigits - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, intDigits) + "." + digits.substr(intDigits);
  }
  return out;
}

std::string printfText(const char* format, int digits, double value) {
  // snprintf cuts the text at 511 characters; the whole part of a double takes at most 309.
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, format, digits, value);
  return buffer;
}

}  // namespace

std::string formatDouble(double value) { return shortestText(value, 0x1.0p54); }

std::string formatFloat(float value) { return shortestText(value, 0x1.0p25); }

std::string formatFixed(double value, int digits) { return printfText("%.*f", digits, value); }

std::string formatExponent(double value, int digits) { return printfText("%.*e", digits, value); }

std::string formatWholeOrShortest(double value) {
  // Below 9e15 a whole double converts to int64_t exactly. Infinity and nan must not reach that
  // cast, which is undefined for them.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9e15) {
    return std::to_string(static_cast<int64_t>(value));
  }
  return formatDouble(value);
}

std::optional<int64_t> parseInt(std::string_view text) {
  int64_t value = 0;
  auto begin = text.data();
  // from_chars takes a minus but no plus, so the plus is skipped by hand. The next line then
  // refuses "+-5", which would otherwise read as -5.
  if (!text.empty() && text[0] == '+') ++begin;
  if (begin != text.data() && begin < text.data() + text.size() && *begin == '-') return std::nullopt;
  auto result = std::from_chars(begin, text.data() + text.size(), value);
  if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

namespace {

// Takes whatever strtof or strtod takes, hexadecimal, "inf" and "nan" included, and returns
// infinity on overflow; callers narrow this.
template <typename T>
std::optional<T> parseReal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // The C functions need a terminated string, which a string_view does not promise.
  std::string owned(text);
  const char* begin = owned.c_str();
  char* end = nullptr;
  errno = 0;
  T value;
  if constexpr (std::is_same_v<T, float>) {
    value = std::strtof(begin, &end);
  } else {
    value = std::strtod(begin, &end);
  }
  // The whole text must be used up, and since strtod skips leading blanks, the first character is
  // tested separately.
  if (end != begin + owned.size() || std::isspace(static_cast<unsigned char>(owned[0]))) {
    return std::nullopt;
  }
  return value;
}

// An optional sign, digits with an optional fraction, an optional exponent; nothing else.
bool isDecimalText(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    // Digits on both sides of the point are added up, so ".5" and "8." pass while "." does not.
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

// The grammar test comes first because strtod would accept "0x10"; the finiteness test then
// refuses "1e999", which is valid decimal text.
template <typename T>
std::optional<T> parseFiniteDecimal(std::string_view text) {
  if (!isDecimalText(text)) return std::nullopt;
  const auto value = parseReal<T>(text);
  if (value && !std::isfinite(*value)) return std::nullopt;
  return value;
}

template <typename T>
OptionNumber<T> refused(std::string_view option, const char* what, std::string_view value) {
  return {std::nullopt, std::string(option) + ": " + what + ": " + std::string(value)};
}

// The order of the tests picks the message: decimal text that failed to parse can only be out of
// range, "inf" is then not finite, and the rest, such as "0x10", is no number.
template <typename T>
OptionNumber<T> readReal(std::string_view option, std::string_view value) {
  if (const auto parsed = parseFiniteDecimal<T>(value)) return {parsed, ""};
  if (isDecimalText(value)) return refused<T>(option, "out of range", value);
  if (isNonFiniteNumber(value)) return refused<T>(option, "not a finite number", value);
  return refused<T>(option, "not a number", value);
}

}  // namespace

std::optional<double> parseDecimal(std::string_view text) { return parseFiniteDecimal<double>(text); }

std::optional<float> parseFloat(std::string_view text) { return parseFiniteDecimal<float>(text); }

bool isNonFiniteNumber(std::string_view text) {
  const auto value = parseReal<double>(text);
  return value && !std::isfinite(*value);
}

std::optional<uint64_t> parseUnsigned(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  // Refuses an empty text, a lone "+", a second sign and "-0".
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  uint64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

OptionNumber<int64_t> readInteger(std::string_view option, std::string_view value) {
  if (const auto parsed = parseInt(value)) return {parsed, ""};
  // Text that is no finite decimal: "1e999" is out of range, "7abc" is not a number.
  if (!parseDecimal(value)) return refused<int64_t>(option, isDecimalText(value) ? "out of range" : "not a number", value);
  // Here the value is a finite decimal that parseInt refused. Without a point or exponent it must
  // be too large; "1.5" and also "1e3" are reported as not whole.
  const bool whole = value.find_first_of(".eE") == std::string_view::npos;
  return refused<int64_t>(option, whole ? "out of range" : "not a whole number", value);
}

OptionNumber<uint64_t> readSeed(std::string_view option, std::string_view value) {
  if (const auto parsed = parseUnsigned(value)) return {parsed, ""};
  return {std::nullopt, std::string(option) + ": not a seed: " + std::string(value) +
                            " (seeds are whole numbers from 0 to 18446744073709551615)"};
}

OptionNumber<double> readNumber(std::string_view option, std::string_view value) {
  return readReal<double>(option, value);
}

OptionNumber<float> readFloat(std::string_view option, std::string_view value) { return readReal<float>(option, value); }

}  // namespace support
