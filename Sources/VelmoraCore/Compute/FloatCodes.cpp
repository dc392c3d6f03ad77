/*
 * Expands uint8 codes into floating-point tensors, one 8-bit float or two 4-bit floats per byte,
 * and rounds float32 values to a 16-bit format while keeping them in float32. Both decoders check
 * the dtype, then share one parallel table lookup that differs only in its table and values per
 * byte. The 256-entry table is built once, on first use; the 16-entry one is a constant.
 */
#include "VelmoraCore/Compute/Compute.hpp"

#include <ATen/Parallel.h>
#include <c10/util/Half.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace core {
namespace {

std::array<float, 256> makeE4M3Table() {
  std::array<float, 256> table{};
  for (int code = 0; code < 256; ++code) {
    const int exponent = (code >> 3) & 0xF;
    const int mantissa = code & 0x7;
    float magnitude;
    // Only 0x7F and 0xFF are NaN, and there are no infinities: the rest of the top exponent is
    // ordinary, so 0x7E is 1.75 * 2^8 = 448.
    if ((code & 0x7F) == 0x7F) {
      magnitude = std::numeric_limits<float>::quiet_NaN();
    } else if (exponent == 0) {
      // Subnormals have no implicit 1: mantissa / 8 * 2^-6 is mantissa * 2^-9.
      magnitude = std::ldexp(static_cast<float>(mantissa), -9);
    } else {
      magnitude = std::ldexp(1.0f + static_cast<float>(mantissa) / 8.0f, exponent - 7);
    }
    table[code] = (code & 0x80) ? -magnitude : magnitude;
  }
  return table;
}

const std::array<float, 256>& e4m3Table() {
  static const std::array<float, 256> table = makeE4M3Table();
  return table;
}

constexpr std::array<float, 16> kE2M1 = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                                         0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};

void requireUint8(const at::Tensor& codes, const char* what) {
  if (codes.scalar_type() != at::kByte) {
    throw std::invalid_argument(std::string(what) + ": codes must be uint8");
  }
}

// Decodes through a float32 table and converts once: every decoded value is exact in bfloat16,
// float16 and float32, so the conversion does not round.
at::Tensor lookup(const at::Tensor& codes, const float* table, int64_t perByte,
                  at::ScalarType dtype) {
  at::Tensor src = codes.contiguous();
  std::vector<int64_t> shape(src.sizes().begin(), src.sizes().end());
  // A zero-axis input gets an axis, so that there is a last one to multiply: packed codes [3, 5]
  // become [3, 10].
  if (shape.empty()) shape.push_back(1);
  shape.back() *= perByte;
  at::Tensor out = at::empty(shape, src.options().dtype(at::kFloat));
  const uint8_t* in = src.data_ptr<uint8_t>();
  float* dst = out.data_ptr<float>();
  at::parallel_for(0, src.numel(), 1 << 16, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      if (perByte == 1) {
        dst[i] = table[in[i]];
      } else {
        // The high four bits come first: 0x2F gives 1.0, then -6.0.
        dst[2 * i] = table[in[i] >> 4];
        dst[2 * i + 1] = table[in[i] & 0xF];
      }
    }
  });
  // Only one value per byte can return to zero axes; a packed scalar stays [2].
  if (codes.dim() == 0 && perByte == 1) out = out.reshape({});
  return dtype == at::kFloat ? out : out.to(dtype);
}

}  // namespace

float float8E4M3Value(uint8_t code) { return e4m3Table()[code]; }

at::Tensor decodeFloat8E4M3(const at::Tensor& codes, at::ScalarType dtype) {
  requireUint8(codes, "float8 e4m3");
  return lookup(codes, e4m3Table().data(), 1, dtype);
}

float e2m1Value(uint8_t code) { return kE2M1[code & 0xF]; }

at::Tensor decodeE2M1(const at::Tensor& codes, at::ScalarType dtype) {
  requireUint8(codes, "e2m1");
  return lookup(codes, kE2M1.data(), 2, dtype);
}

float roundBfloat16(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  if (std::isnan(value)) {
    // Setting the quiet bit keeps a NaN whose payload sits in the low half from being cut to
    // infinity, as 0x7F800001 would be.
    bits = (bits | 0x00400000u) & 0xFFFF0000u;
  } else {
    // Rounds to nearest, ties to even, by carrying into the kept half: 0x3F808000 falls to
    // 0x3F800000, while 0x3F818000, whose kept half is odd, rises to 0x3F820000. A carry past the
    // largest finite value gives infinity.
    bits += 0x7FFFu + ((bits >> 16) & 1u);
    bits &= 0xFFFF0000u;
  }
  float out;
  std::memcpy(&out, &bits, 4);
  return out;
}

// ATen's half rounds to nearest even, as the hardware's conversion does; GCC before 12 has no
// _Float16 in C++.
float roundFloat16(float value) { return static_cast<float>(c10::Half(value)); }

at::Tensor roundThrough(const at::Tensor& x, at::ScalarType dtype) {
  return x.to(dtype).to(at::kFloat);
}

}  // namespace core
