#pragma once
// Number text as every program of the system prints it: the shortest decimal that reads back
// to the same value, whole values with ".0", very small and very large values in exponent form
// ("1e-05", "1e+16").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// Shortest round-trip text of a double ("1.0", "0.75", "1e-05", "inf", "nan").
std::string formatDouble(double value);
// Shortest round-trip text of a 32-bit float, by the same rules at float precision.
std::string formatFloat(float value);
// printf-style fixed and exponent forms ("%.1f", "%.3e").
std::string formatFixed(double value, int digits);
std::string formatExponent(double value, int digits);
// Whole doubles as integers ("48"), anything else in shortest form ("29.97").
std::string formatWholeOrShortest(double value);

// Strict parses of a whole string (no blanks, no trailing text). Nullopt when invalid.
std::optional<int64_t> parseInt(std::string_view text);
// The rule of every number option: decimal text only (an optional sign, digits with an optional
// fraction, an optional exponent: "-1.5e3", ".5", "8."), no hexadecimal, no "inf" or "nan", and
// a finite value ("1e999" is refused).
std::optional<double> parseDecimal(std::string_view text);
// The same rule for a 32-bit float: a value past the float range ("1e39") is refused.
std::optional<float> parseFloat(std::string_view text);
// Text that names a number the rule refuses as not finite ("inf", "-nan", "1e999"), so that a
// refusal can say the value must be finite rather than that it is no number.
bool isNonFiniteNumber(std::string_view text);
// A decimal whole number without a sign that fits 64 bits ("+7" allowed, "-0" not).
std::optional<uint64_t> parseUnsigned(std::string_view text);

// The value of a number option read by the rule above: the number, or the refusal that names the
// option and the value (each program throws it as its own usage error).
template <typename T>
struct OptionNumber {
  std::optional<T> value;
  std::string refusal;
};
// A decimal whole number with one optional sign that fits 64 bits: "--width: not a number: 7abc",
// "--width: not a whole number: 1.5", "--width: out of range: 99999999999999999999".
OptionNumber<int64_t> readInteger(std::string_view option, std::string_view value);
// A seed, 0 to 2^64 - 1 with an optional "+": "--seed: not a seed: -1 (seeds are whole numbers
// from 0 to 18446744073709551615)".
OptionNumber<uint64_t> readSeed(std::string_view option, std::string_view value);
// A finite decimal number: "--shift-video: not a number: 0x10", "--vsa-keep: not a finite
// number: inf"; past the type's range "--shift-video: out of range: 1e39".
OptionNumber<double> readNumber(std::string_view option, std::string_view value);
OptionNumber<float> readFloat(std::string_view option, std::string_view value);

// Gigabytes of 10^9 bytes.
inline double bytesToGB(double bytes) { return bytes / 1e9; }

}  // namespace support
