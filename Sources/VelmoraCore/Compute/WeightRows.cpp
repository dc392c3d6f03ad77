// Each decoder widens and scales eight values at a time where the values are computed, and reads
// a table where they are looked up (float8, E2M1): a row is decoded once per call.
#include "VelmoraCore/Compute/WeightRows.hpp"

#include <immintrin.h>

#include <stdexcept>
#include <string>

#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/Int8Dequantize.hpp"
#include "VelmoraCore/Compute/Int8RowQuantizer.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace core::detail {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("weight rows: " + what); }

// Rounds through the storage type and back to float32, as roundRow does for whole vectors; other
// types pass unchanged.
float roundTo(float v, at::ScalarType type) {
  switch (type) {
    case at::kBFloat16: return roundBfloat16(v);
    case at::kHalf: return roundFloat16(v);
    default: return v;
  }
}

// out[0 ... k - 1] rounded to `type` in place (float32: unchanged).
AVX2_F16C_TARGET void roundRow(float* out, int64_t k, at::ScalarType type) {
  if (type == at::kFloat) return;
  int64_t i = 0;
  if (type == at::kBFloat16) {
    for (; i + 8 <= k; i += 8) _mm256_storeu_ps(out + i, avx2::roundBfloat16x8(_mm256_loadu_ps(out + i)));
  } else if (avx2::hasF16c()) {
    for (; i + 8 <= k; i += 8) {
      const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(out + i), _MM_FROUND_TO_NEAREST_INT);
      _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
    }
  }
  // Takes the last k % 8 values, or the whole row when rounding to float16 on a CPU without F16C.
  for (; i < k; ++i) out[i] = roundTo(out[i], type);
}

// k codes (bytes, each XORed with `flip` to its int8 code) times s, each product rounded to float32.
AVX2_TARGET void scaledCodes(const uint8_t* c, int64_t k, uint8_t flip, float s, float* out) {
  const __m256 scale = _mm256_set1_ps(s);
  // Flipping the top bit subtracts 128 from an offset code: byte 0x05 becomes 0x85, which is -123
  // as int8. A flip of 0 leaves signed codes alone.
  const __m128i flips = _mm_set1_epi8(static_cast<char>(flip));
  int64_t i = 0;
  for (; i + 8 <= k; i += 8) {
    // The load reads exactly eight bytes, so the loop bound keeps it inside the row.
    const __m128i bytes = _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + i)), flips);
    _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes)), scale));
  }
  // The XOR is done in int, so the cast back to int8 is what restores the sign before the
  // conversion to float.
  for (; i < k; ++i) out[i] = static_cast<float>(static_cast<int8_t>(c[i] ^ flip)) * s;
}

void requireTwoAxes(const at::Tensor& t, at::ScalarType type, const char* what) {
  if (t.dim() != 2 || t.scalar_type() != type) {
    fail(std::string(what) + " " + shapeText(t) + " must be a two-axis " + c10::toString(type) + " array");
  }
}

}  // namespace

// The contiguous copy lets decode find row n at offset n * k, whatever the strides of w.
Float16Rows::Float16Rows(const at::Tensor& w) : w_(w.contiguous()) {
  if (w.dim() != 2 || (w.scalar_type() != at::kBFloat16 && w.scalar_type() != at::kHalf)) {
    fail("weight " + shapeText(w) + " must be a two-axis bfloat16 or float16 array");
  }
}

// Widening to float32 is exact, so no rounding follows, and the two scratch vectors go unused.
void Float16Rows::decode(int64_t n, float* out, std::vector<float>&, std::vector<float>&) const {
  const int64_t k = cols();
  if (w_.scalar_type() == at::kBFloat16) {
    avx2::widen(w_.data_ptr<c10::BFloat16>() + n * k, k, out);
  } else {
    avx2::widen(w_.data_ptr<c10::Half>() + n * k, k, out);
  }
}

bool Int8Rows::takes(int64_t k, int64_t group) { return int8::dequantizeRowsTakes(k, group); }

Int8Rows::Int8Rows(const at::Tensor& codes, bool offset128, const at::Tensor& scale, int64_t group,
                   at::ScalarType rounding)
    : codes_(codes.contiguous()), offset128_(offset128), group_(group), rounding_(rounding) {
  // The dtype must agree with offset128, because decode reads the codes as raw bytes and picks its
  // flip from that flag alone.
  requireTwoAxes(codes, offset128 ? at::kByte : at::kChar, "codes");
  if (!takes(codes.size(1), group)) {
    fail("rotation group " + std::to_string(group) + " for rows of " + std::to_string(codes.size(1)));
  }
  if (scale.defined()) {
    // One scale per row in whatever shape it comes, so [N, 1] is taken as well as [N]. An
    // undefined scale stays undefined and decode uses 1.
    if (scale.numel() != codes.size(0)) fail("scale " + shapeText(scale) + " for " + std::to_string(codes.size(0)) + " rows");
    scale_ = scale.to(at::kFloat).reshape({codes.size(0)}).contiguous();
  }
}

// Scales, then rotates, then rounds. Rounding comes last and once, so the rotation works on
// float32 products and not on values already rounded to the storage type.
void Int8Rows::decode(int64_t n, float* out, std::vector<float>& a, std::vector<float>& b) const {
  const int64_t k = cols();
  const float s = scale_.defined() ? scale_.data_ptr<float>()[n] : 1.0f;
  scaledCodes(static_cast<const uint8_t*>(codes_.data_ptr()) + n * k, k, offset128_ ? 0x80 : 0x00, s, out);
  if (group_ != 0) {
    // The scratch grows but never shrinks, so a caller that passes the same vectors for each row
    // allocates only when a longer row arrives.
    if (static_cast<int64_t>(a.size()) < k) a.resize(static_cast<size_t>(k));
    if (static_cast<int64_t>(b.size()) < k) b.resize(static_cast<size_t>(k));
    // The rotation reads the whole row before it writes it back.
    int8::quant::rotateRowAvx2(out, k, group_, out, a, b);
  }
  roundRow(out, k, rounding_);
}

Fp8Rows::Fp8Rows(const at::Tensor& codes, float scale, at::ScalarType rounding) : codes_(codes.contiguous()) {
  requireTwoAxes(codes, at::kByte, "float8 codes");
  // A byte has 256 values, so scale and rounding are settled here for every code and decode is
  // left with a lookup that can't run out of range.
  for (int c = 0; c < 256; ++c) values_[c] = roundTo(float8E4M3Value(static_cast<uint8_t>(c)) * scale, rounding);
}

void Fp8Rows::decode(int64_t n, float* out, std::vector<float>&, std::vector<float>&) const {
  const int64_t k = cols();
  const uint8_t* c = codes_.data_ptr<uint8_t>() + n * k;
  for (int64_t i = 0; i < k; ++i) out[i] = values_[c[i]];
}

Nvfp4Rows::Nvfp4Rows(const at::Tensor& codes, const at::Tensor& tiledScales, float tensorScale,
                     at::ScalarType rounding)
    : codes_(codes.contiguous()), tiledScales_(tiledScales.contiguous()), values_(256 * 16) {
  requireTwoAxes(codes, at::kByte, "nvfp4 codes");
  requireTwoAxes(tiledScales, at::kByte, "nvfp4 block scales");
  // A tile of scales covers 128 rows by 4 blocks. A block is 16 values, or 8 code bytes, so a
  // row's bytes must come in multiples of 32 and there is one scale for every 8 of them.
  if (codes.size(0) % 128 != 0 || codes.size(1) % 32 != 0 || tiledScales.size(0) != codes.size(0) ||
      tiledScales.size(1) != codes.size(1) / 8) {
    fail("nvfp4 codes " + shapeText(codes) + " and block scales " + shapeText(tiledScales) + " aren't whole tiles");
  }
  for (int c = 0; c < 256; ++c) {
    // The block scale is rounded before it multiplies the value, and the product is rounded again;
    // folding the two steps into one could change the last bit.
    const float s = roundTo(float8E4M3Value(static_cast<uint8_t>(c)) * tensorScale, rounding);
    for (int v = 0; v < 16; ++v) values_[c * 16 + v] = roundTo(e2m1Value(static_cast<uint8_t>(v)) * s, rounding);
  }
}

void Nvfp4Rows::decode(int64_t n, float* out, std::vector<float>&, std::vector<float>&) const {
  const int64_t bytes = codes_.size(1), blocks = bytes / 8, tileColumns = blocks / 4;
  const uint8_t* c = codes_.data_ptr<uint8_t>() + n * bytes;
  // Row n's scales lie in its tile row, 16 bytes apart within a tile of 512.
  const uint8_t* tiles = tiledScales_.data_ptr<uint8_t>() + (n / 128) * tileColumns * 512 + (n % 32) * 16 +
                         (n % 128 / 32) * 4;
  for (int64_t j = 0; j < blocks; ++j) {
    // The scale's code picks its run of 16 entries in the table, which serves all 16 values of the
    // block.
    const float* values = values_.data() + tiles[(j / 4) * 512 + j % 4] * 16;
    for (int64_t i = 0; i < 8; ++i) {
      const uint8_t byte = c[j * 8 + i];
      // The high nibble comes first: byte 0xA3 writes entry 10, then entry 3.
      out[j * 16 + 2 * i] = values[byte >> 4];
      out[j * 16 + 2 * i + 1] = values[byte & 0xF];
    }
  }
}

}  // namespace core::detail
