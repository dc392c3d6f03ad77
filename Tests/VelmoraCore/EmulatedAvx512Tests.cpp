// The emulated build's AVX-512 stand-ins, each against its instruction's published definition
// (Intel's pseudo-code; for the reductions, which are sequences rather than instructions, the
// sequence GCC's header defines), written here as scalar code, on random vectors rich in NaNs,
// signed zeros, infinities, denormals and halfway cases, under each rounding the kernels can ask
// for. Built only in the emulated build, with -frounding-math, so that the scalar references
// round as the floating-point environment says.
#include "VelmoraCore/Compute/Avx512Target.hpp"
#include "VelmoraCore/Compute/CpuClass.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>

#define LANES AVX512_TARGET_OF("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx512bf16")

namespace {

using F16 = std::array<float, 16>;
using I16 = std::array<int32_t, 16>;

constexpr int kVectors = 3000;

uint32_t bitsOf(float x) { return std::bit_cast<uint32_t>(x); }
float floatOf(uint32_t b) { return std::bit_cast<float>(b); }
bool isNan(float x) { return x != x; }

// Same bits, or both NaN where the definition leaves the NaN's payload open.
::testing::AssertionResult sameFloat(float expected, float actual, bool anyNan = false) {
  if (bitsOf(expected) == bitsOf(actual) || (anyNan && isNan(expected) && isNan(actual))) {
    return ::testing::AssertionSuccess();
  }
  char text[160];
  std::snprintf(text, sizeof text, "expected %a (0x%08x), got %a (0x%08x)", expected, bitsOf(expected), actual,
                bitsOf(actual));
  return ::testing::AssertionFailure() << text;
}

// Floats of every kind: normal numbers near 1 and across the range, denormals, signed zeros and
// infinities, quiet and signalling NaNs, and any bits at all.
class Values {
 public:
  explicit Values(uint32_t seed) : rng_(seed) {}
  float any() {
    switch (pick(10)) {
      case 0: return floatOf(static_cast<uint32_t>(rng_()));
      case 1: return floatOf((static_cast<uint32_t>(rng_()) & 0x807FFFFFu));  // denormal or zero
      case 2: return pick(2) ? 0.0f : -0.0f;
      case 3: return pick(2) ? INFINITY : -INFINITY;
      case 4: return floatOf(0x7FC00000u | (pick(2) << 31) | (static_cast<uint32_t>(rng_()) & 0x3FFFFFu));
      case 5: return floatOf(0x7F800001u | (pick(2) << 31) | (static_cast<uint32_t>(rng_()) & 0x3FFFFEu));
      case 6: return std::ldexp(uniform(1.0f, 2.0f), static_cast<int>(pick(300)) - 150) * sign();
      default: return uniform(-4.0f, 4.0f);
    }
  }
  // a and b whose exact sum or product lies halfway between two floats, or any pair.
  std::pair<float, float> sumPair() {
    const float a = std::ldexp(1.0f + static_cast<float>(pick(1 << 23)) * 0x1p-23f, static_cast<int>(pick(40)) - 20);
    switch (pick(4)) {
      case 0: return {a, std::ldexp(1.0f, std::ilogb(a) - 24) * sign()};  // half a unit of a's last place
      case 1: return {a, std::ldexp(1.0f, std::ilogb(a) - 23) * 1.5f * sign()};
      default: return {any(), any()};
    }
  }
  std::pair<float, float> productPair() {
    if (pick(3)) return {any(), any()};
    // (1 + 2^-12)(1 + 2^-12) = 1 + 2^-11 + 2^-24: a tie, scaled anywhere, down into the denormals.
    const float t = 1.0f + 0x1p-12f + (pick(2) ? 0x1p-22f : 0.0f);
    return {std::ldexp(t, static_cast<int>(pick(200)) - 100) * sign(), std::ldexp(t, -static_cast<int>(pick(80))) * sign()};
  }
  uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  float sign() { return pick(2) ? 1.0f : -1.0f; }
  uint32_t bits() { return static_cast<uint32_t>(rng_()); }

 private:
  float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }
  std::mt19937 rng_;
};

// The MXCSR rounding directions, with fenv's names for the references.
struct Rounding {
  int immediate;  // _MM_FROUND_TO_*
  int fenv;       // FE_*
  const char* name;
};
constexpr Rounding kRoundings[] = {{_MM_FROUND_TO_NEAREST_INT, FE_TONEAREST, "nearest"},
                                   {_MM_FROUND_TO_NEG_INF, FE_DOWNWARD, "down"},
                                   {_MM_FROUND_TO_POS_INF, FE_UPWARD, "up"},
                                   {_MM_FROUND_TO_ZERO, FE_TOWARDZERO, "toward zero"}};

// The floating-point environment for a scope: rounding and the MXCSR's DAZ and FTZ bits.
class Environment {
 public:
  explicit Environment(int fenv, bool daz = false, bool ftz = false) : csr_(_mm_getcsr()) {
    std::fesetround(fenv);
    _mm_setcsr((_mm_getcsr() & ~0x8040u) | (daz ? 0x40u : 0u) | (ftz ? 0x8000u : 0u));
  }
  ~Environment() { _mm_setcsr(csr_); }

 private:
  unsigned csr_;
};

// Scalar operations the references are built from, rounded as the environment says.
__attribute__((noinline)) float add(float a, float b) { return a + b; }
__attribute__((noinline)) float mul(float a, float b) { return a * b; }
__attribute__((noinline)) float dvd(float a, float b) { return a / b; }
__attribute__((noinline)) float root(float a) { return std::sqrt(a); }
__attribute__((noinline)) float fused(float a, float b, float c) { return std::fma(a, b, c); }

float quieted(float x) { return floatOf(bitsOf(x) | 0x00400000u); }
bool isDenormal(float x) { return x != 0.0f && std::fabs(x) < std::numeric_limits<float>::min(); }
float zeroIfDenormal(float x) { return isDenormal(x) ? std::copysign(0.0f, x) : x; }

// --- The vectors under test, through the intrinsics' own names --------------------------------
LANES F16 out(__m512 v) {
  F16 r;
  _mm512_storeu_ps(r.data(), v);
  return r;
}
LANES I16 outI(__m512i v) {
  I16 r;
  _mm512_storeu_si512(r.data(), v);
  return r;
}
LANES __m512 in(const F16& a) { return _mm512_loadu_ps(a.data()); }
LANES __m512i inI(const I16& a) { return _mm512_loadu_si512(a.data()); }

template <int R>
LANES F16 addRound(const F16& a, const F16& b) { return out(_mm512_add_round_ps(in(a), in(b), R)); }
template <int R>
LANES F16 mulRound(const F16& a, const F16& b) { return out(_mm512_mul_round_ps(in(a), in(b), R)); }
template <int R>
LANES F16 divRound(const F16& a, const F16& b) { return out(_mm512_div_round_ps(in(a), in(b), R)); }
template <int R>
LANES F16 sqrtRound(const F16& a) { return out(_mm512_sqrt_round_ps(in(a), R)); }
template <int R>
LANES std::array<float, 4> addRoundSs(const F16& a, const F16& b) {
  std::array<float, 4> r;
  _mm_storeu_ps(r.data(), _mm_add_round_ss(_mm_loadu_ps(a.data()), _mm_loadu_ps(b.data()), R));
  return r;
}
template <int R>
LANES std::array<float, 4> mulRoundSs(const F16& a, const F16& b) {
  std::array<float, 4> r;
  _mm_storeu_ps(r.data(), _mm_mul_round_ss(_mm_loadu_ps(a.data()), _mm_loadu_ps(b.data()), R));
  return r;
}

using VectorOp = F16 (*)(const F16&, const F16&);
using ScalarOp = std::array<float, 4> (*)(const F16&, const F16&);
struct RoundedForms {
  VectorOp add, mul, div;
  F16 (*sqrt)(const F16&);
  ScalarOp addSs, mulSs;
};
template <int R>
constexpr RoundedForms formsOf() {
  return {addRound<R>, mulRound<R>, divRound<R>, sqrtRound<R>, addRoundSs<R>, mulRoundSs<R>};
}

// --- Tests ---------------------------------------------------------------------------------------
// The stand-ins are AVX2 code: a CPU without AVX2 runs the portable class alone.
class EmulatedAvx512 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (core::hardwareCpuClass() < core::CpuClass::avx2) GTEST_SKIP() << "the CPU has no AVX2";
  }
};

TEST_F(EmulatedAvx512, TheClassIsAvx512Bf16WithVnniAndATenKeepsTheCpusOwn) {
  EXPECT_TRUE(core::emulatedAvx512());
  EXPECT_EQ(core::detectedCpuClass(), core::CpuClass::avx512Bf16);
  EXPECT_TRUE(core::detectedVnni());
  EXPECT_EQ(core::atenBfloat16Native(), core::hardwareCpuClass() == core::CpuClass::avx512Bf16);
}

// The _round_ forms: each lane (the low lane of the _ss forms, the others from a) is the IEEE
// operation rounded as the immediate says, or as MXCSR says for _MM_FROUND_CUR_DIRECTION, which
// runs under every direction; the MXCSR is as it was after each.
TEST_F(EmulatedAvx512, TheRoundingFormsRoundEachLaneOnceAsTheirImmediateSays) {
  constexpr int kNoExc = _MM_FROUND_NO_EXC;
  const RoundedForms forms[] = {formsOf<_MM_FROUND_TO_NEAREST_INT | kNoExc>(), formsOf<_MM_FROUND_TO_NEG_INF | kNoExc>(),
                                formsOf<_MM_FROUND_TO_POS_INF | kNoExc>(), formsOf<_MM_FROUND_TO_ZERO | kNoExc>()};
  const RoundedForms current = formsOf<_MM_FROUND_CUR_DIRECTION>();
  Values values(1);
  for (int v = 0; v < kVectors; ++v) {
    F16 a, b, c, d;
    for (int i = 0; i < 16; ++i) {
      std::tie(a[i], b[i]) = values.sumPair();
      std::tie(c[i], d[i]) = values.productPair();
    }
    for (int r = 0; r < 4; ++r) {
      const Rounding& rounding = kRoundings[r];
      SCOPED_TRACE(rounding.name);
      for (const bool underMxcsr : {false, true}) {
        // The immediate's direction under a nearest MXCSR, and MXCSR's direction itself.
        const RoundedForms& f = underMxcsr ? current : forms[r];
        const Environment env(underMxcsr ? rounding.fenv : FE_TONEAREST);
        const unsigned control = _mm_getcsr() & ~0x3Fu;  // all but the status flags
        const F16 sum = f.add(a, b), product = f.mul(c, d), quotient = f.div(a, c), sqrt = f.sqrt(c);
        const auto sumSs = f.addSs(a, b), productSs = f.mulSs(c, d);
        ASSERT_EQ(_mm_getcsr() & ~0x3Fu, control);
        std::fesetround(rounding.fenv);
        for (int i = 0; i < 16; ++i) {
          ASSERT_TRUE(sameFloat(add(a[i], b[i]), sum[i], true)) << a[i] << " + " << b[i];
          ASSERT_TRUE(sameFloat(mul(c[i], d[i]), product[i], true)) << c[i] << " * " << d[i];
          ASSERT_TRUE(sameFloat(dvd(a[i], c[i]), quotient[i], true)) << a[i] << " / " << c[i];
          ASSERT_TRUE(sameFloat(root(c[i]), sqrt[i], true)) << "sqrt " << c[i];
        }
        ASSERT_TRUE(sameFloat(add(a[0], b[0]), sumSs[0], true));
        ASSERT_TRUE(sameFloat(mul(c[0], d[0]), productSs[0], true));
        for (int i = 1; i < 4; ++i) {
          ASSERT_TRUE(sameFloat(a[i], sumSs[i]));
          ASSERT_TRUE(sameFloat(c[i], productSs[i]));
        }
      }
    }
  }
}

// A rounded product and a rounded sum stay two roundings: the compiler fuses neither into an FMA.
LANES F16 productThenSum(const F16& a, const F16& b, const F16& c) {
  constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  return out(_mm512_add_round_ps(_mm512_mul_round_ps(in(a), in(b), kNearest), in(c), kNearest));
}

TEST_F(EmulatedAvx512, ARoundedProductAndSumAreNeverFused) {
  F16 a, b, c;
  a.fill(1.0f + 0x1p-12f);
  b.fill(1.0f + 0x1p-12f);
  c.fill(-1.0f);
  // Rounded apart: 2^-11 (the product's tie goes to even); fused: 2^-11 + 2^-24.
  for (const float x : productThenSum(a, b, c)) EXPECT_TRUE(sameFloat(0x1p-11f, x));
}

// VSCALEFPS: a * 2^floor(b), rounded once under MXCSR, and the instruction's table of special
// cases (rows: a is a quiet NaN, a signalling NaN, an infinity, a zero, a number; columns: b is a
// NaN, +inf, -inf, a number).
float scalefReference(float a, float b, bool daz) {
  if (daz) {
    a = zeroIfDenormal(a);
    b = zeroIfDenormal(b);
  }
  const float indefinite = floatOf(0xFFC00000u);
  const bool bNan = isNan(b), bPosInf = b == INFINITY, bNegInf = b == -INFINITY;
  if (isNan(a)) {
    const bool signalling = !(bitsOf(a) & 0x00400000u);
    if (!signalling && bPosInf) return INFINITY;
    if (!signalling && bNegInf) return 0.0f;
    return quieted(a);
  }
  if (bNan) return quieted(b);
  if (std::isinf(a)) return bNegInf ? indefinite : a;
  if (a == 0.0f) return bPosInf ? indefinite : a;
  if (bPosInf) return std::copysign(INFINITY, a);
  if (bNegInf) return std::copysign(0.0f, a);
  // The 64-bit x87 format holds the product exactly for any exponent that is not far out of
  // float's range; beyond that the float result saturates the same way.
  const double n = std::clamp(std::floor(static_cast<double>(b)), -4000.0, 4000.0);
  const long double exact = std::ldexp(static_cast<long double>(a), static_cast<int>(n));
  return static_cast<float>(exact);
}

LANES F16 scalef(const F16& a, const F16& b) { return out(_mm512_scalef_ps(in(a), in(b))); }

TEST_F(EmulatedAvx512, ScalefScalesByTheFloorOfBWithOneRoundingAndTheTablesSpecialCases) {
  Values values(2);
  for (const bool daz : {false, true}) {
    for (const Rounding& rounding : kRoundings) {
      SCOPED_TRACE(std::string(rounding.name) + (daz ? ", denormals as zero" : ""));
      for (int v = 0; v < kVectors; ++v) {
        F16 a, b;
        for (int i = 0; i < 16; ++i) {
          a[i] = values.any();
          // Whole and fractional exponents, far ones, the kernels' [-150, 128] and any float.
          switch (values.pick(4)) {
            case 0: b[i] = static_cast<float>(static_cast<int>(values.pick(300)) - 160); break;
            case 1: b[i] = static_cast<float>(static_cast<int>(values.pick(600)) - 300) + 0.5f; break;
            default: b[i] = values.any();
          }
        }
        F16 got;
        {
          const Environment env(rounding.fenv, daz);
          got = scalef(a, b);
        }
        const Environment reference(rounding.fenv);
        for (int i = 0; i < 16; ++i) ASSERT_TRUE(sameFloat(scalefReference(a[i], b[i], daz), got[i])) << a[i] << " x 2^" << b[i];
      }
    }
  }
}

// VDPBF16PS: src + a[2j+1] b[2j+1], then + a[2j] b[2j], each step an FMA with denormal inputs as
// zeros, denormal results flushed and nearest rounding whatever MXCSR says. Pairs of products of
// opposite signs and of very different sizes show the order.
TEST_F(EmulatedAvx512, Dpbf16AddsTheOddPairFirstThenTheEvenInNearestWithDenormalsFlushed) {
  Values values(3);
  auto bf16 = [&] {
    const uint32_t pick = values.pick(8);
    if (pick == 0) return static_cast<uint16_t>(values.bits() & 0x807F);          // denormal or zero
    if (pick == 1) return static_cast<uint16_t>(values.bits());                   // anything
    return static_cast<uint16_t>(bitsOf(values.any()) >> 16);
  };
  auto widen = [](uint16_t h) { return floatOf(static_cast<uint32_t>(h) << 16); };
  for (const Rounding& rounding : kRoundings) {
    SCOPED_TRACE(rounding.name);
    for (int v = 0; v < kVectors; ++v) {
      F16 src;
      std::array<uint16_t, 32> a, b;
      for (int j = 0; j < 16; ++j) src[j] = values.any();
      for (int k = 0; k < 32; ++k) {
        a[k] = bf16();
        b[k] = bf16();
      }
      // Cancellation: the odd product against src, then a tiny even product.
      if (values.pick(3) == 0) {
        const int j = static_cast<int>(values.pick(16));
        a[2 * j + 1] = 0x3F80;  // 1
        b[2 * j + 1] = static_cast<uint16_t>((bitsOf(-src[j]) >> 16));
        a[2 * j] = 0x3380;  // 2^-24
        b[2 * j] = 0x3F80;
      }
      F16 got;
      {
        const Environment env(rounding.fenv);
        got = [&]() LANES {
          __m512bh av, bv;
          std::memcpy(&av, a.data(), 64);
          std::memcpy(&bv, b.data(), 64);
          return out(_mm512_dpbf16_ps(in(src), av, bv));
        }();
      }
      const Environment nearest(FE_TONEAREST);
      for (int j = 0; j < 16; ++j) {
        float t = zeroIfDenormal(fused(zeroIfDenormal(widen(a[2 * j + 1])), zeroIfDenormal(widen(b[2 * j + 1])),
                                       zeroIfDenormal(src[j])));
        t = zeroIfDenormal(fused(zeroIfDenormal(widen(a[2 * j])), zeroIfDenormal(widen(b[2 * j])), t));
        ASSERT_TRUE(sameFloat(t, got[j], true)) << "lane " << j;
      }
    }
  }
}

// Conversions: int32 to float and back under MXCSR's rounding (out of range and NaN give
// 0x80000000), truncation, float16 to float32, widening of int8 and uint16 lanes, narrowing of
// int32 lanes by truncation.
float halfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16, exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
  if (exponent == 0x1F) return floatOf(sign | 0x7F800000u | (mantissa << 13) | (mantissa ? 0x00400000u : 0u));
  if (exponent == 0) return std::copysign(std::ldexp(static_cast<float>(mantissa), -24), sign ? -1.0f : 1.0f);
  return floatOf(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

int32_t toInt(float x, bool truncate) {
  const float r = truncate ? std::trunc(x) : std::nearbyint(x);
  if (isNan(r) || r < -0x1p31f || r >= 0x1p31f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

TEST_F(EmulatedAvx512, ConversionsFollowTheirDefinitionsLaneByLane) {
  Values values(4);
  for (const Rounding& rounding : kRoundings) {
    SCOPED_TRACE(rounding.name);
    const Environment env(rounding.fenv);
    for (int v = 0; v < kVectors; ++v) {
      F16 x;
      I16 n;
      std::array<uint16_t, 16> halves;
      std::array<int8_t, 16> bytes;
      for (int i = 0; i < 16; ++i) {
        // Halfway integers, ints beyond float's 24 bits, values near the int32 limits, anything.
        switch (values.pick(4)) {
          case 0: x[i] = static_cast<float>(static_cast<int>(values.pick(2000)) - 1000) + 0.5f; break;
          case 1: x[i] = values.sign() * 0x1p31f * (values.pick(2) ? 1.0f : 0.99999994f); break;
          default: x[i] = values.any();
        }
        n[i] = values.pick(2) ? static_cast<int32_t>(values.bits()) : (1 << 24) + static_cast<int32_t>(values.pick(64));
        halves[i] = static_cast<uint16_t>(values.bits());
        bytes[i] = static_cast<int8_t>(values.bits());
      }
      struct Got {
        F16 fromInt, fromHalf;
        I16 rounded, truncated, fromBytes, fromWords;
        std::array<int8_t, 16> narrowBytes;
        std::array<uint16_t, 16> narrowWords;
        float first;
      } got;
      [&]() LANES {
        got.fromInt = out(_mm512_cvtepi32_ps(inI(n)));
        got.rounded = outI(_mm512_cvtps_epi32(in(x)));
        got.truncated = outI(_mm512_cvttps_epi32(in(x)));
        got.fromHalf = out(_mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(halves.data()))));
        got.fromBytes = outI(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data()))));
        got.fromWords = outI(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(halves.data()))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(got.narrowBytes.data()), _mm512_cvtepi32_epi8(inI(n)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(got.narrowWords.data()), _mm512_cvtepi32_epi16(inI(n)));
        got.first = _mm512_cvtss_f32(in(x));
      }();
      for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(sameFloat(static_cast<float>(n[i]), got.fromInt[i])) << n[i];
        ASSERT_EQ(toInt(x[i], false), got.rounded[i]) << x[i];
        ASSERT_EQ(toInt(x[i], true), got.truncated[i]) << x[i];
        ASSERT_TRUE(sameFloat(halfToFloat(halves[i]), got.fromHalf[i])) << std::hex << halves[i];
        ASSERT_EQ(bytes[i], got.fromBytes[i]);
        ASSERT_EQ(halves[i], got.fromWords[i]);
        ASSERT_EQ(static_cast<int8_t>(n[i]), got.narrowBytes[i]);
        ASSERT_EQ(static_cast<uint16_t>(n[i]), got.narrowWords[i]);
      }
      ASSERT_TRUE(sameFloat(x[0], got.first));
    }
  }
}

// Lane moves: the upper or lower eight floats, the in-lane permute (SELECT4 on each 128-bit
// lane), arithmetic shifts (counts past 31 fill with the sign), gathers of int32 at signed
// indices times the scale, shuffles of 128-bit blocks (plain and zero-masked), and |x| with its
// sign cleared whatever x is.
template <int Imm>
LANES F16 permute(const F16& a) { return out(_mm512_permute_ps(in(a), Imm)); }
template <int Imm>
LANES I16 shiftRight(const I16& a) { return outI(_mm512_srai_epi32(inI(a), Imm)); }
template <int Scale>
LANES I16 gather(const I16& index, const int32_t* base) { return outI(_mm512_i32gather_epi32(inI(index), base, Scale)); }
template <int Imm>
LANES F16 shuffle(const F16& a, const F16& b) { return out(_mm512_shuffle_f32x4(in(a), in(b), Imm)); }
template <int Imm>
LANES F16 shuffleZeroed(__mmask16 k, const F16& a, const F16& b) {
  return out(_mm512_maskz_shuffle_f32x4(k, in(a), in(b), Imm));
}

TEST_F(EmulatedAvx512, LaneMovesFollowTheirDefinitions) {
  Values values(5);
  std::array<int32_t, 256> table;
  for (auto& t : table) t = static_cast<int32_t>(values.bits());
  const int32_t* middle = table.data() + 128;
  for (int v = 0; v < kVectors; ++v) {
    F16 a, b;
    I16 n, index;
    for (int i = 0; i < 16; ++i) {
      a[i] = values.any();
      b[i] = values.any();
      n[i] = static_cast<int32_t>(values.bits());
      index[i] = static_cast<int32_t>(values.pick(64)) - 32;
    }
    const __mmask16 k = static_cast<__mmask16>(values.bits());
    const auto [upper, lower, abs] = [&]() LANES {
      return std::tuple{out(_mm512_castps256_ps512(_mm512_extractf32x8_ps(in(a), 1))),
                        out(_mm512_castps256_ps512(_mm512_extractf32x8_ps(in(a), 0))), out(_mm512_abs_ps(in(a)))};
    }();
    const F16 permuted = permute<0x9C>(a), shuffled = shuffle<0x4E>(a, b), zeroed = shuffleZeroed<0xB1>(k, a, b);
    const I16 by3 = shiftRight<3>(n), by31 = shiftRight<31>(n), by40 = shiftRight<40>(n);
    const I16 scaled1 = gather<1>(index, middle), scaled4 = gather<4>(index, middle);
    for (int i = 0; i < 16; ++i) {
      if (i < 8) {
        ASSERT_TRUE(sameFloat(a[8 + i], upper[i]));
        ASSERT_TRUE(sameFloat(a[i], lower[i]));
      }
      ASSERT_TRUE(sameFloat(a[i / 4 * 4 + ((0x9C >> (2 * (i % 4))) & 3)], permuted[i]));
      // Blocks 0 and 1 from a, 2 and 3 from b, each chosen by two bits of the immediate.
      const int block = i / 4;
      const F16& from = block < 2 ? a : b;
      ASSERT_TRUE(sameFloat(from[((0x4E >> (2 * block)) & 3) * 4 + i % 4], shuffled[i]));
      const float z = (k >> i & 1) ? from[((0xB1 >> (2 * block)) & 3) * 4 + i % 4] : 0.0f;
      ASSERT_TRUE(sameFloat(z, zeroed[i]));
      ASSERT_EQ(n[i] >> 3, by3[i]);
      ASSERT_EQ(n[i] >> 31, by31[i]);
      ASSERT_EQ(n[i] >> 31, by40[i]);
      int32_t byte;
      std::memcpy(&byte, reinterpret_cast<const char*>(middle) + index[i], 4);
      ASSERT_EQ(byte, scaled1[i]);
      ASSERT_EQ(middle[index[i]], scaled4[i]);
      ASSERT_EQ(bitsOf(a[i]) & 0x7FFFFFFFu, bitsOf(abs[i]));
    }
  }
}

// Masks: not-equal as bits, and masked loads and stores that touch no element outside the mask
// (the lanes past the mask lie on a page that may not be read or written).
class GuardedPage {
 public:
  GuardedPage() : size_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void* p = mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<char*>(p);
    mprotect(base_ + size_, size_, PROT_NONE);
  }
  ~GuardedPage() { munmap(base_, 2 * size_); }
  // Room for `bytes` bytes just below the guard page.
  char* end(size_t bytes) { return base_ + size_ - bytes; }

 private:
  size_t size_;
  char* base_;
};

TEST_F(EmulatedAvx512, MaskedLoadsAndStoresTouchOnlyTheLanesOfTheirMask) {
  Values values(6);
  GuardedPage page;
  for (int v = 0; v < 500; ++v) {
    const int live = static_cast<int>(values.pick(17));  // lanes before the guard page
    const __mmask16 k = static_cast<__mmask16>(values.bits() & ((1u << live) - 1u));
    F16 src, stored;
    I16 ints, a, b;
    for (int i = 0; i < 16; ++i) {
      src[i] = values.any();
      stored[i] = values.any();
      ints[i] = static_cast<int32_t>(values.bits());
      a[i] = static_cast<int32_t>(values.bits() & 3);
      b[i] = static_cast<int32_t>(values.bits() & 3);
    }
    float* floats = reinterpret_cast<float*>(page.end(4 * live));
    int32_t* words32 = reinterpret_cast<int32_t*>(floats);
    uint16_t* words16 = reinterpret_cast<uint16_t*>(page.end(2 * live));
    for (int i = 0; i < live; ++i) floats[i] = stored[i];
    const auto [merged, zeroed] = [&]() LANES {
      return std::pair{out(_mm512_mask_loadu_ps(in(src), k, floats)), out(_mm512_maskz_loadu_ps(k, floats))};
    }();
    const I16 zeroedInts = [&]() LANES { return outI(_mm512_maskz_loadu_epi32(k, words32)); }();
    std::array<uint16_t, 16> halfWords;
    [&]() LANES {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(halfWords.data()), _mm256_maskz_loadu_epi16(k, words16));
    }();
    const __mmask16 unequal = [&]() LANES { return _mm512_cmpneq_epi32_mask(inI(a), inI(b)); }();
    for (int i = 0; i < 16; ++i) {
      const bool on = k >> i & 1;
      ASSERT_TRUE(sameFloat(on ? stored[i] : src[i], merged[i]));
      ASSERT_TRUE(sameFloat(on ? stored[i] : 0.0f, zeroed[i]));
      ASSERT_EQ(on ? words32[i] : 0, zeroedInts[i]);
      ASSERT_EQ(on ? words16[i] : 0, halfWords[i]);
      ASSERT_EQ(a[i] != b[i], (unequal >> i & 1) == 1);
    }
    // Stores: the lanes in the mask change, the others keep their old values.
    std::array<float, 16> before;
    for (int i = 0; i < live; ++i) before[i] = floats[i] = values.any();
    [&]() LANES { _mm512_mask_storeu_ps(floats, k, in(src)); }();
    for (int i = 0; i < live; ++i) ASSERT_TRUE(sameFloat((k >> i & 1) ? src[i] : before[i], floats[i]));
    std::array<uint16_t, 16> old;
    for (int i = 0; i < live; ++i) old[i] = words16[i] = static_cast<uint16_t>(values.bits());
    [&]() LANES { _mm512_mask_cvtepi32_storeu_epi16(words16, k, inI(ints)); }();
    for (int i = 0; i < live; ++i) ASSERT_EQ((k >> i & 1) ? static_cast<uint16_t>(ints[i]) : old[i], words16[i]);
    for (int i = 0; i < live; ++i) old[i] = words16[i] = static_cast<uint16_t>(values.bits());
    [&]() LANES {
      _mm256_mask_storeu_epi16(words16, k, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(halfWords.data())));
    }();
    for (int i = 0; i < live; ++i) ASSERT_EQ((k >> i & 1) ? halfWords[i] : old[i], words16[i]);
  }
}

// The reductions GCC's header defines as sequences: the upper eight lanes with the lower eight,
// then four with four, two with two, one with one; max as MAXPS, which takes its second operand
// where either is NaN or both are zeros: the lower lanes in the first two steps, the upper in the
// last two.
float maxps(float a, float b) { return a > b ? a : b; }

TEST_F(EmulatedAvx512, ReductionsTakeTheCompilersTreeOfLanes) {
  Values values(7);
  for (int v = 0; v < kVectors; ++v) {
    F16 a;
    I16 n;
    std::array<int64_t, 8> q;
    for (int i = 0; i < 16; ++i) {
      a[i] = values.pick(4) ? values.any() : (values.pick(2) ? 0.0f : -0.0f);
      n[i] = static_cast<int32_t>(values.bits());
    }
    for (auto& x : q) x = static_cast<int64_t>((static_cast<uint64_t>(values.bits()) << 32) | values.bits());
    const auto [sum, max, isum, qsum] = [&]() LANES {
      return std::tuple{_mm512_reduce_add_ps(in(a)), _mm512_reduce_max_ps(in(a)), _mm512_reduce_add_epi32(inI(n)),
                        _mm512_reduce_add_epi64(_mm512_loadu_si512(q.data()))};
    }();
    F16 s = a, m = a;
    for (int width = 8; width >= 1; width /= 2) {
      for (int i = 0; i < width; ++i) {
        s[i] = add(s[i + width], s[i]);
        m[i] = width >= 4 ? maxps(m[i + width], m[i]) : maxps(m[i], m[i + width]);
      }
    }
    ASSERT_TRUE(sameFloat(s[0], sum, true));
    ASSERT_TRUE(sameFloat(m[0], max));
    uint32_t u = 0;
    for (const int32_t x : n) u += static_cast<uint32_t>(x);
    ASSERT_EQ(static_cast<int32_t>(u), isum);
    uint64_t uq = 0;
    for (const int64_t x : q) uq += static_cast<uint64_t>(x);
    ASSERT_EQ(static_cast<int64_t>(uq), qsum);
  }
}

// VRNDSCALEPS with M = 0: whole numbers in the immediate's direction, or MXCSR's for
// _MM_FROUND_CUR_DIRECTION; NaNs quieted. The immediates are written as the kernels write them:
// SIMDe's own form shifts `_MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC >> 4` for the scale, takes 2
// for it and gives -3.5 for -3.49.
#define ROUNDSCALE_FORM(name, immediate) \
  LANES F16 name(const F16& a) { return out(_mm512_roundscale_ps(in(a), immediate)); }
ROUNDSCALE_FORM(roundscaleNearest, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)
ROUNDSCALE_FORM(roundscaleDown, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC)
ROUNDSCALE_FORM(roundscaleUp, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC)
ROUNDSCALE_FORM(roundscaleTowardZero, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC)
ROUNDSCALE_FORM(roundscaleCurrent, _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC)
#undef ROUNDSCALE_FORM

TEST_F(EmulatedAvx512, RoundscaleRoundsToWholeNumbersInTheImmediatesDirection) {
  using Form = F16 (*)(const F16&);
  const Form forms[] = {roundscaleNearest, roundscaleDown, roundscaleUp, roundscaleTowardZero};
  Values values(9);
  for (int v = 0; v < kVectors; ++v) {
    F16 x;
    for (int i = 0; i < 16; ++i) {
      x[i] = values.pick(3) ? values.any() : static_cast<float>(static_cast<int>(values.pick(200)) - 100) * 0.25f;
    }
    for (int r = 0; r < 4; ++r) {
      SCOPED_TRACE(kRoundings[r].name);
      F16 byImmediate, byMxcsr;
      {
        const Environment env(FE_TONEAREST);
        byImmediate = forms[r](x);
      }
      {
        const Environment env(kRoundings[r].fenv);
        byMxcsr = roundscaleCurrent(x);
      }
      const Environment env(kRoundings[r].fenv);
      for (int i = 0; i < 16; ++i) {
        const float expected = isNan(x[i]) ? quieted(x[i]) : std::nearbyint(x[i]);
        ASSERT_TRUE(sameFloat(expected, byImmediate[i])) << x[i];
        ASSERT_TRUE(sameFloat(expected, byMxcsr[i])) << x[i];
      }
    }
  }
}

// SIMDe's own forms the int8 kernels and the lane masks lean on: VPDPBUSD (four unsigned-by-signed
// byte products added to each int32 lane, wrapping, never saturating) and the compare masks for
// NaN lanes and ordered inequality.
TEST_F(EmulatedAvx512, SimdesDotProductsAndComparesFollowTheirDefinitions) {
  Values values(8);
  for (int v = 0; v < kVectors; ++v) {
    I16 src, a, b;
    F16 x, y;
    for (int i = 0; i < 16; ++i) {
      src[i] = static_cast<int32_t>(values.bits());
      a[i] = static_cast<int32_t>(values.pick(4) ? values.bits() : 0xFFFFFFFFu);  // 255s would saturate a pair sum
      b[i] = static_cast<int32_t>(values.pick(4) ? values.bits() : 0x7F7F7F7Fu);
      x[i] = values.any();
      y[i] = values.pick(4) ? values.any() : x[i];
    }
    const auto [dot, unordered, unequal] = [&]() LANES {
      return std::tuple{outI(_mm512_dpbusd_epi32(inI(src), inI(a), inI(b))), _mm512_cmp_ps_mask(in(x), in(x), _CMP_UNORD_Q),
                        _mm512_cmp_ps_mask(in(x), in(y), _CMP_NEQ_OQ)};
    }();
    for (int i = 0; i < 16; ++i) {
      uint32_t sum = static_cast<uint32_t>(src[i]);
      for (int j = 0; j < 4; ++j) {
        const int32_t ua = (static_cast<uint32_t>(a[i]) >> (8 * j)) & 0xFF;
        const int32_t sb = static_cast<int8_t>((static_cast<uint32_t>(b[i]) >> (8 * j)) & 0xFF);
        sum += static_cast<uint32_t>(ua * sb);
      }
      ASSERT_EQ(static_cast<int32_t>(sum), dot[i]);
      ASSERT_EQ(isNan(x[i]), (unordered >> i & 1) == 1);
      ASSERT_EQ(!isNan(x[i]) && !isNan(y[i]) && x[i] != y[i], (unequal >> i & 1) == 1);
    }
  }
}

}  // namespace
