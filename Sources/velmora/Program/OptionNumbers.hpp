#pragma once
// The values of every command's number options, read by the one rule of the number text and
// refused as usage errors whose message names the option and the value.
#include <cstdint>
#include <string_view>

#include "Support/NumberText.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::OptionNumbers {

template <typename T>
T taken(const support::OptionNumber<T>& read) {
  if (!read.value) throw SmokeError(read.refusal);
  return *read.value;
}

inline int64_t integer(std::string_view option, std::string_view value) {
  return taken(support::readInteger(option, value));
}
inline uint64_t seed(std::string_view option, std::string_view value) { return taken(support::readSeed(option, value)); }
inline double number(std::string_view option, std::string_view value) { return taken(support::readNumber(option, value)); }
inline float single(std::string_view option, std::string_view value) { return taken(support::readFloat(option, value)); }

}  // namespace velmora::OptionNumbers
