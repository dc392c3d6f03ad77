#pragma once
// Float views of the element types the fused loops read and write.

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include <cstdint>
#include <cstring>

namespace core::detail {

inline float toFloat(float v) { return v; }
inline float toFloat(c10::BFloat16 v) {
  uint32_t bits = static_cast<uint32_t>(v.x) << 16;
  float out;
  std::memcpy(&out, &bits, 4);
  return out;
}
inline float toFloat(c10::Half v) { return static_cast<float>(v); }

template <typename T>
inline T fromFloat(float v);
template <>
inline float fromFloat<float>(float v) { return v; }
template <>
inline c10::BFloat16 fromFloat<c10::BFloat16>(float v) {
  return c10::BFloat16(v);  // round to nearest even, NaN kept
}
template <>
inline c10::Half fromFloat<c10::Half>(float v) { return c10::Half(v); }

}  // namespace core::detail
