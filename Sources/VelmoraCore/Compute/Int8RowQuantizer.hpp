#pragma once
// The one-row steps of the int8 row quantiser and the row rotation: the portable rotation, the
// AVX2 forms and the AVX-512 row quantiser.

#include <c10/util/BFloat16.h>

#include <cstdint>
#include <vector>

namespace core::int8::quant {

// Values of a row that rotate as one piece: groups rotate apart, so a row splits into pieces of
// whole groups, and a decoded token's one or two rows share the threads too.
inline constexpr int64_t kRotationPiece = 1024;
inline int64_t rotationPiece(int64_t k, int64_t group) {
  return kRotationPiece % group == 0 && k % kRotationPiece == 0 ? kRotationPiece : k;
}

// The radix-4 Hadamard stages of a row of k floats in a (b is scratch; the result ends in a),
// unnormalised: the portable form every other path matches.
void rotatePortable(std::vector<float>& a, std::vector<float>& b, int64_t k, int64_t group);

// One row of k bfloat16 values rotated by groups, rounded and coded, bit for bit as the portable
// row step (group 0: coded unrotated, bit for bit as the AVX-512 step); a and b are scratch rows
// of k floats. k is a multiple of 16.
void quantizeRowAvx2(const c10::BFloat16* x, int64_t k, int64_t group, int8_t* codes, float* scale,
                     std::vector<float>& a, std::vector<float>& b);

// The same row step on AVX-512 F and BW (a needs k floats; b is not needed), bit for bit. k is a
// multiple of 256.
void quantizeRowAvx512(const c10::BFloat16* x, int64_t k, int64_t group, int8_t* codes, float* scale,
                       std::vector<float>& a);

// One row rotated, normalised and rounded once to its own type, bit for bit as rotatePortable
// followed by the normalisation. k is a multiple of 16.
void rotateRowAvx2(const c10::BFloat16* x, int64_t k, int64_t group, c10::BFloat16* out, std::vector<float>& a,
                   std::vector<float>& b);
void rotateRowAvx2(const float* x, int64_t k, int64_t group, float* out, std::vector<float>& a,
                   std::vector<float>& b);
// The bfloat16 form with its rounded results held as float32, for a product that reads them so.
void rotateRowAsFloatAvx2(const c10::BFloat16* x, int64_t k, int64_t group, float* out, std::vector<float>& a,
                          std::vector<float>& b);

}  // namespace core::int8::quant
