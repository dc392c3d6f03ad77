/*
 * Settles which class of kernels may run. The hardware probe and the class derived from it are
 * each cached on first use, while cpuClass() applies the current ceiling to them on every call.
 * The ceiling is one process-wide atomic, started from the environment and changed by
 * CpuClassCeiling scopes.
 */
#include "VelmoraCore/Compute/CpuClass.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <cpuid.h>

namespace core {
namespace {

// The register state the OS saves (XCR0): SSE and AVX (bits 1, 2); AVX-512's opmask and upper
// registers (bits 5, 6, 7).
uint64_t enabledState() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // The OSXSAVE test must precede xgetbv, which raises an invalid-opcode fault where the OS has
  // not enabled it. Returning 0 leads to the portable class.
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) return 0;
  uint32_t lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

CpuClass detectHardware() {
  const uint64_t xcr0 = enabledState();
  // The 0xE6 mask contains 0x6, so AVX-512 state implies AVX state. An XCR0 of 0x7 passes the
  // first test only, which caps the class at avx2.
  const bool avxState = (xcr0 & 0x6) == 0x6, avx512State = (xcr0 & 0xE6) == 0xE6;
  const bool avx2 = avxState && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (!avx2) return CpuClass::portable;
  const bool avx512 = avx512State && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
  if (!avx512) return CpuClass::avx2;
  return __builtin_cpu_supports("avx512bf16") ? CpuClass::avx512Bf16 : CpuClass::avx512;
}

// The class test comes first because the CPU feature bit alone does not show that the OS saves the
// AVX-512 registers.
bool hardwareVnni() { return hardwareCpuClass() >= CpuClass::avx512 && __builtin_cpu_supports("avx512vnni"); }

#ifdef VELMORA_EMULATE_AVX512
constexpr bool kEmulated = true;
// Every program of the emulated build says so first.
const bool kEmulationAnnounced = [] {
  std::fputs("velmora: emulated AVX-512 build: AVX-512, VNNI and BF16 kernels run as AVX2 code, for their results "
             "only; no time measured here is a speed\n",
             stderr);
  return true;
}();
#else
constexpr bool kEmulated = false;
#endif

CpuClass detect() {
  const CpuClass hardware = hardwareCpuClass();
  // The emulated kernels still need AVX2, so a portable CPU stays portable even in that build.
  return kEmulated && hardware >= CpuClass::avx2 ? CpuClass::avx512Bf16 : hardware;
}

int ceilingFromEnvironment() {
  const char* v = std::getenv("VELMORA_CPU_CLASS");
  // Unset or empty means the top class, a ceiling that lowers nothing.
  if (!v || !*v) return static_cast<int>(CpuClass::avx512Bf16);
  const auto c = parseCpuClass(v);
  if (!c) {
    throw std::invalid_argument(std::string("VELMORA_CPU_CLASS: not a CPU class: ") + v +
                                " (portable, avx2, avx512, avx512bf16)");
  }
  return static_cast<int>(*c);
}

std::atomic<int>& ceiling() {
  // The environment is read at the first successful call, so later changes to the variable have no
  // effect. If parsing throws, the static stays uninitialised and the next call tries again.
  static std::atomic<int> value{ceilingFromEnvironment()};
  return value;
}

}  // namespace

CpuClass hardwareCpuClass() {
  static const CpuClass c = detectHardware();
  return c;
}

CpuClass detectedCpuClass() {
  static const CpuClass c = detect();
  return c;
}

bool detectedVnni() {
  static const bool vnni = kEmulated ? detectedCpuClass() >= CpuClass::avx512 : hardwareVnni();
  return vnni;
}

bool emulatedAvx512() { return kEmulated; }

bool atenBfloat16Native() { return cpuClassAtLeast(CpuClass::avx512Bf16) && hardwareCpuClass() >= CpuClass::avx512Bf16; }

CpuClass cpuClass() {
  const int detected = static_cast<int>(detectedCpuClass());
  const int limit = ceiling().load(std::memory_order_relaxed);
  // The lower of the two wins: detected 3 under a limit of 1 gives avx2, and a limit above the
  // detected class changes nothing.
  return static_cast<CpuClass>(detected < limit ? detected : limit);
}

std::vector<CpuClass> cpuClassesHere() {
  std::vector<CpuClass> classes;
  // Counting down relies on the enum values being contiguous from 0: a detected avx2 yields avx2,
  // then portable.
  for (int c = static_cast<int>(detectedCpuClass()); c >= 0; --c) classes.push_back(static_cast<CpuClass>(c));
  return classes;
}

const char* cpuClassName(CpuClass c) {
  switch (c) {
    case CpuClass::portable: return "portable";
    case CpuClass::avx2: return "avx2";
    case CpuClass::avx512: return "avx512";
    case CpuClass::avx512Bf16: return "avx512bf16";
  }
  return "portable";
}

std::optional<CpuClass> parseCpuClass(std::string_view name) {
  for (const CpuClass c : {CpuClass::portable, CpuClass::avx2, CpuClass::avx512, CpuClass::avx512Bf16}) {
    if (name == cpuClassName(c)) return c;
  }
  return std::nullopt;
}

CpuClassCeiling::CpuClassCeiling(CpuClass c) : previous_(ceiling().load()) {
  // Nested scopes can only lower the ceiling: asking for avx512 (2) inside an avx2 (1) scope keeps
  // 1.
  ceiling().store(static_cast<int>(c) < previous_ ? static_cast<int>(c) : previous_);
}

// Scopes must end in reverse order of their creation, or an outer one's restore would be
// overwritten by a stale inner value.
CpuClassCeiling::~CpuClassCeiling() { ceiling().store(previous_); }

}  // namespace core
